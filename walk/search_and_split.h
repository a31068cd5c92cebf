// SearchAndSplit: resolves a name or pattern and splits every bitmap below it.
#pragma once

#include "platform/text.h"
#include "win32_surface.h"

// Separators at the end are dropped, unless nothing else would be left.
CString DropTrailingSeparators(const CString& name);

// Up to and including the last '\' or '/', or ".\" when there is none.
CString DirectoryPrefix(const CString& name);

// False once any failure has been reported, here or below; true also when
// nothing matched.
bool SearchAndSplit(LPCSTR name, bool verbose);
