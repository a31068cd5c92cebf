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
#include "file_detail.h"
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

// The rule step by step, from the directory start (the root, or a directory
// held below it): each name is reached from the descriptor of the one
// before it, a link is read and its target taken in its place, and ".." goes
// back to the descriptor it came from, or above start to start's own parent
// as it is now, but never above the root, whatever is renamed meanwhile.
int StepByStep(int root, int start, const std::string& path, int flags) {
  std::vector<int> way;  // below base, deepest last
  int base = start;      // start, or a directory above it (then owned)
  const auto fail = [&way, &base, start](int error) {
    for (int fd : way) close(fd);
    if (base != start) close(base);
    errno = error;
    return -1;
  };
  struct stat rootSt;
  if (start != root && Retried(fstat, root, &rootSt) != 0) return fail(errno);
  std::vector<std::string> left;
  PushComponents(path, &left);
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.back());
    left.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (!way.empty()) {
        close(way.back());
        way.pop_back();
        continue;
      }
      struct stat was;
      if (base == root || Retried(fstat, base, &was) != 0 || file_detail::SameFile(was, rootSt)) return fail(EXDEV);
      // Above where the walk stands: its parent as it is now, which leads
      // outside once no parent up to "/" is the root.
#ifdef O_PATH
      const int up = Retried(openat, base, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
      const int up = Retried(openat, base, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
      if (up < 0) return fail(errno);
      struct stat above;
      if (Retried(fstat, up, &above) != 0 || file_detail::SameFile(above, was)) {
        close(up);
        return fail(EXDEV);
      }
      if (base != start) close(base);
      base = up;
      continue;
    }
    const int here = way.empty() ? base : way.back();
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
      if (base != start) close(base);
      return opened;
    }
#endif
    way.push_back(fd);
  }
  if (way.empty()) {
    // Where it began, or a directory above.
    if (base != start) return base;
    const int fd = fcntl(base, F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? fail(errno) : fd;
  }
  const int last = way.back();
  way.pop_back();
  for (int fd : way) close(fd);
  if (base != start) close(base);
  return last;
}

}  // namespace

bool LinksStayInside(const PathAt& at) { return at.held != nullptr && !at.held->followsAsGiven; }

// The link is resolved from the directory held, never by a path from the
// root: a held directory moved meanwhile, and another put at its old name,
// leave every link among its entries leading where it led. Beneath the held
// directory one call does it; a link that climbs above it goes step by step.
int OpenInside(const PathAt& at, int flags) {
  const std::string name = at.name();
  const int root = at.held->RootFd();
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  if (!FaultInjected(PlatformOp::kOpenat2) && name.size() < PATH_MAX) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH;
    for (int tries = 0; tries < 8; ++tries) {
      const long fd = Retried(syscall, SYS_openat2, at.dir, name.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename raced a "..". ENOSYS, EPERM (a filter): no openat2.
      // EXDEV: it climbs above the held directory.
      if (errno == EAGAIN) continue;
      if (errno != ENOSYS && errno != EPERM && errno != EXDEV) return -1;
      break;
    }
  }
#endif
  return StepByStep(root, at.dir, name, flags);
}
