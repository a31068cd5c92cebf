// Directory listings: each one reads its directory once, whole, when it starts.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "fault_point.h"
#include "last_error.h"
#include "name_list.h"
#include "name_match.h"
#include "os_path.h"
#include "path_at.h"
#include "platform/held_directory.h"
#include "retried.h"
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

// Adds every listed name that matches last.
void Collect(DIR* dir, const std::string& last, Listing* listing) {
  while (const dirent* entry = readdir(dir)) {
    // A name holding a backslash cannot be named by any path of the program.
    if (std::strchr(entry->d_name, '\\') != nullptr) continue;
    if (NameMatches(entry->d_name, last.c_str())) {
      listing->names.Add(entry->d_name, std::strlen(entry->d_name));
    }
  }
}

// Lists the held directory itself, never what its name leads to by now.
// Each listing opens the directory afresh, as opendir does: a rewound
// descriptor lists nothing new on some shares (SMB).
bool CollectHeld(HeldEntry& held, const std::string& last, Listing* listing) {
  int fd = Retried(openat, held.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that may be read but not searched: through the held
  // descriptor itself, whose offset a duplicate shares.
  std::unique_lock<std::mutex> lock(held.listing, std::defer_lock);
  const bool shared = fd < 0 && errno == EACCES && held.readable;
  if (shared) {
    lock.lock();
    fd = fcntl(held.fd, F_DUPFD_CLOEXEC, 0);
  }
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return false;
  }
  if (shared) rewinddir(dir);
  Collect(dir, last, listing);
  closedir(dir);
  return true;
}

// Hands out the first name; INVALID_HANDLE_VALUE with errno set when
// nothing matches or the directory could not be read.
HANDLE Started(Listing* listing, bool listed, WIN32_FIND_DATAA* data) {
  if (!listed) {
    delete listing;
    return INVALID_HANDLE_VALUE;
  }
  if (listing->names.size() == 0) {
    delete listing;
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  listing->names.Sort();
  Fill(data, listing->names[listing->next++]);
  return listing;
}

HANDLE FindFirst(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  if (FaultInjected(PlatformOp::kFindFirst)) return INVALID_HANDLE_VALUE;
  std::string os = OsPath(pattern);
  size_t cut = os.rfind('/');
  std::string directory = cut == std::string::npos ? "." : cut == 0 ? "/" : os.substr(0, cut);
  std::string last = cut == std::string::npos ? os : os.substr(cut + 1);
  if (last.empty()) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  auto* listing = new Listing;
  DIR* dir = opendir(directory.c_str());
  const bool listed = dir != nullptr;
  if (listed) {
    Collect(dir, last, listing);
    closedir(dir);
  }
  return Started(listing, listed, data);
}

HANDLE FindIn(const CHeldDirectory& held, LPCSTR pattern, WIN32_FIND_DATAA* data) {
  if (FaultInjected(PlatformOp::kFindFirst)) return INVALID_HANDLE_VALUE;
  const std::shared_ptr<HeldEntry> entry = HeldOf(held);
  if (entry == nullptr) {
    errno = EBADF;
    return INVALID_HANDLE_VALUE;
  }
  if (*pattern == '\0') {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  auto* listing = new Listing;
  const bool listed = CollectHeld(*entry, pattern, listing);
  return Started(listing, listed, data);
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  const HANDLE find = FindFirst(pattern, data);
  if (find == INVALID_HANDLE_VALUE) SetLastErrorFromErrno();
  return find;
}

HANDLE CHeldDirectory::FindFirst(LPCSTR pattern, WIN32_FIND_DATAA* data) const {
  const HANDLE find = FindIn(*this, pattern, data);
  if (find == INVALID_HANDLE_VALUE) SetLastErrorFromErrno();
  return find;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  if (FaultInjected(PlatformOp::kFindNext)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  auto* listing = static_cast<Listing*>(find);
  if (listing->next == listing->names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  Fill(data, listing->names[listing->next++]);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  delete static_cast<Listing*>(find);
  return TRUE;
}
