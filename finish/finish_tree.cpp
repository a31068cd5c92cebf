#include "finish/finish_tree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <thread>

#include "finish/work_queue.h"
#include "platform/directory_identity.h"
#include "platform/file.h"
#include "platform/held_directory.h"
#include "split/diagnostic.h"
#include "split/output_names.h"
#include "split/split_bitmap.h"
#include "walk/rename_pending.h"
#include "walk/search_and_split.h"

namespace {

constexpr char kMe[] = "fieldsplit-finish: ";
// How long the last round waits for another process to let go of a frame's
// outputs: a live writer holds them for one split.
constexpr auto kHeldPatience = std::chrono::seconds(30);

enum class Outcome {
  kUnseen,    // not yet looked at under its claim
  kDone,      // split, or found needing only the pass
  kHeld,      // another process holds its pending outputs
  kFailed,    // its split failed
  kCutShort,  // a final output is cut short and was kept
  kTaken,     // a final name holds something that is no output
  kReplaced,  // its folder is no longer the one that was listed
};

struct Frame {
  CString path;  // as the program names it: folder prefix and bare name
  Outcome outcome = Outcome::kUnseen;
  std::vector<CString> lines;  // the program's own lines about it
};

struct Folder {
  CString prefix;  // ends in a separator
  std::vector<Frame> lacking;
  std::atomic<size_t> unfinished{0};
  std::vector<CString> passLines;
  std::vector<CString> problems;  // what kept the look from a part of it
  // Held while a task works in it, and only then: a tree of many folders
  // holds no more of them than tasks run at once.
  DirectoryIdentity identity{};
  bool identified = false;  // identity is known: the listing showed it, or a hold
  CHeldDirectory::Reach reach = CHeldDirectory::asEntry;  // asGiven for a DIR given
  std::mutex holding;  // over the two below
  unsigned users = 0;
  CHeldDirectory held;
};

// A task's stay in its folder: every call on the folder's entries reaches
// the folder that was listed, whatever its name leads to by now. The last
// task out lets go.
class InFolder {
 public:
  explicit InFolder(Folder& folder) : m_folder(folder) {
    std::lock_guard<std::mutex> hold(folder.holding);
    ++folder.users;
    if (!folder.held.IsHeld() &&
        folder.held.Hold(folder.prefix, folder.reach, folder.identified ? &folder.identity : nullptr)) {
      folder.identity = folder.held.Identity();
      folder.identified = true;
    }
    m_held = folder.held.IsHeld();
  }
  ~InFolder() {
    std::lock_guard<std::mutex> hold(m_folder.holding);
    if (--m_folder.users == 0) m_folder.held.Release();
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
  // False when the folder was replaced: nothing may be done there.
  bool held() const { return m_held; }

 private:
  Folder& m_folder;
  bool m_held = false;
};

// The prefix of a folder's entries. Both builds take '/' as a separator, and
// it reads as the user typed it on POSIX.
CString FolderPrefix(const CString& folder) {
  const char last = folder.IsEmpty() ? '\0' : folder[folder.GetLength() - 1];
  return last == '/' || last == '\\' ? folder : folder + "/";
}

bool IsDotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool BothWhole(const CString& source) {
  return InspectOutput(EvenFinalPath(source)) == OutputState::kWhole &&
         InspectOutput(OddFinalPath(source)) == OutputState::kWhole;
}

// Removes a file it may or may not still be the one to remove; a failure
// leaves the name to the next pass to report.
void RemoveQuietly(const CString& path) {
  try {
    CFile::Remove(path);
  } catch (CFileException* e) {
    e->Delete();
  }
}

bool SameBytes(const CString& a, const CString& b) {
  CFile one;
  CFile two;
  if (!one.Open(a, CFile::modeRead | CFile::shareDenyNone) ||
      !two.Open(b, CFile::modeRead | CFile::shareDenyNone)) {
    return false;
  }
  try {
    if (one.GetLength() != two.GetLength()) return false;
    static constexpr UINT kChunk = 1 << 16;
    std::unique_ptr<BYTE[]> x(new BYTE[kChunk]);
    std::unique_ptr<BYTE[]> y(new BYTE[kChunk]);
    for (;;) {
      const UINT n = one.Read(x.get(), kChunk);
      if (two.Read(y.get(), kChunk) != n || std::memcmp(x.get(), y.get(), n) != 0) return false;
      if (n < kChunk) return true;
    }
  } catch (CFileException* e) {
    e->Delete();
    return false;
  }
}

class Finisher {
 public:
  explicit Finisher(const FinishOptions& options) : m_options(options) {}

