// Directory listings: the platform's own, less the names no path can reach.
#include "win32_surface.h"

#include <cstring>

#include "platform/held_directory.h"

// The real calls, under the names the surface header took over.
#undef FindFirstFileA
#undef FindNextFileA

namespace {

bool Nameable(const WIN32_FIND_DATAA& data) { return std::strchr(data.cFileName, '\\') == nullptr; }

}  // namespace

BOOL FindNextFileListed(HANDLE find, LPWIN32_FIND_DATAA data) {
  while (FindNextFileA(find, data)) {
    if (Nameable(*data)) return TRUE;
  }
  return FALSE;
}

HANDLE FindFirstFileListed(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  HANDLE find = FindFirstFileA(pattern, data);
  if (find == INVALID_HANDLE_VALUE || Nameable(*data) || FindNextFileListed(find, data)) return find;
  // Only a listing that ended matched nothing; one that failed is a failure.
  const DWORD error = GetLastError();
  FindClose(find);
  SetLastError(error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error);
  return INVALID_HANDLE_VALUE;
}

// NTFS hands names out in its own case-blind order, FAT in none.
size_t ListingPartEntries(size_t) { return 0; }
