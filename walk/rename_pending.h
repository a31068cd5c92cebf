// RenamePending: the finishing pass that gives pending outputs their final names.
#pragma once

#include "platform/text.h"

// Renames every non-directory "*.bmp2" entry of the prefix's directory to its
// name less the last character; goes on past each failure, which it reports.
bool RenamePending(const CString& prefix);
