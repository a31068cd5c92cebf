// Before the renames, the outputs the pass names are flushed: each on its
// own where that is known to suffice, that flush begun as the output was
// closed, else the whole file system (syncfs). On SMB each on its own,
// always, and by the pass alone: there syncfs sends nothing. After them,
// fsync of the directory.
#include "platform/durability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fault_point.h"
#include "flush_soon.h"
#include "path_at.h"
#include "platform/held_directory.h"
#include "platform/processors.h"
#include "platform/worker_pool.h"
#include "retried.h"

namespace {

// flush(fd, held): fd is the held directory, or a descriptor of it that
// may be flushed.
template <typename Flush>
BOOL WithDirectory(PlatformOp op, const CHeldDirectory& directory, Flush flush) {
  if (FaultInjected(op)) return FALSE;
  if (HookFires(PlatformHook::kUnflushed)) return TRUE;
  // The held directory is the one flushed, never what its name leads to now.
  const std::shared_ptr<HeldEntry> held = HeldOf(directory);
  if (held == nullptr) {
    errno = EBADF;
    return FALSE;
  }
  const bool own = !held->readable;
  const int fd = own ? Retried(openat, held->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : held->fd;
  if (fd < 0) return FALSE;
  const bool done = flush(fd, *held);
  if (own) close(fd);
  return done;
}

#ifdef __linux__


// Beyond this many outputs in one directory one syncfs waits less than their
// flushes, each of which asks the disk to empty its cache.
constexpr size_t kMostOneByOne = kMostFlushedOneByOne;
// Flushes issued together are served together: the journal commits once for
// all of them, and the disk empties its cache once. Their workers wait on
// the disk, not on a CPU, so the pool keeps this many however few CPUs the
// process may use: with 2, a tree beside another writer took 2.11x the floor
// against 1.44x with 16.
constexpr unsigned kFlushers = 16;
// Flushes begun at close hold a descriptor each until they end: never more
// than this many at once, however many outputs a folder has, nor more than
// an eighth of the limit, so that the walk's own files always find one. A
// few for each worker keep every one of them busy.
constexpr unsigned long kMostHeld = 4 * kFlushers;

// A file as one flush found it: the pass need not flush it again while it
// is unchanged since.
struct Version {
  dev_t dev;
  ino_t ino;
  off_t size;
  long ctimeSec, ctimeNsec;
  bool operator<(const Version& o) const {
    return std::tie(dev, ino, size, ctimeSec, ctimeNsec) <
           std::tie(o.dev, o.ino, o.size, o.ctimeSec, o.ctimeNsec);
  }
};

Version VersionOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<long>(st.st_ctim.tv_sec),
          static_cast<long>(st.st_ctim.tv_nsec)};
}

// What this thread's last pass flushed: when that flush began, and the files
// it found stored or stored itself, as they were then. A pass runs on one
// thread from its flush to its last rename.
struct PassFlush {
  bool begun = false;
  // Whether every file changed before since is stored: false where some
  // output could not be flushed and nothing covered it (SMB).
  bool everyOneBefore = false;
  struct timespec since {};
  std::set<Version> stored;
};
thread_local PassFlush thisPass;

// The flushes begun at close, run by the process's worker pool. It lives as
// long as the process, so it is never destroyed.
class SoonFlushes {
 public:
  static SoonFlushes& Get() {
    static SoonFlushes* const flushes = [] {
      // Every flush begun ends before the process does: none is left with
      // a descriptor open, whether or not a pass came to wait for it.
      std::atexit([] { Get().Wait(); });
      WorkerPool::Shared().Reserve(kFlushers);
      return new SoonFlushes;
    }();
    return *flushes;
  }

