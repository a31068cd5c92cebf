#include "walk/rename_pending.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/durability.h"
#include "platform/file.h"
#include "split/diagnostic.h"
#include "split/output_names.h"

namespace {

bool LeftByFailedSplit(const CString& pending, const CString& failedSource) {
  return !failedSource.IsEmpty() &&
         (pending == EvenOutputPath(failedSource) || pending == OddOutputPath(failedSource));
}

// Closes a file only read: nothing of it is left to report.
void LetGo(CFile& file) {
  try {
    file.Close();
  } catch (CFileException* e) {
    e->Delete();
  }
}

}  // namespace

bool RenamePending(const CString& prefix, const CString& failedSource,
                   std::vector<PassFailure>* failures) {
  CHeldDirectory directory;
  if (!directory.Hold(prefix, CHeldDirectory::asGivenNames)) {
    // As a listing that could not be read, or one of a directory not there.
    if (NothingListed(GetLastError())) return true;
    const CString line = CString(kCouldntRename) + prefix;
    if (failures == nullptr) {
      PrintLine(kCouldntRename, prefix);
    } else {
      failures->push_back({CString(), line, false});
    }
    return false;
  }
  return RenamePending(directory, failedSource, failures);
}

namespace {

// Where the pass's failures go: handed to the caller, or printed; and the
// names it failed on, where asked.
struct PassFailures {
  std::vector<PassFailure>* to;
  std::set<std::string>* names = nullptr;
  void operator()(LPCSTR message, const CString& subject, const CString& name, bool held = false,
                  PassRefusal refusal = PassRefusal::kSystem, long osError = kNoOsError) const {
    if (names != nullptr) names->insert(std::string(name));
    if (to == nullptr) {
      PrintLine(message, subject, osError);
    } else {
      to->push_back({name, CString(message) + subject, held, refusal, osError});
    }
  }
};

// Renames each name next hands out, until it hands out none. The first names
// are taken before anything is renamed: the flush is handed the same names
// the renames go by, or, where there are more of them than it flushes one by
// one, flushes everything written. The rest are renamed as they come, never
// held all at once. more: as for FlushOutputs. False where one failed;
// *renamedAny says whether any went.
bool RenameEach(const CHeldDirectory& directory, const CString& failedSource, const PassFailures& fail,
                OthersRenamed* others, const std::function<bool(CString*)>& next, bool more, bool* renamedAny) {
  const CString& prefix = directory.Prefix();
  bool ok = true;
  std::vector<CString> names;
  CString taken;
  while (names.size() <= kMostFlushedOneByOne && next(&taken)) names.push_back(taken);

  // The outputs of each batch of names are flushed before the first of them
  // is renamed, so that a power cut never leaves a final name on bytes that
  // were not stored, unless an earlier flush covered everything written; the
  // renames are flushed after the last.
  bool flushed = false;
  bool stored = false;
  bool everything = false;
  bool& renamed = *renamedAny;
  renamed = false;
  const auto handle = [&](const CString& name) {
    const CString pending = prefix + name;
    const DWORD attributes = directory.AttributesUnfollowed(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // Gone since the listing: another run's pass renamed it.
      if (GetLastError() == ERROR_FILE_NOT_FOUND) return;
      fail(kCouldntGetAttributes, name, name, false, PassRefusal::kSystem, LastOsError());
      ok = false;
      return;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
    // Flushed before the first output is opened to be renamed: no other
    // run's pass or split waits on that output's lock for the flush's time.
    if (!flushed) {
      flushed = true;
      if (!everything) stored = FlushOutputs(directory, names, &everything, more) != FALSE;
    }
    if (!stored) {
      fail(kCouldntRename, pending, name, false, PassRefusal::kNotStored);
      ok = false;
      return;
    }
    const CString final = FinalName(name);
    // A link is renamed as it stands, unless it is named like an output: no
    // output is ever reached, judged or named through a link. Any other
    // output is judged and renamed through one open, held as its writers
    // hold it: so a run that died while writing it, or one still writing it,
    // never gives it a final name.
    CFile output;
    CFileException refusal;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link && HasPendingOutputSuffix(pending)) {
      fail(kCouldntRename, pending, name, false, PassRefusal::kLink);
      ok = false;
      return;
    }
    if (!link && !output.OpenToRename(directory, name, &refusal)) {
      // Gone since it was looked at: another run's pass renamed it.
      if (refusal.m_cause == CFileException::fileNotFound) return;
      fail(kCouldntRename, pending, name, refusal.m_cause == CFileException::sharingViolation,
           PassRefusal::kSystem, refusal.m_lOsError);
      ok = false;
      return;
    }
    if (!link && !LeftByFailedSplit(pending, failedSource) && HasPendingOutputSuffix(pending) &&
        !IsWholeOutput(output)) {
      // An empty one may be another run's, made and not yet locked by its
      // writer: let go of at once, so that the writer takes its lock, and
      // looked at again in a moment. One still empty and free is a leftover.
      bool held = false;
      bool whole = false;
      bool empty = false;
      try {
        empty = output.GetLength() == 0;
      } catch (CFileException* e) {
        e->Delete();
      }
      if (empty) {
        LetGo(output);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (output.OpenToRename(directory, name, &refusal)) {
          whole = IsWholeOutput(output);
        } else if (refusal.m_cause == CFileException::fileNotFound) {
          return;
        } else {
          held = refusal.m_cause == CFileException::sharingViolation;
        }
      }
      if (!whole) {
        LetGo(output);
        fail(kCouldntRename, pending, name, held, held ? PassRefusal::kSystem : PassRefusal::kNotWhole,
             held ? refusal.m_lOsError : kNoOsError);
        ok = false;
        return;
      }
    }
    // The rename never replaces: a taken final name fails and loses nothing.
    try {
      if (link) {
        CFile::Rename(directory, name, final);
      } else {
        output.RenameTo(final);
      }
      renamed = true;
      if (others != nullptr && !HasPendingOutputSuffix(pending)) {
        if (others->count++ == 0) others->first = name;
      }
    } catch (CFileException* e) {
      // Where the file is let go before its rename (Win32), another run's
      // pass may rename it first.
      const bool gone = e->m_cause == CFileException::fileNotFound;
      const long osError = e->m_lOsError;
      e->Delete();
      if (gone) return;
      fail(kCouldntRename, pending, name, false, PassRefusal::kSystem, osError);
      ok = false;
    }
  };
  // Batch by batch: a folder of any size holds no more names than one.
  for (;;) {
    for (const CString& name : names) handle(name);
    names.clear();
    flushed = false;
    while (names.size() <= kMostFlushedOneByOne && next(&taken)) names.push_back(taken);
    if (names.empty()) break;
  }
  return ok;
}

// Renames that may not survive a power cut are a failure of the pass.
bool RenamesStored(const CHeldDirectory& directory, const PassFailures& fail, bool renamed) {
  if (!renamed || FlushRenames(directory)) return true;
  fail(kCouldntRename, directory.Prefix(), CString(), false, PassRefusal::kNotStored);
  return false;
}

}  // namespace

