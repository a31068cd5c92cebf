#include "finish/listing.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "split/output_names.h"
#include "win32_surface.h"

namespace {

bool IsDotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// A bitmap named like an output of another bitmap beside it is that one's
// output, never a frame.
std::vector<CString> FramesAmong(const std::vector<CString>& bitmaps) {
  std::vector<std::string> bases;
  bases.reserve(bitmaps.size());
  for (const CString& name : bitmaps) bases.emplace_back(BaseName(name));
  std::sort(bases.begin(), bases.end());
  std::vector<CString> frames;
  for (const CString& name : bitmaps) {
    CString stem;
    if (FinalOutputStem(name, &stem) &&
        std::binary_search(bases.begin(), bases.end(), std::string(stem))) {
      continue;
    }
    frames.push_back(name);
  }
  return frames;
}

}  // namespace

// Both builds take '/' as a separator, and it reads as the user typed it on
// POSIX.
CString FolderPrefix(const CString& folder) {
  const char last = folder.IsEmpty() ? '\0' : folder[folder.GetLength() - 1];
  return last == '/' || last == '\\' ? folder : folder + "/";
}

Listing ListFolder(const CString& prefix, bool held, bool entered, bool shallow) {
  Listing listing;
  WIN32_FIND_DATAA entry;
  HANDLE find = held ? FindFirstFileA(prefix + "*.*", &entry) : INVALID_HANDLE_VALUE;
  if (find == INVALID_HANDLE_VALUE) {
    listing.problems.push_back(entered && !held
                                   ? "it is a link, or was replaced since it was listed: not entered"
                                   : "cannot list it");
    return listing;
  }
  std::vector<CString> bitmaps;
  do {
    if (IsDotOrDotDot(entry.cFileName)) continue;
    const CString path = prefix + entry.cFileName;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;  // gone since the listing
      listing.problems.push_back(CString("cannot get the attributes of ") + entry.cFileName);
      continue;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      DirectoryIdentity id;
      if (!shallow && GetDirectoryIdentity(path, &id)) listing.folders.push_back({path, id});
    } else if (HasBmpSuffix(path)) {
      bitmaps.push_back(entry.cFileName);
    }
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  listing.frames = FramesAmong(bitmaps);
  return listing;
}
