// Directory listings. The names that match are handed out in byte order, a
// bounded batch at a time: each batch reads the directory afresh and keeps
// the smallest names above the last one handed out, as many as its budget
// holds, so that a folder of a million entries costs no more memory than
// one of a few thousand. A folder whose names fit in one batch is read once.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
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

// The names of one batch and their index: 2 MiB lists some 120,000 names
// of frames at a time, and a folder of 100,000 frames and their outputs in
// three batches. Each batch more reads the whole folder again: at 1 MiB,
// that cost 5 % of the run there.
constexpr size_t kBatchBytes = size_t{2} << 20;

struct Listing {
  // Where each batch is read: the held directory, or a path from here.
  const CHeldDirectory* held = nullptr;
  std::string directory;
  std::string last;  // the pattern's last component
  NameList names;    // this batch, in byte order
  size_t next = 0;
  bool begun = false;  // a name was handed out: the next lie above after
  std::string after;
  bool more = false;  // names above this batch were left for the next
};

void Fill(WIN32_FIND_DATAA* data, const char* name) {
  // NAME_MAX (255) always fits; the copy is bounded all the same.
  size_t n = std::min(std::strlen(name), sizeof data->cFileName - 1);
  std::memcpy(data->cFileName, name, n);
  data->cFileName[n] = '\0';
}

// Adds every listed name that matches and lies above the last one handed
// out, as many of the smallest as the budget holds. False, errno set, when a
// read fails: a listing cut short is no listing.
bool Collect(DIR* dir, Listing* listing) {
  NameList& names = listing->names;
  const size_t budget = ListingBatchBytes(kBatchBytes);
  // Once a batch is full, its largest names go, and no name from the
  // smallest of them up is taken in this batch: it keeps the smallest names
  // that fit, whatever order the directory gives them in.
  std::string ceiling;
  bool capped = false;
  for (;;) {
    if (FaultInjected(PlatformOp::kListRead)) return false;
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    // A name holding a backslash cannot be named by any path of the program.
    if (std::strchr(name, '\\') != nullptr || !NameMatches(name, listing->last.c_str())) continue;
    if (listing->begun && std::strcmp(name, listing->after.c_str()) <= 0) continue;
    if (capped && std::strcmp(name, ceiling.c_str()) >= 0) continue;
    names.Push(name, std::strlen(name));
    while (names.bytes() > budget && names.size() > 1) {
      names.PopLargest(&ceiling);
      capped = true;
    }
  }
  if (errno != 0) return false;
  listing->more = capped;
  names.SortHeap();
  return true;
}

// Reads the held directory itself, never what its name leads to by now.
// Each batch opens the directory afresh, as opendir does: a rewound
// descriptor lists nothing new on some shares (SMB).
bool CollectHeld(HeldEntry& held, Listing* listing) {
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
  const bool read = Collect(dir, listing);
  const int saved = errno;
  closedir(dir);
  errno = saved;
  return read;
}

// The next batch, in place of the last; false with errno set.
bool ReadBatch(Listing* listing) {
  listing->names.Clear();
  listing->next = 0;
  listing->more = false;
  if (listing->held != nullptr) {
    // Held again, as the same directory, by the time its walk asks for more.
    const std::shared_ptr<HeldEntry> entry = HeldOf(*listing->held);
    if (entry == nullptr) {
      errno = EBADF;
      return false;
    }
    return CollectHeld(*entry, listing);
  }
  DIR* dir = opendir(listing->directory.c_str());
  if (dir == nullptr) return false;
  const bool read = Collect(dir, listing);
  const int saved = errno;
  closedir(dir);
  errno = saved;
  return read;
}

// 1 with the next name, 0 when there is none, -1 with errno set when a batch
// could not be read.
int NextName(Listing* listing, WIN32_FIND_DATAA* data) {
  for (;;) {
    while (listing->next < listing->names.size()) {
      const char* name = listing->names[listing->next++];
      // A name a directory changing under the read gave twice goes once.
      if (listing->begun && std::strcmp(name, listing->after.c_str()) <= 0) continue;
      listing->after = name;
      listing->begun = true;
      Fill(data, name);
      return 1;
    }
    if (!listing->more) return 0;
    if (!ReadBatch(listing)) return -1;
  }
}

// Reads the first batch and hands out its first name; INVALID_HANDLE_VALUE
// with errno set when nothing matches or the directory could not be read.
HANDLE Started(std::unique_ptr<Listing> listing, WIN32_FIND_DATAA* data) {
  const int got = ReadBatch(listing.get()) ? NextName(listing.get(), data) : -1;
  if (got <= 0) {
    if (got == 0) errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  return listing.release();
}

HANDLE FindFirst(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  if (FaultInjected(PlatformOp::kFindFirst)) return INVALID_HANDLE_VALUE;
  std::string os = OsPath(pattern);
  size_t cut = os.rfind('/');
  auto listing = std::make_unique<Listing>();
  listing->directory = cut == std::string::npos ? "." : cut == 0 ? "/" : os.substr(0, cut);
  listing->last = cut == std::string::npos ? os : os.substr(cut + 1);
  if (listing->last.empty()) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  return Started(std::move(listing), data);
}

HANDLE FindIn(const CHeldDirectory& held, LPCSTR pattern, WIN32_FIND_DATAA* data) {
  if (FaultInjected(PlatformOp::kFindFirst)) return INVALID_HANDLE_VALUE;
  if (HeldOf(held) == nullptr) {
    errno = EBADF;
    return INVALID_HANDLE_VALUE;
  }
  if (*pattern == '\0') {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  auto listing = std::make_unique<Listing>();
  listing->held = &held;
  listing->last = pattern;
  return Started(std::move(listing), data);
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
  const int got = NextName(static_cast<Listing*>(find), data);
  if (got == 1) return TRUE;
  // A batch that could not be read ends the listing as a failure, never as
  // its end.
  if (got < 0) {
    SetLastErrorFromErrno();
  } else {
    SetLastError(ERROR_NO_MORE_FILES);
  }
  return FALSE;
}

size_t ListingPartEntries(size_t shipped) { return ListingPartBudget(shipped); }

BOOL FindClose(HANDLE find) {
  delete static_cast<Listing*>(find);
  return TRUE;
}
