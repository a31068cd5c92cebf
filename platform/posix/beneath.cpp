// Resolution inside a tree: openat2 with RESOLVE_BENEATH from the root's held
// descriptor, or the same rule step by step where the kernel lacks it.
#include "beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "fault_point.h"
#include "retried.h"

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

// One step below the directory at fd, never through a link there.
int Step(int fd, const std::string& name) {
#ifdef O_PATH
  return Retried(openat, fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
  return Retried(openat, fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
#endif
}

// Pushes the components of path onto left, so that the first comes off first.
void PushComponents(const std::string& path, std::vector<std::string>* left) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  left->insert(left->end(), parts.rbegin(), parts.rend());
}

// The rule step by step: each name is reached from the descriptor of the one
// before it, a link is read and its target taken in its place, and ".." goes
// back to the descriptor it came from, so it never climbs above the root
// whatever is renamed meanwhile.
int StepByStep(int root, const std::string& path, int flags) {
  std::vector<int> way;  // below the root, deepest last
  const auto fail = [&way](int error) {
    for (int fd : way) close(fd);
    errno = error;
    return -1;
  };
  std::vector<std::string> left;
  PushComponents(path, &left);
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.back());
    left.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (way.empty()) return fail(EXDEV);
      close(way.back());
      way.pop_back();
      continue;
    }
    const int here = way.empty() ? root : way.back();
    const int fd = Step(here, name);
    if (fd < 0) return fail(errno);
    struct stat st;
    if (Retried(fstat, fd, &st) != 0) {
      const int error = errno;
      close(fd);
      return fail(error);
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = Retried(readlinkat, fd, "", target, sizeof target);
      const int error = errno;
      close(fd);
      if (n < 0) return fail(error);
      if (n == 0) return fail(ENOENT);
      if (target[0] == '/') return fail(EXDEV);
      if (++links > kMaxLinks) return fail(ELOOP);
      PushComponents(std::string(target, static_cast<size_t>(n)), &left);
      continue;
    }
    if (!left.empty() && !S_ISDIR(st.st_mode)) {
      close(fd);
      return fail(ENOTDIR);
    }
#ifdef O_PATH
    if (left.empty() && (flags & O_PATH) == 0) {
      // The last name, opened as flags ask from the directory that holds it,
      // and only while it is still what was looked at.
      close(fd);
      const int opened = Retried(openat, here, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (opened < 0) return fail(errno);
      struct stat now;
      if (Retried(fstat, opened, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        close(opened);
        return fail(EAGAIN);
      }
      for (int held : way) close(held);
      return opened;
    }
#endif
    way.push_back(fd);
  }
  if (way.empty()) {
    // The root itself.
    const int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? fail(errno) : fd;
  }
  const int last = way.back();
  way.pop_back();
  for (int fd : way) close(fd);
  return last;
}

}  // namespace

bool LinksStayInside(const PathAt& at) { return at.held != nullptr && !at.held->followsAsGiven; }

int OpenInside(const PathAt& at, int flags) {
  const std::string path = at.held->belowRoot + at.name();
  const int root = at.held->RootFd();
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  if (!FaultInjected(PlatformOp::kOpenat2) && path.size() < PATH_MAX) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH;
    for (int tries = 0; tries < 8; ++tries) {
      const long fd = Retried(syscall, SYS_openat2, root, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename raced a "..". ENOSYS, EPERM (a filter): no openat2.
      if (errno == EAGAIN) continue;
      if (errno != ENOSYS && errno != EPERM) return -1;
      break;
    }
  }
#endif
  return StepByStep(root, path, flags);
}
