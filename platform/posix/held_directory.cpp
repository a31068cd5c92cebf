// Held directories: each is opened once, from the directory that holds it
// and without following a link, and every later call on its entries goes
// relative to that descriptor.
#include "platform/held_directory.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "fault_point.h"
#include "os_path.h"
#include "path_at.h"

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::shared_ptr<HeldEntry>>> byKey;
  std::atomic<int> count{0};  // none held: no lookup at all
};

Registry& Held() {
  static Registry* registry = new Registry;  // outlives every static holder
  return *registry;
}

struct Holding {
  std::string key;
  std::shared_ptr<HeldEntry> entry;
};

// A walk holds one directory per level: a tree deeper than the soft limit on
// descriptors gets the hard limit, once.
bool RaiseDescriptorLimit() {
  static std::atomic<bool> raised{false};
  if (raised.exchange(true)) return false;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int OpenDirectory(const PathAt& at, int follow) {
  int fd;
  do {
    fd = openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | follow);
  } while (fd < 0 && (errno == EINTR || (errno == EMFILE && RaiseDescriptorLimit())));
  return fd;
}

#ifdef O_PATH
// Only for reaching entries: a directory that may be searched but not read.
int ReachDirectory(const PathAt& at, int follow) {
  return openat(at.dir, at.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
}
#endif

}  // namespace

HeldEntry::~HeldEntry() { close(fd); }

std::string DirectoryKey(std::string os) {
  while (os.size() > 1 && os.back() == '/') os.pop_back();
  return os.empty() ? "." : os;
}

std::shared_ptr<HeldEntry> HeldDirectoryOf(const std::string& osDirectory) {
  Registry& registry = Held();
  if (registry.count.load(std::memory_order_acquire) == 0) return nullptr;
  const std::string key = DirectoryKey(osDirectory);
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.byKey.find(key);
  return it == registry.byKey.end() || it->second.empty() ? nullptr : it->second.back();
}

PathAt EntryAt(const std::string& os) {
  PathAt at;
  const size_t cut = os.rfind('/');
  if (cut == std::string::npos || cut + 1 == os.size()) {
    // A bare name lies in the current directory; a trailing slash names no
    // entry of a directory, so it is reached by its whole name.
    if (cut == std::string::npos) at.held = HeldDirectoryOf(".");
  } else {
    at.held = HeldDirectoryOf(cut == 0 ? "/" : os.substr(0, cut));
  }
  if (at.held != nullptr) {
    at.dir = at.held->fd;
    at.name = os.substr(cut == std::string::npos ? 0 : cut + 1);
  } else {
    at.name = os;
  }
  return at;
}

BOOL CHeldDirectory::Hold(LPCSTR prefix, Reach reach, const DirectoryIdentity* expected) {
  Release();
  if (FaultInjected(PlatformOp::kHold)) return FALSE;
  const std::string key = DirectoryKey(OsPath(prefix));
  // A name the user gave is followed as the user gave it; an entry looked at
  // is reached from the directory that lists it.
  PathAt at;
  if (reach == asEntry) {
    at = EntryAt(key);
  } else {
    at.name = key;
  }
  const int noFollow = reach == asEntry ? O_NOFOLLOW : 0;
  bool readable = true;
  int fd = OpenDirectory(at, noFollow);
#ifdef O_PATH
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = ReachDirectory(at, noFollow);
  }
#endif
  if (fd < 0) return FALSE;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return FALSE;
  }
  const DirectoryIdentity identity{static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino)};
  if (expected != nullptr && !(identity == *expected)) {
    // Replaced since it was looked at: not the directory the walk saw.
    close(fd);
    errno = ENOENT;
    return FALSE;
  }
  auto* holding = new Holding{key, std::make_shared<HeldEntry>(fd, readable)};
  Registry& registry = Held();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.byKey[key].push_back(holding->entry);
  }
  registry.count.fetch_add(1, std::memory_order_release);
  m_held = holding;
  m_identity = identity;
  return TRUE;
}

void CHeldDirectory::Release() {
  if (m_held == nullptr) return;
  auto* holding = static_cast<Holding*>(m_held);
  m_held = nullptr;
  Registry& registry = Held();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.byKey.find(holding->key);
    if (it != registry.byKey.end()) {
      auto& entries = it->second;
      entries.erase(std::remove(entries.begin(), entries.end(), holding->entry), entries.end());
      if (entries.empty()) registry.byKey.erase(it);
    }
  }
  registry.count.fetch_sub(1, std::memory_order_release);
  delete holding;
}
