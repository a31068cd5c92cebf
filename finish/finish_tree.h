// FinishTree: completes what interrupted runs left below some folders, each
// frame split at most once, whoever else works there meanwhile.
#pragma once

#include <vector>

#include "platform/text.h"

struct FinishOptions {
  unsigned jobs = 1;          // frames split at once
  bool redoCutShort = false;  // remove final outputs shown cut short, and split again
  bool shallow = false;       // the frames directly in each folder, none below
};

struct FinishSummary {
  long splitNow = 0;        // lacking at the first look, whole pairs at the end
  long completeBefore = 0;  // whole pairs at the first look
  long stillFailing = 0;    // each named, with what to do
  bool folderFailed = false;  // a folder could not be listed or entered
};

// Prints a line for each frame still failing and each folder it could not
// look into, then fills the summary. The folders are directory names as the
// program takes them.
FinishSummary FinishTree(const std::vector<CString>& folders, const FinishOptions& options);
