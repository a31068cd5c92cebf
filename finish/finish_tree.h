// FinishTree: completes what interrupted runs left below some folders, each
// frame split at most once, whoever else works there meanwhile.
#pragma once

#include <vector>

#include "platform/text.h"

struct FinishOptions {
  unsigned jobs = 1;          // frames split at once
  bool redoCutShort = false;  // remove final outputs proven cut short, and split again
  bool shallow = false;       // the frames directly in each folder, none below
  bool removeOutputsOfOutputs = false;  // remove what a second run split of the frames' outputs
  unsigned long descriptors = 0;  // the limit on open files, for the line that names it
};

struct FinishSummary {
  long splitNow = 0;        // lacking at the first look, written now, whole at the end
  long renamed = 0;         // lacking at the first look, whole at the end with no split
  long completeBefore = 0;  // whole pairs at the first look, nothing pending or only copies
  long stillFailing = 0;    // each named, with what to do
  long copiesRemoved = 0;   // pending outputs found beside their same whole finals, removed
  long foldersUnseen = 0;     // folders it could not look into whole, each named
  bool passFailed = false;    // a pass failed on a file of no frame here
  long ranOutAt = 0;          // frames where the process ran out of file descriptors
  bool outputsOfOutputsLeft = false;  // asked to go, and some are left

  bool Failed() const {
    return stillFailing != 0 || foldersUnseen != 0 || passFailed || ranOutAt != 0 || outputsOfOutputsLeft;
  }
};

// Prints a line for each frame still failing and each folder it could not
// look into, then fills the summary. The folders are directory names as the
// program takes them.
FinishSummary FinishTree(const std::vector<CString>& folders, const FinishOptions& options);