  // False when the file is left to the pass: past as many outputs since
  // the last pass as the pass flushes one by one, where it flushes the file
  // system instead, or with no slot or worker to be had. At the budget it
  // first waits for a flush to end. Takes no lock.
  bool Add(int fd) {
    if (m_sincePass.load(std::memory_order_relaxed) >= kMostOneByOne) return false;
    TakeDescriptor();
    const size_t at = m_nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
    Slot& slot = m_slots[at];
    int free = kFree;
    if (!slot.state.compare_exchange_strong(free, kFilling, std::memory_order_acquire)) {
      GiveDescriptor();
      return false;
    }
    // Decided here: the fault schedule is the walk's, never a worker's.
    slot.fails = FaultInjected(PlatformOp::kFlushSoon);
    slot.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (slot.fd < 0) {
      slot.state.store(kFree, std::memory_order_release);
      GiveDescriptor();
      return false;
    }
    m_underWay.Begun();
    m_sincePass.fetch_add(1, std::memory_order_relaxed);
    slot.state.store(kQueued, std::memory_order_release);
    WorkerPool::Task task = [this, at] { Serve(m_slots[at]); };
    // No worker to be had: the flush is done here, as the pass would do it.
    if (!WorkerPool::Shared().Post(task)) Serve(slot);
    return true;
  }

  // Until every flush begun so far has ended; with again, a pass's count
  // starts anew, as the next pass may flush its outputs one by one. What no
  // worker has taken up yet is flushed here, so that a caller that is
  // itself a worker never waits on work queued behind it.
  void Wait(bool again = true) {
    for (Slot& slot : m_slots) Serve(slot);
    m_underWay.Wait();
    if (again) m_sincePass.store(0, std::memory_order_relaxed);
  }

  // After a flush of the whole file system, nothing needs remembering but
  // the failures.
  void ForgetStored() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stored.clear();
  }

  enum class Found { kNot, kStored, kFailed };
  // What a flush begun at close found of the file as it stands now; each
  // answer is given once.
  Found Take(const struct stat& now) {
    std::lock_guard<std::mutex> hold(m_mutex);
    const Version v = VersionOf(now);
    if (m_failed.erase({v.dev, v.ino}) != 0) return Found::kFailed;
    return m_stored.erase(v) != 0 ? Found::kStored : Found::kNot;
  }

 private:
  enum { kFree, kFilling, kQueued, kTaken };
  struct Slot {
    std::atomic<int> state{kFree};
    int fd = -1;
    bool fails = false;
  };
  // As many as the pass flushes one by one, and room for the flushes of
  // other folders' passes under way at once.
  static constexpr size_t kSlots = 2 * kMostOneByOne;

  SoonFlushes() : m_budget(FlushDescriptorBudget()) {}

  // One of the budget's descriptors, once one is free. The wait is never on
  // work queued behind the caller: a flush no worker has taken up yet is
  // done here, and only one that a worker is doing is waited for.
  void TakeDescriptor() {
    unsigned held = m_held.load();
    for (;;) {
      if (held < m_budget) {
        if (m_held.compare_exchange_weak(held, held + 1)) return;
        continue;
      }
      if (!ServeAnyQueued()) {
        m_sleepers.fetch_add(1);
        SleepWhile(m_held, held);
        m_sleepers.fetch_sub(1);
      }
      held = m_held.load();
    }
  }
  void GiveDescriptor() {
    m_held.fetch_sub(1);
    if (m_sleepers.load() != 0) WakeAll(m_held);
  }
  bool ServeAnyQueued() {
    for (Slot& slot : m_slots) {
      if (slot.state.load(std::memory_order_relaxed) == kQueued && Serve(slot)) return true;
    }
    return false;
  }

  // Flushes the slot's file if it is queued still: whichever of its worker
  // and a Wait comes first takes it up. False when another took it.
  bool Serve(Slot& slot) {
    int queued = kQueued;
    if (!slot.state.compare_exchange_strong(queued, kTaken, std::memory_order_acquire)) return false;
    const int fd = slot.fd;
    const bool fails = slot.fails;
    slot.state.store(kFree, std::memory_order_release);
    // Seen before the flush: a change after it makes the pass flush again.
    struct stat st;
    const bool known = Retried(fstat, fd, &st) == 0;
    const bool stored = Retried(fdatasync, fd) == 0 && !fails;
    close(fd);
    GiveDescriptor();
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      // A failed flush is remembered: a later one through another
      // descriptor may not be told of the same lost write.
      if (known && stored) m_stored.insert(VersionOf(st));
      if (known && !stored) m_failed.insert({st.st_dev, st.st_ino});
    }
    m_underWay.Ended();
    return true;
  }

  Slot m_slots[kSlots];
  const unsigned long m_budget;
  std::atomic<unsigned> m_held{0};      // descriptors the flushes hold
  std::atomic<unsigned> m_sleepers{0};  // writers waiting for one of them
  std::atomic<size_t> m_nextSlot{0};
  std::atomic<size_t> m_sincePass{0};
  TaskCount m_underWay;
  std::mutex m_mutex;  // over the two sets, which only workers and passes touch
  std::set<Version> m_stored;
  std::set<std::pair<dev_t, ino_t>> m_failed;
};

