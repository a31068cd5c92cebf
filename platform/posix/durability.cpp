// syncfs before the renames, one call for all the outputs of a directory, and
// fsync of the directory after them.
#include "platform/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fault_point.h"
#include "os_path.h"
#include "path_at.h"

namespace {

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
  int done;
  do {
    done = flush(fd);
  } while (done != 0 && errno == EINTR);
  if (own) close(fd);
  return done == 0;
}

}  // namespace

BOOL FlushOutputs(LPCSTR directoryPrefix) {
#ifdef __linux__
  return WithDirectory(PlatformOp::kFlushOutputs, directoryPrefix, [](int fd) { return syncfs(fd); });
#else
  // Without syncfs, sync() flushes every file system: more, never less.
  return WithDirectory(PlatformOp::kFlushOutputs, directoryPrefix, [](int) {
    sync();
    return 0;
  });
#endif
}

BOOL FlushRenames(LPCSTR directoryPrefix) {
  return WithDirectory(PlatformOp::kFlushRenames, directoryPrefix, [](int fd) { return fsync(fd); });
}