bool RenamePending(const CHeldDirectory& directory, const CString& failedSource,
                   std::vector<PassFailure>* failures, OthersRenamed* others) {
  const CString& prefix = directory.Prefix();
  std::set<std::string> reported;  // names the pass failed on
  const PassFailures fail{failures, &reported};
  // Outputs of this run being renamed early, beside the walk, are listed
  // only once they have their final names, or are let go.
  WaitForEarlyRenames(directory);
  WIN32_FIND_DATAA entry;
  HANDLE find = directory.FindFirst(kPendingPattern, &entry);
  // A listing that could not be read is no directory without outputs, and
  // one that fails part way is a failure, never the end of the outputs.
  bool listed = find != INVALID_HANDLE_VALUE || NothingListed(GetLastError());
  if (!listed) fail(kCouldntRename, prefix, CString(), false, PassRefusal::kSystem, LastOsError());
  bool first = true;
  bool listing = find != INVALID_HANDLE_VALUE;  // false once the listing has ended
  const auto next = [&](CString* name) {
    if (!first && listing && !FindNextFileA(find, &entry)) {
      listing = false;
      if (GetLastError() != ERROR_NO_MORE_FILES) {
        fail(kCouldntRename, prefix, CString(), false, PassRefusal::kSystem, LastOsError());
        listed = false;
      }
    }
    first = false;
    if (!listing) return false;
    *name = entry.cFileName;
    return true;
  };
  bool renamed = false;
  bool ok = !listing || RenameEach(directory, failedSource, fail, others, next, false, &renamed);
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  // What this run wrote here and the pass did not rename: another removed
  // it or put something else at its name. Never a run that ends well.
  std::vector<CString> unrenamed;
  const bool renamedBefore = LetGoOfKeptOutputs(directory, &unrenamed) != FALSE;
  for (const CString& name : unrenamed) {
    if (reported.count(std::string(name)) != 0) continue;
    fail(kCouldntRename, prefix + name, name, false, PassRefusal::kSystem, EWOULDBLOCK);
    ok = false;
  }
  // Its own renames and those its run made here before it.
  return RenamesStored(directory, fail, renamed || renamedBefore) && ok && listed;
}

bool RenamePending(const CHeldDirectory& directory, const std::function<bool(CString*)>& next,
                   std::vector<PassFailure>* failures, bool more) {
  const PassFailures fail{failures};
  bool renamed = false;
  const bool ok = RenameEach(directory, CString(), fail, nullptr, next, more, &renamed);
  return RenamesStored(directory, fail, renamed) && ok;
}
