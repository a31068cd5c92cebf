#include "walk/search_and_split.h"

#include <cstring>
#include <vector>

#include "platform/directory_identity.h"
#include "split/diagnostic.h"
#include "split/split_bitmap.h"
#include "walk/rename_pending.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The directories from the top-level call down to the current one. A link
// that leads back into one of them would walk the same tree forever.
using WayDown = std::vector<DirectoryIdentity>;

bool OnTheWayDown(const WayDown& way, const DirectoryIdentity& id) {
  for (const DirectoryIdentity& above : way) {
    if (above == id) return true;
  }
  return false;
}

bool Walk(const CString& name, bool verbose, WayDown& way) {
  const CString prefix = DirectoryPrefix(name);

  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(name, &entry);
  if (find == INVALID_HANDLE_VALUE) {
    find = FindFirstFileA(name + ".bmp", &entry);
    if (find == INVALID_HANDLE_VALUE) return true;
  }

  bool ok = true;
  // A failed split whose outputs stay on the disk: the pass renames those.
  CString failedSplit;
  do {
    const CString path = prefix + entry.cFileName;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // Gone since the listing (another run renamed it, an NFS client's
      // silly rename ended): there is nothing left to handle.
      if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;
      PrintLine(kCouldntGetAttributes, entry.cFileName);
      ok = false;
      break;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (IsDotOrDotDot(entry.cFileName)) continue;
      DirectoryIdentity id;
      const bool known = GetDirectoryIdentity(path, &id);
      if (known && OnTheWayDown(way, id)) continue;
      if (verbose) PrintLine(kSearching, path);
      if (known) way.push_back(id);
      const bool below = Walk(path + "\\*.*", verbose, way);
      if (known) way.pop_back();
      if (!below) {
        ok = false;
        break;
      }
    } else if (HasBmpSuffix(path)) {
      if (verbose) PrintLine(kSplitting, entry.cFileName);
      bool outputsLeft = false;
      if (!SplitBitmap(path, &outputsLeft)) {
        if (outputsLeft) failedSplit = path;
        ok = false;
        break;
      }
    }
  } while (FindNextFileA(find, &entry));
  FindClose(find);

  // The pass runs after a failure too, so that what was written gets its
  // final name, the failed split's own outputs included: it has been
  // reported. A split that failed before it kept any output exempts nothing.
  const bool renamed = RenamePending(prefix, failedSplit);
  return ok && renamed;
}

}  // namespace

CString DropTrailingSeparators(const CString& name) {
  int end = name.GetLength();
  while (end > 0 && IsSeparator(name[end - 1])) --end;
  return end == 0 ? name : name.Left(end);
}

CString DirectoryPrefix(const CString& name) {
  for (int i = name.GetLength() - 1; i >= 0; --i) {
    if (IsSeparator(name[i])) return name.Left(i + 1);
  }
  return ".\\";
}

bool SearchAndSplit(LPCSTR name, bool verbose) {
  const CString trimmed = DropTrailingSeparators(name);
  WayDown way;
  DirectoryIdentity top;
  if (GetDirectoryIdentity(DirectoryPrefix(trimmed) + ".", &top)) way.push_back(top);
  return Walk(trimmed, verbose, way);
}