  FinishSummary Run(const std::vector<CString>& tops) {
    for (const CString& top : tops) {
      const CString prefix = FolderPrefix(DropTrailingSeparators(top));
      m_queue.Push([this, prefix] { Look(prefix, nullptr); });
    }
    m_queue.RunAll(m_options.jobs);
    LastRound();
    return Report();
  }

 private:
  // Whether this command has looked at the folder already, under any name.
  bool FirstVisit(const DirectoryIdentity& id) {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_seen.insert({id.volume, id.file}).second;
  }

  // One listing: the folders below are queued, the frames lacking a whole
  // pair of final outputs are queued, and nothing goes through a pattern.
  // A folder below is entered only as the one its listing showed (expected).
  void Look(const CString& prefix, const DirectoryIdentity* expected) {
    auto folder = std::make_unique<Folder>();
    folder->prefix = prefix;
    folder->reach = expected == nullptr ? CHeldDirectory::asGiven : CHeldDirectory::asEntry;
    if (expected != nullptr) {
      folder->identity = *expected;
      folder->identified = true;
    }
    Folder* at = folder.get();  // owned by m_folders once looked at
    const InFolder looking(*at);
    if (looking.held() && !FirstVisit(at->identity)) return;
    std::vector<CString> bitmaps;
    WIN32_FIND_DATAA entry;
    HANDLE find = looking.held() ? FindFirstFileA(prefix + "*.*", &entry) : INVALID_HANDLE_VALUE;
    if (find == INVALID_HANDLE_VALUE) {
      folder->problems.push_back(expected != nullptr && !looking.held()
                                     ? "it is a link, or was replaced since it was listed: not entered"
                                     : "cannot list it");
    } else {
      do {
        if (IsDotOrDotDot(entry.cFileName)) continue;
        const CString path = prefix + entry.cFileName;
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
          if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;  // gone since the listing
          folder->problems.push_back(CString("cannot get the attributes of ") + entry.cFileName);
          continue;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          DirectoryIdentity id;
          if (!m_options.shallow && GetDirectoryIdentity(path, &id)) {
            m_queue.Push([this, path, id] { Look(FolderPrefix(path), &id); });
          }
        } else if (HasBmpSuffix(path)) {
          bitmaps.push_back(entry.cFileName);
        }
      } while (FindNextFileA(find, &entry));
      FindClose(find);
    }

    // A bitmap named like an output of another bitmap beside it is that
    // one's output, never a frame.
    std::vector<std::string> bases;
    bases.reserve(bitmaps.size());
    for (const CString& name : bitmaps) bases.emplace_back(BaseName(name));
    std::sort(bases.begin(), bases.end());
    long whole = 0;
    for (const CString& name : bitmaps) {
      CString stem;
      if (FinalOutputStem(name, &stem) &&
          std::binary_search(bases.begin(), bases.end(), std::string(stem))) {
        continue;
      }
      Frame frame;
      frame.path = prefix + name;
      if (BothWhole(frame.path)) {
        ++whole;
      } else {
        folder->lacking.push_back(std::move(frame));
      }
    }

    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_summary.completeBefore += whole;
      m_folders.push_back(std::move(folder));
    }
    at->unfinished = at->lacking.size();
    for (Frame& frame : at->lacking) {
      m_queue.Push([this, at, &frame] {
        {
          InFolder in(*at);
          if (in.held()) {
            FinishFrame(frame);
          } else {
            frame.outcome = Outcome::kReplaced;
          }
        }
        if (--at->unfinished == 0) Pass(*at);
      });
    }
  }

