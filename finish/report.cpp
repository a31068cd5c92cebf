#include "finish/report.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_map>

#include "finish/causes.h"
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

// What to do about a frame that is not complete, from what is left of it
// and the lines about it: one clause, the cause first.
std::string WhatToDo(const Frame& frame, Completeness left, const Folder& folder, const CHeldDirectory& held,
                     const std::vector<const PassFailure*>& passed, const Budget& budget) {
  switch (frame.outcome) {
    case Outcome::kCutShort:
      return "a final output is cut short; run again with --redo-cut-short to remove it and "
             "split the frame again";
    case Outcome::kNotAnOutput:
      return NotItsOutput(held, frame.path);
    case Outcome::kUnreadable:
      return "a final output could not be read: " + std::string(OsErrorText(frame.look.osError)) +
             "; it was left as it is: make it readable, then run again";
    case Outcome::kNoDescriptors:
      return "it could not be looked at: the command ran out of file descriptors; " +
             DescriptorAdvice(budget.jobs, budget.descriptors);
    case Outcome::kHeld:
      return "another process is writing its outputs: run again once it has ended";
    case Outcome::kFailed:
      return SplitFailure(held, frame.path, frame.lines, budget);
    case Outcome::kReplaced:
      return "its folder is no longer the one listed, or can no longer be entered: nothing was "
             "done there";
    default:
      break;
  }
  if (left == Completeness::kPendingHeld) {
    return "another process is writing its outputs: run again once it has ended";
  }
  if (left == Completeness::kPendingLeft) {
    // The pass's refusal names which.
    const std::string which = passed.empty() ? std::string("a pending output")
                                             : PendingOutputNamed(folder.prefix + passed.front()->name);
    return which + " is left beside whole final outputs, whose names it cannot take: "
           "if the source changed since those were made, remove them and run again; if not, "
           "remove the pending output";
  }
  // The pass's refusal names the output, and why.
  if (!passed.empty()) return PassFailureCause(folder.prefix, &held, *passed.front(), true, budget);
  return "its outputs did not get their final names; run again";
}

void ReportFolder(Folder& folder, int* looksLeft, const Budget& budget, FinishSummary* summary) {
  const std::string shown = Shown(folder.prefix.Left(folder.prefix.GetLength() - 1));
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
  std::vector<std::vector<const PassFailure*>> about(folder.lacking.size());
  std::vector<const PassFailure*> others;
  for (const PassFailure& failure : folder.passFailures) {
    const auto at = failure.name.IsEmpty() ? owner.end() : owner.find(std::string(failure.name));
    if (at == owner.end()) {
      if (!failure.held) others.push_back(&failure);
    } else {
      about[at->second].push_back(&failure);
    }
  }
  std::vector<Completeness> left(folder.lacking.size(), Completeness::kFinalsNot);
  std::vector<size_t> pending;
  for (size_t i = 0; i < folder.lacking.size() && in.held(); ++i) {
    left[i] = FrameComplete(in.folder(), folder.lacking[i].name, true);
    if (left[i] == Completeness::kPendingLeft || left[i] == Completeness::kPendingHeld) pending.push_back(i);
  }
  for (; !pending.empty() && *looksLeft > 0; --*looksLeft) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10 << (kPendingLooks - *looksLeft)));
    std::vector<size_t> still;
    for (size_t i : pending) {
      left[i] = FrameComplete(in.folder(), folder.lacking[i].name, true);
      if (left[i] == Completeness::kPendingLeft || left[i] == Completeness::kPendingHeld) still.push_back(i);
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
      why = WhatToDo(frame, left[i], folder, in.folder(), about[i], budget);
    } else if (frame.outcome == Outcome::kUnseen || frame.outcome == Outcome::kReplaced ||
               frame.outcome == Outcome::kNoDescriptors) {
      if (frame.outcome == Outcome::kUnseen) frame.outcome = Outcome::kReplaced;
      why = WhatToDo(frame, left[i], folder, in.folder(), about[i], budget);
    } else {
      // Whatever was done there went with the folder, where no look reaches.
      why = "its folder was moved, replaced or shut after the frame was looked at there: it was "
            "not looked at again";
    }
    ++summary->stillFailing;
    // One line a frame, whatever its names hold.
    std::cout << kMe << "not complete: " << Shown(frame.path) << ": " << why << '\n';
  }
  for (const PassFailure* failure : others) {
    std::cout << kMe << "in " << shown << ": "
              << PassFailureCause(folder.prefix, in.held() ? &in.folder() : nullptr, *failure, false, budget)
              << '\n';
    summary->passFailed = true;
  }
  // A user's own ".bmp2" file loses its "2" in the pass, as in the
  // program's: said, so that no file changes its name unseen.
  const OthersRenamed& renamed = folder.othersRenamed;
  if (renamed.count != 0) {
    const CString first = folder.prefix + renamed.first;
    std::cout << kMe << "in " << shown << ": renamed " << Shown(first) << " to "
              << Shown(first.Left(first.GetLength() - 1));
    if (renamed.count > 1) {
      std::cout << " and " << renamed.count - 1 << (renamed.count == 2 ? " more .bmp2 file" : " more .bmp2 files");
    }
    std::cout << ", named like no frame's output: the pass gives every .bmp2 file the name without its "
                 "last character, as fieldsplit's does\n";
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
  const Budget budget{options.jobs, options.descriptors};
  for (const auto& folder : folders) ReportFolder(*folder, &looksLeft, budget, summary);
  // Out of descriptors is the run's own failure, even where a frame met it
  // only once and was looked at again alone.
  if (summary->ranOutAt != 0) {
    std::cout << kMe << "ran out of file descriptors (" << options.descriptors << " allowed) at "
              << summary->ranOutAt << " frames; each was looked at again alone, and those still "
              << "failing are named above: " << DescriptorAdvice(options.jobs, options.descriptors) << '\n';
  }
  std::cout.flush();
}
