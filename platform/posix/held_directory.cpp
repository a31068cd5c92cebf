// Held directories: each is opened once, from the directory that holds it
// and without following a link, and every later call on its entries goes
// relative to that descriptor, which the caller hands down with the name.
#include "platform/held_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "fault_point.h"
#include "last_error.h"
#include "os_path.h"
#include "path_at.h"
#include "retried.h"

namespace {

struct Holding {
  std::shared_ptr<HeldEntry> entry;
};

#ifdef O_PATH
constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kStep = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// A directory path without its trailing slashes, "." for the current one.
std::string DirectoryPath(std::string os) {
  while (os.size() > 1 && os.back() == '/') os.pop_back();
  return os.empty() ? "." : os;
}

// Where a directory lies: the tree whose links it follows only inside,
// and its path from that tree's root.
struct Place {
  bool followsAsGiven = false;
  std::shared_ptr<HeldEntry> root;
  std::string belowRoot;
};

// The place of the directory that below ("a/b", names ending in no '/')
// leads to from held: an entry lies in its parent's tree; one below the
// names given is a tree of its own.
Place PlaceBelow(const std::shared_ptr<HeldEntry>& held, const std::string& below) {
  Place place;
  if (!held->followsAsGiven) {
    place.root = held->root != nullptr ? held->root : held;
    place.belowRoot = held->belowRoot + below + "/";
  }
  return place;
}

// Device, inode and, where the file system keeps one, birth time, in one
// call where the kernel has it.
bool IdentityOf(int fd, DirectoryIdentity* identity) {
#ifdef STATX_BTIME
  struct statx sx;
  if (Retried(statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_BTIME, &sx) == 0) {
    identity->volume = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    identity->file = sx.stx_ino;
    identity->birth = (sx.stx_mask & STATX_BTIME) != 0
                          ? static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec + 1
                          : 0;
    return true;
  }
  if (errno != ENOSYS && errno != EINVAL) return false;
#endif
  struct stat st;
  if (Retried(fstat, fd, &st) != 0) return false;
  *identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

// Opens the directory name of dir (follow: 0 or O_NOFOLLOW), readable where
// it may be read, only searchable where not; null with errno set.
std::shared_ptr<HeldEntry> OpenHeld(int dir, const char* name, int follow, const DirectoryIdentity* expected,
                                    Place place, DirectoryIdentity* identity) {
  bool readable = true;
  int fd = Retried(openat, dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | follow);
#ifdef O_PATH
  // Only for reaching entries: a directory that may be searched but not read.
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = Retried(openat, dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
  }
#endif
  if (fd < 0) return nullptr;
  if (!IdentityOf(fd, identity)) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  if (expected != nullptr && !(*identity == *expected)) {
    // Replaced since it was looked at: not the directory the walk saw.
    close(fd);
    errno = ENOENT;
    return nullptr;
  }
  auto entry = std::make_shared<HeldEntry>(fd, readable);
  entry->followsAsGiven = place.followsAsGiven;
  entry->root = std::move(place.root);
  entry->belowRoot = std::move(place.belowRoot);
  return entry;
}

std::uint64_t NextSerial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

HeldEntry::HeldEntry(int descriptor, bool canRead)
    : fd(descriptor), serial(NextSerial()), readable(canRead) {}

HeldEntry::~HeldEntry() { close(fd); }

long FileSystemType(HeldEntry& held) {
  std::call_once(held.typeAsked, [&held] {
    struct statfs where;
    if (Retried(fstatfs, held.fd, &where) == 0) held.type = static_cast<long>(where.f_type);
  });
  return held.type;
}

std::shared_ptr<HeldEntry> HeldOf(const CHeldDirectory& dir) {
  const auto* holding = static_cast<const Holding*>(dir.Handle());
  return holding != nullptr ? holding->entry : nullptr;
}

PathAt PathFromHere(LPCSTR path) {
  PathAt at;
  at.path = OsPath(path);
  return at;
}

PathAt EntryOf(const CHeldDirectory& dir, LPCSTR name) {
  PathAt at;
  const auto* holding = static_cast<const Holding*>(dir.Handle());
  if (holding != nullptr) {
    at.held = holding->entry.get();
    at.dir = at.held->fd;
  } else {
    at.dir = -1;  // EBADF: nothing is reached through a directory let go
  }
  at.path = name;
  return at;
}

BOOL CHeldDirectory::Hold(LPCSTR prefix, Reach reach, const DirectoryIdentity* expected) {
  const BOOL held = HoldHere(prefix, reach, false, expected);
  if (!held) SetLastErrorFromErrno();
  return held;
}

BOOL CHeldDirectory::HoldHere(LPCSTR prefix, Reach reach, bool, const DirectoryIdentity* expected) {
  Release();
  const CString shown = prefix;
  if (FaultInjected(PlatformOp::kHold)) return FALSE;
  // A name the user gave is followed as the user gave it.
  Place place;
  place.followsAsGiven = reach == asGivenNames;
  DirectoryIdentity identity;
  auto entry = OpenHeld(AT_FDCWD, DirectoryPath(OsPath(prefix)).c_str(), 0, expected, std::move(place),
                        &identity);
  if (entry == nullptr) return FALSE;
  m_held = new Holding{std::move(entry)};
  m_identity = identity;
  m_prefix = shown;
  return TRUE;
}

BOOL CHeldDirectory::HoldEntry(const CHeldDirectory& parent, LPCSTR name, const DirectoryIdentity* expected,
                               char separator) {
  return HoldBelow(parent, {CString(name)}, expected, separator);
}

BOOL CHeldDirectory::HoldBelow(const CHeldDirectory& above, const std::vector<CString>& names,
                               const DirectoryIdentity* expected, char separator) {
  const std::shared_ptr<HeldEntry> from = HeldOf(above);
  const char end[] = {separator, '\0'};
  CString shown = above.Prefix();
  std::string below;
  for (const CString& name : names) {
    shown += name;
    shown += end;
    below += below.empty() ? "" : "/";
    below += name;
  }
  Release();
  errno = EBADF;
  if (from == nullptr || FaultInjected(PlatformOp::kHold)) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  // Down to the last name's parent, one name at a time.
  int dir = from->fd;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = Retried(openat, dir, static_cast<LPCSTR>(names[i]), kStep);
    if (dir != from->fd) close(dir);
    if (next < 0) {
      SetLastErrorFromErrno();
      return FALSE;
    }
    dir = next;
  }
  Place place;
  if (names.empty()) {
    place.followsAsGiven = from->followsAsGiven;
    place.root = from->root;
    place.belowRoot = from->belowRoot;
  } else {
    place = PlaceBelow(from, below);
  }
  DirectoryIdentity identity;
  auto entry = OpenHeld(dir, names.empty() ? "." : static_cast<LPCSTR>(names.back()), O_NOFOLLOW, expected,
                        std::move(place), &identity);
  if (dir != from->fd) {
    const int saved = errno;
    close(dir);
    errno = saved;
  }
  if (entry == nullptr) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  m_held = new Holding{std::move(entry)};
  m_identity = identity;
  m_prefix = shown;
  return TRUE;
}

void CHeldDirectory::Release() {
  if (m_held == nullptr) return;
  delete static_cast<Holding*>(m_held);
  m_held = nullptr;
}
