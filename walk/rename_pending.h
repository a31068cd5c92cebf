// RenamePending: the finishing pass that gives pending outputs their final names.
#pragma once

#include "platform/text.h"

// Renames every non-directory "*.bmp2" entry of the prefix's directory to its
// name less the last character; goes on past each failure, which it reports.
// An output that is plainly cut short keeps its pending name and is reported,
// unless it is one of the two that failedSource's split, which failed in this
// run and has reported it, has left.
bool RenamePending(const CString& prefix, const CString& failedSource = CString());
