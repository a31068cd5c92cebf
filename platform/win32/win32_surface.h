// The Win32 surface the program uses: the platform's own declarations.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mbstring.h>

// Wine shows a Windows program the Linux names that hold a backslash, which no
// Windows path can name; the listing passes over them, as the POSIX one does.
// Returns INVALID_HANDLE_VALUE when nothing else matches; never throws.
HANDLE FindFirstFileListed(LPCSTR pattern, LPWIN32_FIND_DATAA data);
// Returns FALSE at the end of the listing or on failure; never throws.
BOOL FindNextFileListed(HANDLE find, LPWIN32_FIND_DATAA data);
#define FindFirstFileA FindFirstFileListed
#define FindNextFileA FindNextFileListed
