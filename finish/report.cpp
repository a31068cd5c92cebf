#include "finish/report.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_map>

#include "finish/frame_decision.h"
#include "split/output_names.h"

namespace {

constexpr char kMe[] = "fieldsplit-finish: ";

const char* WhatToDo(const Frame& frame) {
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

void ReportFolder(Folder& folder, FinishSummary* summary) {
  const CString shown = folder.prefix.Left(folder.prefix.GetLength() - 1);
  InFolder in(folder);
  for (const CString& problem : folder.problems) {
    std::cout << kMe << "in " << shown << ": " << problem << std::endl;
    summary->folderFailed = true;
  }
  // Each pass failure goes to the frame whose pending output it names; the
  // rest are files of another's.
  std::unordered_map<std::string, size_t> owner;
  owner.reserve(folder.lacking.size() * 2);
  for (size_t i = 0; i < folder.lacking.size(); ++i) {
    owner.emplace(std::string(EvenOutputPath(folder.lacking[i].name)), i);
    owner.emplace(std::string(OddOutputPath(folder.lacking[i].name)), i);
  }
  std::vector<std::vector<const CString*>> about(folder.lacking.size());
  std::vector<const CString*> others;
  for (const PassFailure& failure : folder.passFailures) {
    const auto at = failure.name.IsEmpty() ? owner.end() : owner.find(std::string(failure.name));
    if (at == owner.end()) {
      others.push_back(&failure.line);
    } else {
      about[at->second].push_back(&failure.line);
    }
  }
  for (size_t i = 0; i < folder.lacking.size(); ++i) {
    Frame& frame = folder.lacking[i];
    if (in.held() && BothWhole(frame.path)) {
      ++summary->splitNow;
      continue;
    }
    if (!in.held()) frame.outcome = Outcome::kReplaced;
    ++summary->stillFailing;
    std::cout << kMe << "not complete: " << frame.path << ": " << WhatToDo(frame) << std::endl;
    for (const CString& line : frame.lines) std::cout << kMe << "  fieldsplit: " << line << std::endl;
    for (const CString* line : about[i]) std::cout << kMe << "  fieldsplit: " << *line << std::endl;
  }
  for (const CString* line : others) std::cout << kMe << "in " << shown << ": fieldsplit: " << *line << std::endl;
}

}  // namespace

void Report(std::vector<std::unique_ptr<Folder>>& folders, FinishSummary* summary) {
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    return std::strcmp(a->prefix, b->prefix) < 0;
  });
  for (const auto& folder : folders) ReportFolder(*folder, summary);
}
