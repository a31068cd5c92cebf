#include "finish/report.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_map>

#include "finish/frame_decision.h"
#include "platform/file.h"
#include "split/output_names.h"

namespace {

constexpr char kMe[] = "fieldsplit-finish: ";
// Another finish lets go of a claim or a copy a moment before it removes
// it: a pending output found left is looked at again after 10, 20, 40, 80
// and 160 ms, at most, over the whole report, so that only what stays is
// left, and no folder of many such frames waits for each.
constexpr int kPendingLooks = 5;

const char* CauseWords(int cause) {
  switch (cause) {
    case CFileException::fileNotFound: return "not found";
    case CFileException::badPath: return "a bad path";
    case CFileException::tooManyOpenFiles: return "out of file descriptors";
    case CFileException::accessDenied: return "access denied";
    case CFileException::invalidFile: return "an invalid handle";
    case CFileException::hardIO: return "an I/O error";
    case CFileException::sharingViolation: return "a sharing violation";
    case CFileException::lockViolation: return "a lock violation";
    case CFileException::diskFull: return "the disk is full";
    default: return "an error";
  }
}

// What to do about a frame that is not complete, from what is left of it.
std::string WhatToDo(const Frame& frame, Completeness left) {
  switch (frame.outcome) {
    case Outcome::kCutShort:
      return "a final output is cut short; run again with --redo-cut-short to remove it and "
             "split the frame again";
    case Outcome::kNotAnOutput:
      return "a final name holds something that is not the frame's whole output; it was left "
             "as it is: move it away, then run again";
    case Outcome::kUnreadable:
      return std::string("a final output could not be read (") + CauseWords(frame.look.cause) +
             ", error " + std::to_string(frame.look.osError) + "); it was left as it is: make it "
             "readable, then run again";
    case Outcome::kNoDescriptors:
      return "it could not be looked at: the command ran out of file descriptors; run again "
             "with a smaller -j";
    case Outcome::kHeld:
      return "another process is writing its outputs: run again once it has ended";
    case Outcome::kFailed:
      return "the split failed";
    case Outcome::kReplaced:
      return "its folder is no longer the one listed, or can no longer be entered: nothing was "
             "done there";
    default:
      break;
  }
  if (left == Completeness::kPendingLeft) {
    return "a pending output is left beside whole final outputs, whose names it cannot take: "
           "if the source changed since those were made, remove them and run again; if not, "
           "remove the pending output";
  }
  return "its outputs did not get their final names";
}

void ReportFolder(Folder& folder, int* looksLeft, FinishSummary* summary) {
  const CString shown = folder.prefix.Left(folder.prefix.GetLength() - 1);
  InFolder in(folder);
  // Refused a descriptor, the look at what is left fails for want of one,
  // not because the folder went.
  const bool refused = !in.held() && GetLastError() == ERROR_TOO_MANY_OPEN_FILES;
  for (const CString& problem : folder.problems) {
    std::cout << kMe << "in " << shown << ": " << problem << '\n';
  }
  // Its frames, or some of them, are unknown: no count can hold them.
  if (!folder.problems.empty()) ++summary->foldersUnseen;
  // Each pass failure goes to the frame whose pending output it names; the
  // rest are files of no frame here. One of those that another process held
  // is that process's to rename and report: it is no failure of this run.
  const std::unordered_map<std::string, size_t> owner = OutputOwners(folder);
  std::vector<std::vector<const CString*>> about(folder.lacking.size());
  std::vector<const CString*> others;
  for (const PassFailure& failure : folder.passFailures) {
    const auto at = failure.name.IsEmpty() ? owner.end() : owner.find(std::string(failure.name));
    if (at == owner.end()) {
      if (!failure.held) others.push_back(&failure.line);
    } else {
      about[at->second].push_back(&failure.line);
    }
  }
  std::vector<Completeness> left(folder.lacking.size(), Completeness::kFinalsNot);
  std::vector<size_t> pending;
  for (size_t i = 0; i < folder.lacking.size() && in.held(); ++i) {
    left[i] = FrameComplete(in.folder(), folder.lacking[i].name, true);
    if (left[i] == Completeness::kPendingLeft) pending.push_back(i);
  }
  for (; !pending.empty() && *looksLeft > 0; --*looksLeft) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10 << (kPendingLooks - *looksLeft)));
    std::vector<size_t> still;
    for (size_t i : pending) {
      left[i] = FrameComplete(in.folder(), folder.lacking[i].name, true);
      if (left[i] == Completeness::kPendingLeft) still.push_back(i);
    }
    pending.swap(still);
  }
  for (size_t i = 0; i < folder.lacking.size(); ++i) {
    Frame& frame = folder.lacking[i];
    if (refused) {
      frame.outcome = Outcome::kNoDescriptors;
      frame.ranOut = true;
    }
    if (frame.ranOut) ++summary->ranOutAt;
    summary->copiesRemoved += frame.copiesRemoved;
    std::string why;
    if (in.held()) {
      if (left[i] == Completeness::kComplete) {
        // No final name is ever replaced: finals that stood at the first look
        // and were not split again are the frame's whole outputs of before,
        // and nothing of it was renamed, only copies removed.
        ++(frame.written        ? summary->splitNow
           : frame.finalsListed ? summary->completeBefore
                                : summary->renamed);
        continue;
      }
      why = WhatToDo(frame, left[i]);
    } else if (frame.outcome == Outcome::kUnseen || frame.outcome == Outcome::kReplaced ||
               frame.outcome == Outcome::kNoDescriptors) {
      if (frame.outcome == Outcome::kUnseen) frame.outcome = Outcome::kReplaced;
      why = WhatToDo(frame, left[i]);
    } else {
      // Whatever was done there went with the folder, where no look reaches.
      why = "its folder was moved, replaced or shut after the frame was looked at there: it was "
            "not looked at again";
    }
    ++summary->stillFailing;
    std::cout << kMe << "not complete: " << frame.path << ": " << why << '\n';
    for (const CString& line : frame.lines) std::cout << kMe << "  fieldsplit: " << line << '\n';
    for (const CString* line : about[i]) std::cout << kMe << "  fieldsplit: " << *line << '\n';
  }
  for (const CString* line : others) {
    std::cout << kMe << "in " << shown << ": fieldsplit: " << *line << '\n';
    summary->passFailed = true;
  }
}

}  // namespace

void Report(std::vector<std::unique_ptr<Folder>>& folders, const FinishOptions& options,
            FinishSummary* summary) {
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    return std::strcmp(a->prefix, b->prefix) < 0;
  });
  // Lines go out together at the end: a flush per line would be most of
  // the report's cost over a large folder.
  int looksLeft = kPendingLooks;
  for (const auto& folder : folders) ReportFolder(*folder, &looksLeft, summary);
  // Out of descriptors is the run's own failure, even where a frame met it
  // only once and was looked at again alone.
  if (summary->ranOutAt != 0) {
    std::cout << kMe << "ran out of file descriptors (" << options.descriptors << " allowed) at "
              << summary->ranOutAt << " frames; each was looked at again alone, and those still "
              << "failing are named above: run again with a smaller -j" << '\n';
  }
  std::cout.flush();
}