  // Decides and splits under the even output's lock: whoever else looks at
  // the frame meanwhile (another finish, the program) meets the lock, so two
  // never both split it.
  void FinishFrame(Frame& frame) {
    LineCapture capture;
    const CString evenPending = EvenOutputPath(frame.path);
    CFile even;
    CFileException error;
    constexpr UINT kClaim = CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite |
                            CFile::shareExclusive;
    if (!even.Open(evenPending, kClaim, &error)) {
      if (error.m_cause == CFileException::sharingViolation) {
        frame.outcome = Outcome::kHeld;
        return;
      }
      // The program's own split meets the same refusal and names it.
      bool left = false;
      frame.outcome = SplitBitmap(frame.path, &left) ? Outcome::kDone : Outcome::kFailed;
      Keep(frame, capture);
      return;
    }

    const CString finals[] = {EvenFinalPath(frame.path), OddFinalPath(frame.path)};
    bool finalWhole[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      OutputState state = InspectOutput(finals[i]);
      if (state == OutputState::kCutShort && m_options.redoCutShort) {
        try {
          CFile::Remove(finals[i]);
          state = OutputState::kMissing;
        } catch (CFileException* e) {
          PrintLine(kCouldntRemove, finals[i]);
          e->Delete();
        }
      }
      if (state == OutputState::kHeld) {
        frame.outcome = Outcome::kHeld;
        Release(even, evenPending);
        return;
      }
      if (state == OutputState::kNotAFile || state == OutputState::kCutShort) {
        frame.outcome = state == OutputState::kNotAFile ? Outcome::kTaken : Outcome::kCutShort;
        Release(even, evenPending);
        Keep(frame, capture);
        return;
      }
      finalWhole[i] = state == OutputState::kWhole;
    }
    // The odd one matters only where the even one needs no split. Its pending
    // output is looked at before its final name, since a pass may move it from
    // the one to the other meanwhile. One that a rename holds at that moment
    // is neither: it is looked at again later, never split on a guess.
    const bool evenReady = finalWhole[0] || IsWholeOutput(even);
    OutputState odd = OutputState::kMissing;
    if (evenReady) {
      odd = InspectOutput(OddOutputPath(frame.path));
      if (odd != OutputState::kWhole && odd != OutputState::kHeld) odd = InspectOutput(finals[1]);
    }
    if (odd == OutputState::kHeld) {
      frame.outcome = Outcome::kHeld;
      Release(even, evenPending);
      return;
    }
    const bool oddReady = odd == OutputState::kWhole;
    if (evenReady && oddReady) {
      // Whole already, or whole under pending names that the pass renames.
      frame.outcome = Outcome::kDone;
      Release(even, evenPending);
      return;
    }

    bool left = false;
    const bool split = SplitClaimedBitmap(frame.path, even, &left);
    if (even.m_hFile != CFile::hFileNull) Release(even, evenPending);
    frame.outcome = split ? Outcome::kDone : Outcome::kFailed;
    // An output whose final name holds the same bytes by now (its pass had
    // renamed it before the run died, or another pass just did) was written
    // again: the copy goes, so that the pass has nothing to refuse.
    const CString pendings[] = {evenPending, OddOutputPath(frame.path)};
    for (int i = 0; i < 2 && split; ++i) {
      if (SameBytes(pendings[i], finals[i])) RemoveQuietly(pendings[i]);
    }
    Keep(frame, capture);
  }