// 0 once the regular file at name is on the disk, *stored set to it as it
// was before its flush, or when it is gone or no regular file (nothing of
// this pass); 1 when it could not be opened; -1 when its flush failed.
// writable: opened for writing, since on SMB a flush through a descriptor
// open for reading only reaches the server only while another descriptor
// open for writing happens to be left.
int FlushOne(int dir, const char* name, bool writable, std::optional<Version>* stored) {
  struct stat seen;
  if (Retried(fstatat, dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : 1;
  if (!S_ISREG(seen.st_mode)) return 0;
  switch (SoonFlushes::Get().Take(seen)) {
    case SoonFlushes::Found::kStored: *stored = VersionOf(seen); return 0;
    case SoonFlushes::Found::kFailed: return -1;
    case SoonFlushes::Found::kNot: break;
  }
  const int fd = Retried(openat, dir, name,
                         (writable ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 0 : 1;
  struct stat opened;
  int result = 0;
  if (Retried(fstat, fd, &opened) != 0) {
    result = 1;
  } else if (S_ISREG(opened.st_mode)) {
    if (Retried(fdatasync, fd) != 0) {
      result = -1;
    } else {
      *stored = VersionOf(opened);
    }
  }
  close(fd);
  return result;
}

enum class Flushed { kEach, kNotEach, kFailed };

// Flushes each of the names, many at once. kNotEach when one would not
// open, or, unless onSmb (where nothing else flushes them), when there are
// so many that the caller's flush of the file system waits less.
Flushed FlushEach(int dir, const std::vector<CString>& names, bool onSmb) {
  if (names.size() > kMostOneByOne && !onSmb) return Flushed::kNotEach;
  // Shared with the workers, which may take their turn only after this call
  // has flushed everything itself and returned.
  struct Shared {
    Shared(int d, const std::vector<CString>& n, bool w) : dir(d), names(n), writable(w), stored(n.size()) {}
    const int dir;
    const std::vector<CString> names;
    const bool writable;
    std::vector<std::optional<Version>> stored;
    std::atomic<size_t> next{0};
    std::atomic<unsigned> done{0};
    std::atomic<bool> unopened{false}, failed{false};
    // Flushes names until none is left; the caller's descriptor is good
    // until every name is done.
    void Flush() {
      for (size_t i; (i = next.fetch_add(1)) < names.size();) {
        const int result = FlushOne(dir, names[i], writable, &stored[i]);
        if (result > 0) unopened = true;
        if (result < 0) failed = true;
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == names.size()) WakeAll(done);
      }
    }
  };
  const auto shared = std::make_shared<Shared>(dir, names, onSmb);
  WorkerPool& pool = WorkerPool::Shared();
  pool.Reserve(kFlushers);
  const size_t helpers = std::min<size_t>(kFlushers, names.size()) - (names.empty() ? 0 : 1);
  for (size_t i = 0; i < helpers; ++i) {
    WorkerPool::Task task = [shared] { shared->Flush(); };
    if (!pool.Post(task)) break;
  }
  shared->Flush();
  // Every name is taken; wait for those a worker is still flushing.
  for (unsigned done; (done = shared->done.load(std::memory_order_acquire)) < names.size();) {
    SleepWhile(shared->done, done);
  }
  for (const std::optional<Version>& version : shared->stored) {
    if (version) thisPass.stored.insert(*version);
  }
  return shared->failed    ? Flushed::kFailed
         : shared->unopened ? Flushed::kNotEach
                           : Flushed::kEach;
}

#endif

}  // namespace

unsigned long FlushDescriptorBudget() {
#ifdef __linux__
  const unsigned long limit = OpenFileLimit();
  return limit == 0 ? kMostHeld : std::clamp(limit / 8, 1ul, kMostHeld);
#else
  return 0;
#endif
}

// The file systems where the power-cut lab's log of a disk's writes shows
// that flushing each output (fdatasync) puts it on the disk: ext4, xfs and
// btrfs. There syncfs would also wait for every other program's writes.
// And SMB, where nothing else does: syncfs and a directory's fsync send
// nothing to the server, a file's fsync sends it a FLUSH.
bool FlushesOneByOne(long type) {
  constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E;
  return type == kExt4 || type == kXfs || type == kBtrfs || OnSmb(type);
}

bool OnSmb(long type) {
  // statfs's f_type is a word: compare its low 32 bits.
  constexpr uint32_t kCifs = 0xFF534D42, kSmb2 = 0xFE534D42;
  const auto low = static_cast<uint32_t>(static_cast<unsigned long>(type));
  return low == kCifs || low == kSmb2;
}

bool StoredByThePass(const struct stat& st) {
#ifdef __linux__
  // File times come from the same coarse clock: one changed before the flush
  // began has a time before the one read then.
  const struct timespec& since = thisPass.since;
  const bool before = st.st_ctim.tv_sec < since.tv_sec ||
                      (st.st_ctim.tv_sec == since.tv_sec && st.st_ctim.tv_nsec < since.tv_nsec);
  return thisPass.begun && ((before && thisPass.everyOneBefore) || thisPass.stored.count(VersionOf(st)) != 0);
#else
  (void)st;
  return true;
#endif
}

bool FlushSoon(int fd) {
#ifdef __linux__
  return SoonFlushes::Get().Add(fd);
#else
  (void)fd;
  return false;
#endif
}

BOOL FlushOutputs(const CHeldDirectory& directory, const std::vector<CString>& names, bool* everything,
                  bool more) {
  if (everything != nullptr) *everything = false;
#ifdef __linux__
  return WithDirectory(PlatformOp::kFlushOutputs, directory, [&names, everything, more](int fd, HeldEntry& held) {
    thisPass.begun = true;
    thisPass.everyOneBefore = false;
    clock_gettime(CLOCK_REALTIME_COARSE, &thisPass.since);
    thisPass.stored.clear();
    SoonFlushes& soon = SoonFlushes::Get();
    soon.Wait(!more);
    const long type = FileSystemType(held);
    const bool smb = OnSmb(type);
    const Flushed each = FlushesOneByOne(type) ? FlushEach(fd, names, smb) : Flushed::kNotEach;
    if (each == Flushed::kFailed) return false;
    // On SMB one that would not open for writing is left to the rename's
    // lock, which flushes it or refuses it.
    if (each == Flushed::kEach || smb) {
      thisPass.everyOneBefore = each == Flushed::kEach;
      return true;
    }
    if (Retried(syncfs, fd) != 0) return false;
    thisPass.everyOneBefore = true;
    soon.ForgetStored();
    if (everything != nullptr) *everything = true;
    return true;
  });
#else
  (void)names;
  (void)more;
  // Without syncfs, sync() flushes every file system: more, never less.
  return WithDirectory(PlatformOp::kFlushOutputs, directory, [everything](int, HeldEntry&) {
    sync();
    if (everything != nullptr) *everything = true;
    return true;
  });
#endif
}

BOOL FlushRenames(const CHeldDirectory& directory) {
  return WithDirectory(PlatformOp::kFlushRenames, directory, [](int fd, HeldEntry&) {
    return Retried(fsync, fd) == 0;
  });
}
