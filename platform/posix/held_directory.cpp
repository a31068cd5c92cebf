// Held directories: each is opened once, from the directory that holds it
// and without following a link, and every later call on its entries goes
// relative to that descriptor.
#include "platform/held_directory.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fault_point.h"
#include "last_error.h"
#include "os_path.h"
#include "path_at.h"
#include "retried.h"

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::shared_ptr<HeldEntry>>> byKey;
  std::atomic<int> count{0};  // none held: no lookup at all
  // Changes with every hold and every release, so that a thread's last
  // answer is known to be still right.
  std::atomic<std::uint64_t> generation{0};
};

// A thread's last answer: the walk asks for the entries of one directory
// after another, each a lookup under the registry's lock otherwise.
// An answer shares the directory, so that it never names a descriptor
// another thread has closed.
struct LastAnswer {
  std::uint64_t generation = ~std::uint64_t{0};
  std::string key;
  // Never what keeps the directory open: a thread of the worker pool lives
  // as long as the process, and its last answer with it.
  std::weak_ptr<HeldEntry> held;
};
// Reached through a plain pointer: a thread_local with a destructor costs a
// call on every access, and this one is read for every entry.
thread_local LastAnswer* lastAnswer = nullptr;

struct LastAnswerOwner {
  ~LastAnswerOwner() {
    delete lastAnswer;
    lastAnswer = nullptr;
  }
};

LastAnswer& Last() {
  if (lastAnswer == nullptr) {
    static thread_local LastAnswerOwner owner;  // lets go when the thread ends
    (void)owner;
    lastAnswer = new LastAnswer;
  }
  return *lastAnswer;
}

Registry& Held() {
  static Registry* registry = new Registry;  // outlives every static holder
  return *registry;
}

struct Holding {
  std::string key;
  std::shared_ptr<HeldEntry> entry;
};

int OpenDirectory(const PathAt& at, int follow) {
  return Retried(openat, at.dir, at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | follow);
}