  // Lets go of a claimed output; one that the claim itself made is removed.
  // Windows refuses to remove a file that another process has open, such as
  // a pass reading its header: that lasts moments, so it is tried again.
  static void Release(CFile& even, const CString& path) {
    bool empty = false;
    try {
      empty = even.GetLength() == 0;
      even.Close();
    } catch (CFileException* e) {
      e->Delete();
    }
    for (int tries = 0; empty && tries < 100; ++tries) {
      try {
        CFile::Remove(path);
        return;
      } catch (CFileException* e) {
        const bool busy = e->m_cause == CFileException::sharingViolation ||
                          e->m_cause == CFileException::accessDenied;
        e->Delete();
        if (!busy) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static void Keep(Frame& frame, LineCapture& capture) {
    frame.lines.insert(frame.lines.end(), capture.lines.begin(), capture.lines.end());
  }

  void Pass(Folder& folder) {
    InFolder in(folder);
    if (!in.held()) return;
    LineCapture capture;
    RenamePending(folder.prefix);
    folder.passLines.insert(folder.passLines.end(), capture.lines.begin(), capture.lines.end());
  }

  // Frames another process held, and frames whose outputs another process
  // took up before this pass could rename them, are looked at again once
  // everything else is done, waiting a while for it to let go; their folder's
  // pass then runs once more, and only its lines are kept.
  void LastRound() {
    const auto deadline = std::chrono::steady_clock::now() + kHeldPatience;
    for (const auto& folder : m_folders) {
      InFolder in(*folder);
      if (!in.held()) continue;
      bool again = false;
      for (Frame& frame : folder->lacking) {
        const bool unfinished = frame.outcome == Outcome::kHeld ||
                                (frame.outcome == Outcome::kDone && !BothWhole(frame.path));
        if (!unfinished) continue;
        again = true;
        for (;;) {
          FinishFrame(frame);
          if (frame.outcome != Outcome::kHeld || std::chrono::steady_clock::now() > deadline) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      if (again) {
        folder->passLines.clear();
        Pass(*folder);
      }
    }
  }

  static const char* WhatToDo(const Frame& frame) {
    switch (frame.outcome) {
      case Outcome::kCutShort:
        return "a final output is cut short; run again with --redo-cut-short to remove it and "
               "split the frame again";
      case Outcome::kTaken:
        return "a final name is held by something that is no output: move it away";
      case Outcome::kHeld:
        return "another process is writing its outputs: run again once it has ended";
      case Outcome::kFailed:
        return "the split failed";
      case Outcome::kReplaced:
        return "its folder was replaced since it was listed: nothing was done there";
      default:
        return "its outputs did not get their final names";
    }
  }

  static bool About(const Frame& frame, const CString& line) {
    const std::string text(line);
    for (const CString& path : {EvenOutputPath(frame.path), OddOutputPath(frame.path)}) {
      const std::string subject(path);
      if (text.size() > subject.size() &&
          text.compare(text.size() - subject.size(), subject.size(), subject) == 0) {
        return true;
      }
    }
    return false;
  }

  FinishSummary Report() {
    std::sort(m_folders.begin(), m_folders.end(), [](const auto& a, const auto& b) {
      return std::strcmp(a->prefix, b->prefix) < 0;
    });
    for (const auto& folder : m_folders) {
      const CString shown = folder->prefix.Left(folder->prefix.GetLength() - 1);
      InFolder in(*folder);
      for (const CString& problem : folder->problems) {
        std::cout << kMe << "in " << shown << ": " << problem << std::endl;
        m_summary.folderFailed = true;
      }
      std::vector<bool> told(folder->passLines.size(), false);
      for (Frame& frame : folder->lacking) {
        for (size_t i = 0; i < folder->passLines.size(); ++i) {
          if (About(frame, folder->passLines[i])) told[i] = true;
        }
        if (in.held() && BothWhole(frame.path)) {
          ++m_summary.splitNow;
          continue;
        }
        if (!in.held()) frame.outcome = Outcome::kReplaced;
        ++m_summary.stillFailing;
        std::cout << kMe << "not complete: " << frame.path << ": " << WhatToDo(frame) << std::endl;
        for (const CString& line : frame.lines) std::cout << kMe << "  fieldsplit: " << line << std::endl;
        for (size_t i = 0; i < folder->passLines.size(); ++i) {
          if (About(frame, folder->passLines[i])) {
            std::cout << kMe << "  fieldsplit: " << folder->passLines[i] << std::endl;
          }
        }
      }
      // Lines about no frame this command finished: a file of another's.
      for (size_t i = 0; i < folder->passLines.size(); ++i) {
        if (!told[i]) std::cout << kMe << "in " << shown << ": fieldsplit: " << folder->passLines[i] << std::endl;
      }
    }
    return m_summary;
  }

  const FinishOptions m_options;
  WorkQueue m_queue;
  std::mutex m_mutex;  // over the three below
  std::set<std::pair<std::uint64_t, std::uint64_t>> m_seen;
  std::vector<std::unique_ptr<Folder>> m_folders;
  FinishSummary m_summary;
};

}  // namespace

FinishSummary FinishTree(const std::vector<CString>& folders, const FinishOptions& options) {
  return Finisher(options).Run(folders);
}
