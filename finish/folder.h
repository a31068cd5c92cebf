// What the finish knows of a folder and its frames, from the first look to
// the report: each step leaves its outcome here for the report to read.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/directory_identity.h"
#include "platform/held_directory.h"
#include "platform/text.h"
#include "split/diagnostic.h"
#include "split/output_names.h"
#include "walk/rename_pending.h"

enum class Outcome {
  kUnseen,         // not yet looked at under its claim
  kDone,           // split, or found needing only the pass
  kHeld,           // another process holds its pending outputs
  kFailed,         // its split failed
  kCutShort,       // a final output is cut short and was kept
  kNotAnOutput,    // a final name holds something that is not its whole output
  kUnreadable,     // a final output could not be looked at (look says why)
  kNoDescriptors,  // the process ran out of descriptors while looking at it
  kReplaced,       // its folder is no longer the one that was listed
};

struct Frame {
  CString name;  // the bare name in its folder
  CString path;  // as the program names it: folder prefix and bare name
  Outcome outcome = Outcome::kUnseen;
  OutputLook look;       // behind kUnreadable and kNoDescriptors
  bool written = false;  // its outputs were written by this run, not only renamed
  bool finalsListed = false;  // both final names stood at the first look
  long copiesRemoved = 0;  // pending copies of its whole finals, found and removed
  bool ranOut = false;   // a look at it ran out of descriptors, once at least
  std::vector<ProgramLine> lines;  // the program's own lines about its last look
};

struct Folder {
  CString prefix;  // ends in a separator
  std::vector<Frame> lacking;
  std::atomic<size_t> unfinished{0};
  std::vector<PassFailure> passFailures;  // of its last pass
  OthersRenamed othersRenamed;  // by all its passes
  std::vector<CString> problems;  // what kept the look from a part of it
  // Held while a task works in it, and only then: a tree of many folders
  // holds no more of them than tasks run at once.
  DirectoryIdentity identity{};
  bool identified = false;  // identity is known: the listing showed it, or a hold
  // Where it is reached from: a folder given has no parent, and is held by
  // its prefix; any other is its parent's entry name, and is held down
  // from the nearest folder above it that is held, or from the folder
  // given (given, held for the whole run).
  Folder* parent = nullptr;
  CString name;
  const CHeldDirectory* given = nullptr;
  std::mutex holding;  // over the two below
  unsigned users = 0;
  CHeldDirectory held;
};

// The frame, by its index in lacking, whose pending output each name is:
// how a pass failure is told to belong to a frame.
inline std::unordered_map<std::string, size_t> OutputOwners(const Folder& folder) {
  std::unordered_map<std::string, size_t> owner;
  owner.reserve(folder.lacking.size() * 2);
  for (size_t i = 0; i < folder.lacking.size(); ++i) {
    owner.emplace(std::string(EvenOutputPath(folder.lacking[i].name)), i);
    owner.emplace(std::string(OddOutputPath(folder.lacking[i].name)), i);
  }
  return owner;
}

// Holds the folder, which its caller has locked (holding), as the one
// identified where it is.
inline void HoldFolder(Folder& folder) {
  const DirectoryIdentity* expected = folder.identified ? &folder.identity : nullptr;
  if (folder.parent == nullptr) {
    // Held again through the hold the run keeps, never by its path: a
    // folder given that was swapped for a link since is not followed. Only
    // one that could not be held at the start is tried by its path, so
    // that its look names why.
    if (folder.given != nullptr && folder.given->IsHeld()) {
      folder.held.HoldBelow(*folder.given, {}, expected, '/');
    } else {
      folder.held.Hold(folder.prefix, CHeldDirectory::asGiven, expected);
    }
    return;
  }
  // Each folder above is locked in turn, below before above, as every
  // holder locks: so none of them lets go meanwhile.
  std::vector<CString> names{folder.name};
  for (Folder* above = folder.parent; above != nullptr; above = above->parent) {
    std::lock_guard<std::mutex> hold(above->holding);
    if (above->held.IsHeld()) {
      folder.held.HoldBelow(above->held, {names.rbegin(), names.rend()}, expected, '/');
      return;
    }
    if (above->parent != nullptr) names.push_back(above->name);
  }
  folder.held.HoldBelow(*folder.given, {names.rbegin(), names.rend()}, expected, '/');
}

// A task's stay in its folder: every call on the folder's entries reaches
// the folder that was listed, whatever its name leads to by now. The last
// task out lets go.
class InFolder {
 public:
  explicit InFolder(Folder& folder) : m_folder(folder) {
    std::lock_guard<std::mutex> hold(folder.holding);
    ++folder.users;
    if (!folder.held.IsHeld()) {
      HoldFolder(folder);
      if (folder.held.IsHeld()) {
        folder.identity = folder.held.Identity();
        folder.identified = true;
      }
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
  // Its entries are reached through it while held.
  const CHeldDirectory& folder() const { return m_folder.held; }

 private:
  Folder& m_folder;
  bool m_held = false;
};
