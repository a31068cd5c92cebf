// RenamePending: the finishing pass that gives pending outputs their final names.
#pragma once

#include <functional>
#include <vector>

#include "platform/file.h"
#include "platform/held_directory.h"
#include "platform/text.h"
#include "win32_surface.h"

// Why an entry kept its pending name.
enum class PassRefusal {
  kSystem,    // a call failed: osError says why, where known
  kNotWhole,  // named like an output, and not as long as its own header states
  kLink,      // a link named like an output
  kNotStored, // the outputs could not be flushed to the disk before the renames
};

// One entry the pass could not rename: its bare name (empty for the folder's
// own flush), the line that says so, and whether another process held it
// (a writer, or another pass renaming it); why, and the system's error code.
struct PassFailure {
  CString name;
  CString line;
  bool held = false;
  PassRefusal refusal = PassRefusal::kSystem;
  long osError = kNoOsError;
};

// What a pass renamed that no frame's output is named like (a user's own
// ".bmp2" file): how many, and the first.
struct OthersRenamed {
  size_t count = 0;
  CString first;
};

// Renames every non-directory entry of the prefix's directory that
// kPendingPattern lists to its final name (see split/output_names.h); goes on past each failure, which it reports.
// An output that is plainly cut short keeps its pending name and is reported,
// unless it is one of the two that failedSource's split, which failed in this
// run and has reported it, has left. With failures, each failure is handed
// there instead of printed, so that its caller can tell whose it is.
// The prefix's directory is held, as given, for the time of the pass.
bool RenamePending(const CString& prefix, const CString& failedSource = CString(),
                   std::vector<PassFailure>* failures = nullptr);
// The same for the held directory, every entry reached through it; the lines
// name its prefix. failedSource is a path, its prefix and bare name.
// With others, the entries it renamed that are named like no output are
// counted there.
bool RenamePending(const CHeldDirectory& directory, const CString& failedSource = CString(),
                   std::vector<PassFailure>* failures = nullptr, OthersRenamed* others = nullptr);
// The same for the entries of the held directory that next names, one a
// call until it returns false, as the pass would take them up were they all
// it listed: for a caller that finishes a large folder a part at a time.
// more: as many outputs again follow before the next pass (see
// FlushOutputs).
bool RenamePending(const CHeldDirectory& directory, const std::function<bool(CString*)>& next,
                   std::vector<PassFailure>* failures, bool more);

// Whether a listing that found nothing found a directory without a match
// (Wine answers "no more files" where it passes over every entry there),
// rather than failing to read the directory.
inline bool NothingListed(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_NO_MORE_FILES;
}
