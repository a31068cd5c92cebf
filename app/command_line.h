// The argument rules of the command line ORIG [-v].
#pragma once

#include "platform/text.h"

// "-" or "/", then "v" or "V", on exact bytes; later characters are ignored.
bool IsVerboseSwitch(const CString& argument);

// The six lines printed for a command line that is not accepted.
void PrintUsage();