#ifdef O_PATH
// Only for reaching entries: a directory that may be searched but not read.
int ReachDirectory(const PathAt& at, int follow) {
  return Retried(openat, at.dir, at.name(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
}
#endif

}  // namespace

HeldEntry::~HeldEntry() { close(fd); }

std::string DirectoryKey(std::string os) {
  while (os.size() > 1 && os.back() == '/') os.pop_back();
  return os.empty() ? "." : os;
}

long FileSystemType(HeldEntry& held) {
  std::call_once(held.typeAsked, [&held] {
    struct statfs where;
    if (Retried(fstatfs, held.fd, &where) == 0) held.type = static_cast<long>(where.f_type);
  });
  return held.type;
}

std::shared_ptr<HeldEntry> HeldDirectoryOf(const std::string& osDirectory) {
  Registry& registry = Held();
  if (registry.count.load(std::memory_order_acquire) == 0) return nullptr;
  const std::string key = DirectoryKey(osDirectory);
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.byKey.find(key);
  return it == registry.byKey.end() || it->second.empty() ? nullptr : it->second.back();
}

namespace {

// Where the directory part of an entry path ends, and where its name starts;
// npos for a name that is reached by its whole path.
struct Split {
  size_t dirEnd;  // the directory part is os[0, dirEnd); 0 for "."
  size_t name;
};

Split SplitEntry(const std::string& os) {
  const size_t cut = os.rfind('/');
  if (cut == std::string::npos) return {0, 0};
  // A trailing slash names no entry of a directory.
  if (cut + 1 == os.size()) return {std::string::npos, std::string::npos};
  size_t end = cut;
  while (end > 1 && os[end - 1] == '/') --end;  // the key drops trailing slashes
  return {cut == 0 ? 1 : end, cut + 1};
}

std::string KeyOf(const std::string& os, const Split& split) {
  return split.dirEnd == 0 ? std::string(".") : os.substr(0, split.dirEnd);
}

}  // namespace

PathAt EntryAt(std::string os) {
  PathAt at;
  const Split split = SplitEntry(os);
  Registry& registry = Held();
  if (split.name == std::string::npos || registry.count.load(std::memory_order_acquire) == 0) {
    at.path = std::move(os);
    return at;
  }
  const std::uint64_t generation = registry.generation.load(std::memory_order_acquire);
  LastAnswer& last = Last();
  const char* key = split.dirEnd == 0 ? "." : os.data();
  const size_t keyLength = split.dirEnd == 0 ? 1 : split.dirEnd;
  const bool known = last.generation == generation && last.key.size() == keyLength &&
                     std::memcmp(last.key.data(), key, keyLength) == 0;
  if (known) at.held = last.held.lock();
  if (!known || at.held == nullptr) {
    last.key = KeyOf(os, split);
    at.held = HeldDirectoryOf(last.key);
    last.held = at.held;
    last.generation = generation;
  }
  at.dir = at.held != nullptr ? at.held->fd : AT_FDCWD;
  at.nameAt = at.dir == AT_FDCWD ? 0 : split.name;
  at.path = std::move(os);
  return at;
}

namespace {

// The nearest directory held above key, and the names from it down to key's
// own; null when none is.
std::shared_ptr<HeldEntry> NearestHeldAbove(const std::string& key, std::vector<std::string>* names) {
  std::string at = key;
  std::vector<std::string> up;
  while (at != "." && at != "/") {
    const size_t cut = at.rfind('/');
    up.push_back(cut == std::string::npos ? at : at.substr(cut + 1));
    at = cut == std::string::npos ? "." : DirectoryKey(at.substr(0, cut == 0 ? 1 : cut));
    if (std::shared_ptr<HeldEntry> held = HeldDirectoryOf(at)) {
      names->assign(up.rbegin(), up.rend());
      return held;
    }
  }
  return nullptr;
}

#ifdef O_PATH
constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kStep = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

}  // namespace

BOOL CHeldDirectory::Hold(LPCSTR prefix, Reach reach, const DirectoryIdentity* expected) {
  const BOOL held = HoldHere(prefix, reach, expected);
  if (!held) SetLastErrorFromErrno();
  return held;
}

BOOL CHeldDirectory::HoldHere(LPCSTR prefix, Reach reach, const DirectoryIdentity* expected) {
  Release();
  if (FaultInjected(PlatformOp::kHold)) return FALSE;
  const std::string key = DirectoryKey(OsPath(prefix));
  // A name the user gave is followed as the user gave it; an entry looked at
  // is reached from the directory that lists it.
  PathAt at;
  if (reach == asEntry) {
    at = EntryAt(key);
  } else {
    at.path = key;
  }
  // An entry whose parent is let go is reached down from the nearest
  // directory still held, one name at a time and never through a link, so
  // it is never reached by its whole path, which another process may have
  // turned through a link meanwhile.
  std::string below = reach == asEntry && at.held != nullptr ? std::string(at.name()) : std::string();
  int stepped = -1;
  if (reach == asEntry && at.held == nullptr) {
    std::vector<std::string> names;
    if (std::shared_ptr<HeldEntry> above = NearestHeldAbove(key, &names)) {
      int dir = above->fd;
      for (size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = Retried(openat, dir, names[i].c_str(), kStep);
        if (dir != above->fd) close(dir);
        if (next < 0) return FALSE;
        dir = next;
        below += names[i] + "/";
      }
      below += names.back();
      stepped = dir != above->fd ? dir : -1;
      at.dir = dir;
      at.path = names.back();
      at.nameAt = 0;
      at.held = std::move(above);
    }
  }
  // An entry lies in its parent's tree; one reached by its whole name, or
  // below the names given, is a tree of its own.
  std::shared_ptr<HeldEntry> root;
  std::string belowRoot;
  if (reach == asEntry && at.held != nullptr && !at.held->followsAsGiven) {
    root = at.held->root != nullptr ? at.held->root : at.held;
    belowRoot = at.held->belowRoot + below + "/";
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
  if (stepped >= 0) {
    const int saved = errno;
    close(stepped);
    errno = saved;
  }
  if (fd < 0) return FALSE;
  struct stat st;
  if (Retried(fstat, fd, &st) != 0) {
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
  auto entry = std::make_shared<HeldEntry>(fd, readable);
  entry->followsAsGiven = reach == asGivenNames;
  entry->root = std::move(root);
  entry->belowRoot = std::move(belowRoot);
  auto* holding = new Holding{key, std::move(entry)};
  Registry& registry = Held();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.byKey[key].push_back(holding->entry);
    registry.generation.fetch_add(1, std::memory_order_release);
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
    registry.generation.fetch_add(1, std::memory_order_release);
  }
  registry.count.fetch_sub(1, std::memory_order_release);
  // This thread's last answer is out of date now.
  if (lastAnswer != nullptr) *lastAnswer = LastAnswer();
  delete holding;
}
