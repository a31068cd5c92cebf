// Directory listings: each one reads its directory once, whole, when it starts.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "fault_point.h"
#include "name_list.h"
#include "name_match.h"
#include "os_path.h"
#include "win32_surface.h"

namespace {

struct Listing {
  NameList names;  // in byte order
  size_t next = 0;
};

void Fill(WIN32_FIND_DATAA* data, const char* name) {
  // NAME_MAX (255) always fits; the copy is bounded all the same.
  size_t n = std::min(std::strlen(name), sizeof data->cFileName - 1);
  std::memcpy(data->cFileName, name, n);
  data->cFileName[n] = '\0';
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  if (FaultInjected(PlatformOp::kFindFirst)) return INVALID_HANDLE_VALUE;

  std::string os = OsPath(pattern);
  size_t cut = os.rfind('/');
  std::string directory = cut == std::string::npos ? "." : cut == 0 ? "/" : os.substr(0, cut);
  std::string last = cut == std::string::npos ? os : os.substr(cut + 1);
  if (last.empty()) return INVALID_HANDLE_VALUE;

  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return INVALID_HANDLE_VALUE;
  auto* listing = new Listing;
  while (const dirent* entry = readdir(dir)) {
    // A name holding a backslash cannot be named by any path of the program.
    if (std::strchr(entry->d_name, '\\') != nullptr) continue;
    if (NameMatches(entry->d_name, last.c_str())) {
      listing->names.Add(entry->d_name, std::strlen(entry->d_name));
    }
  }
  closedir(dir);

  if (listing->names.size() == 0) {
    delete listing;
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  listing->names.Sort();
  Fill(data, listing->names[listing->next++]);
  return listing;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  if (FaultInjected(PlatformOp::kFindNext)) return FALSE;
  auto* listing = static_cast<Listing*>(find);
  if (listing->next == listing->names.size()) return FALSE;
  Fill(data, listing->names[listing->next++]);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  delete static_cast<Listing*>(find);
  return TRUE;
}
