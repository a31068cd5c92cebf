// Before the renames, the directory's pending outputs are flushed: each on its
// own where that is known to suffice, else the whole file system (syncfs).
// After them, fsync of the directory.
#include "platform/durability.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fault_point.h"
#include "os_path.h"
#include "path_at.h"

namespace {

// flush(fd, held): fd is the directory, held what holds it (may be null).
template <typename Flush>
BOOL WithDirectory(PlatformOp op, LPCSTR prefix, Flush flush) {
  if (FaultInjected(op)) return FALSE;
  if (HookFires(PlatformHook::kUnflushed)) return TRUE;
  const std::string os = OsPath(prefix);
  // The held directory is the one flushed, never what its name leads to now.
  const std::shared_ptr<HeldEntry> held = HeldDirectoryOf(os);
  const bool own = held == nullptr || !held->readable;
  const int fd = held == nullptr ? open(DirectoryKey(os).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : own           ? openat(held->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                 : held->fd;
  if (fd < 0) return FALSE;
  const bool done = flush(fd, held.get());
  if (own) close(fd);
  return done;
}

template <typename Call>
int Continued(Call call) {
  int done;
  do {
    done = call();
  } while (done != 0 && errno == EINTR);
  return done;
}

#ifdef __linux__

// The file systems where the power-cut lab's log of a disk's writes shows
// that flushing each output (fdatasync) puts it on the disk: ext4, xfs and
// btrfs. There syncfs would also wait for every other program's writes.
bool FlushedOneByOne(int dir, HeldEntry* held) {
  constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E;
  long type = 0;
  struct statfs where;
  if (held != nullptr) {
    type = FileSystemType(*held);
  } else if (fstatfs(dir, &where) == 0) {
    type = static_cast<long>(where.f_type);
  }
  return type == kExt4 || type == kXfs || type == kBtrfs;
}

// Beyond this many outputs in one directory one syncfs waits less than their
// flushes, each of which asks the disk to empty its cache.
constexpr size_t kMostOneByOne = 1024;
// Flushes issued together are served together: the journal commits once for
// all of them, and the disk empties its cache once.
constexpr size_t kFlushers = 16;

bool IsPendingName(const char* name) {
  const size_t length = std::char_traits<char>::length(name);
  return length > 5 && strcasecmp(name + length - 5, ".bmp2") == 0;
}

// The directory's pending outputs, as names; false when there are too many
// or the directory cannot be read.
bool PendingNames(int dir, std::vector<std::string>* names) {
  const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* stream = fdopendir(listing);
  if (stream == nullptr) {
    close(listing);
    return false;
  }
  errno = 0;
  while (const dirent* entry = readdir(stream)) {
    if (IsPendingName(entry->d_name)) names->emplace_back(entry->d_name);
    if (names->size() > kMostOneByOne) break;
  }
  const bool read = errno == 0 && names->size() <= kMostOneByOne;
  closedir(stream);
  return read;
}

// 0 once the regular file at name is on the disk, or when it is gone or no
// regular file (nothing of this pass); 1 when it could not be opened; -1
// when its flush failed.
int FlushOne(int dir, const std::string& name) {
  struct stat seen;
  if (fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : 1;
  if (!S_ISREG(seen.st_mode)) return 0;
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 0 : 1;
  struct stat opened;
  int result = 0;
  if (fstat(fd, &opened) != 0) {
    result = 1;
  } else if (S_ISREG(opened.st_mode) && Continued([fd] { return fdatasync(fd); }) != 0) {
    result = -1;
  }
  close(fd);
  return result;
}

enum class Flushed { kEach, kNotEach, kFailed };

// Flushes each pending output, many at once. kNotEach when one would not
// open or the directory could not be listed: the caller then flushes the
// file system.
Flushed FlushEach(int dir) {
  std::vector<std::string> names;
  if (!PendingNames(dir, &names)) return Flushed::kNotEach;
  std::atomic<size_t> next{0};
  std::atomic<bool> unopened{false}, failed{false};
  auto flusher = [&] {
    for (size_t i; (i = next.fetch_add(1)) < names.size();) {
      const int result = FlushOne(dir, names[i]);
      if (result > 0) unopened = true;
      if (result < 0) failed = true;
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (size_t i = 1; i < std::min(kFlushers, names.size()); ++i) helpers.emplace_back(flusher);
  } catch (const std::system_error&) {
    // Fewer helpers: the flushes are only slower.
  }
  flusher();
  for (std::thread& helper : helpers) helper.join();
  return failed ? Flushed::kFailed : unopened ? Flushed::kNotEach : Flushed::kEach;
}

#endif

}  // namespace

BOOL FlushOutputs(LPCSTR directoryPrefix) {
#ifdef __linux__
  return WithDirectory(PlatformOp::kFlushOutputs, directoryPrefix, [](int fd, HeldEntry* held) {
    const Flushed each = FlushedOneByOne(fd, held) ? FlushEach(fd) : Flushed::kNotEach;
    if (each != Flushed::kNotEach) return each == Flushed::kEach;
    return Continued([fd] { return syncfs(fd); }) == 0;
  });
#else
  // Without syncfs, sync() flushes every file system: more, never less.
  return WithDirectory(PlatformOp::kFlushOutputs, directoryPrefix, [](int, HeldEntry*) {
    sync();
    return true;
  });
#endif
}

BOOL FlushRenames(LPCSTR directoryPrefix) {
  return WithDirectory(PlatformOp::kFlushRenames, directoryPrefix, [](int fd, HeldEntry*) {
    return Continued([fd] { return fsync(fd); }) == 0;
  });
}
