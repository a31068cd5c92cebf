// The decision for one frame, taken and acted on under its even output's
// lock: whole already, held by another, kept as it is, or split now.
#pragma once

#include "finish/folder.h"
#include "platform/text.h"

// Both final outputs of the source are whole.
bool BothWhole(const CString& source);

// Decides and, where it lacks, splits the frame; its outcome and the
// program's lines about it are left in the frame. Called inside its folder.
void FinishFrame(Frame& frame, bool redoCutShort);
