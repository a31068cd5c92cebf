// The finish's report: one line for each frame still failing, its cause and
// what to do, and one for each folder it could not look into.
#pragma once

#include <memory>
#include <vector>

#include "finish/finish_tree.h"
#include "finish/folder.h"

// Prints the folders' outcomes in the order of their names, and adds its
// counts to the summary. Costs one look per frame and per line, whatever
// the size of a folder.
void Report(std::vector<std::unique_ptr<Folder>>& folders, const FinishOptions& options,
            FinishSummary* summary);
