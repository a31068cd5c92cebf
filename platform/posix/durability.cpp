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
#include "kept_outputs.h"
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
constexpr unsigned kFlushers = kFlushWorkers;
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

// The descriptors that flushes begun at close and outputs kept for their
// pass hold at once: the same budget for both.
class DescriptorBudget {
 public:
  static DescriptorBudget& Get() {
    static DescriptorBudget* const budget = new DescriptorBudget;
    return *budget;
  }
  bool TryTake(unsigned n) {
    unsigned held = m_held.load();
    while (held + n <= m_budget) {
      if (m_held.compare_exchange_weak(held, held + n)) return true;
    }
    return false;
  }
  void Give(unsigned n) {
    if (n == 0) return;
    m_held.fetch_sub(n);
    if (m_sleepers.load() != 0) WakeAll(m_held);
  }
  // Until the count moves from held.
  void SleepWhileHeld(unsigned held) {
    m_sleepers.fetch_add(1);
    SleepWhile(m_held, held);
    m_sleepers.fetch_sub(1);
  }
  unsigned Held() const { return m_held.load(); }

 private:
  DescriptorBudget() : m_budget(FlushDescriptorBudget()) {}
  const unsigned long m_budget;
  std::atomic<unsigned> m_held{0};
  std::atomic<unsigned> m_sleepers{0};  // writers waiting for one of them
};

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

  // A turn among the flushes begun since the last pass, for one begun
  // through a kept descriptor; false past as many as the pass flushes one by
  // one.
  bool TakeTurn() {
    if (m_sincePass.load(std::memory_order_relaxed) >= kMostOneByOne) return false;
    m_sincePass.fetch_add(1, std::memory_order_relaxed);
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

  SoonFlushes() = default;

  // One of the budget's descriptors, once one is free. The wait is never on
  // work queued behind the caller: a flush no worker has taken up yet is
  // done here, and outputs kept for their pass are renamed now; only a
  // flush that a worker is doing is waited for.
  void TakeDescriptor() {
    DescriptorBudget& budget = DescriptorBudget::Get();
    for (;;) {
      const unsigned held = budget.Held();
      if (budget.TryTake(1)) return;
      if (!ServeAnyQueued() && !SettleOldestKept()) budget.SleepWhileHeld(held);
    }
  }
  void GiveDescriptor() { DescriptorBudget::Get().Give(1); }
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

// Once the flush begun at the kept output's close has ended: 0 when it
// stored the file as it stands, -1 when it failed (a lost write is
// reported once, to the flush that met it), 1 when the file changed since.
int EndedFlush(const KeptDescriptor& kept) {
  struct stat before, now;
  if (!kept.flush->End(&before)) return -1;
  if (Retried(fstat, kept.fd, &now) != 0) return 1;
  const Version a = VersionOf(before), b = VersionOf(now);
  return !(a < b) && !(b < a) ? 0 : 1;
}

// Flushes each of the names, and each of the descriptors kept open for the
// pass, many at once; (*keptStored)[i] tells whether kept[i] is on the disk.
// kNotEach when a name would not open, or, unless onSmb (where nothing else
// flushes them), when there are so many that the caller's flush of the file
// system waits less.
Flushed FlushEach(int dir, const std::vector<CString>& names, const std::vector<KeptDescriptor>& all,
                  bool onSmb, std::vector<char>* keptStored) {
  if (names.size() + all.size() > kMostOneByOne && !onSmb) return Flushed::kNotEach;
  // Those whose flush began at their close are only waited for here: a
  // worker that waited on another's flush would flush nothing meanwhile.
  // What they did not cover is flushed with the rest.
  std::vector<char> allStored(all.size(), 0);
  std::vector<KeptDescriptor> kept;
  std::vector<size_t> keptAt;
  bool failedBefore = false;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].flush == nullptr) {
      kept.push_back(all[i]);
      keptAt.push_back(i);
      continue;
    }
    const int ended = EndedFlush(all[i]);
    allStored[i] = ended == 0;
    if (ended < 0) failedBefore = true;
    if (ended > 0) {
      kept.push_back({all[i].fd, nullptr});
      keptAt.push_back(i);
    }
  }
  const size_t count = names.size() + kept.size();
  // Shared with the workers, which may take their turn only after this call
  // has flushed everything itself and returned.
  struct Shared {
    Shared(int d, const std::vector<CString>& n, const std::vector<KeptDescriptor>& k, bool w)
        : dir(d), names(n), kept(k), writable(w), stored(n.size()), keptStored(k.size()) {}
    const int dir;
    const std::vector<CString> names;
    const std::vector<KeptDescriptor> kept;
    const bool writable;
    std::vector<std::optional<Version>> stored;
    std::vector<char> keptStored;
    std::atomic<size_t> next{0};
    std::atomic<unsigned> done{0};
    std::atomic<bool> unopened{false}, failed{false};
    // Flushes until nothing is left; the caller's descriptors are good
    // until everything is done.
    void Flush() {
      const size_t count = names.size() + kept.size();
      for (size_t i; (i = next.fetch_add(1)) < count;) {
        if (i < names.size()) {
          const int result = FlushOne(dir, names[i], writable, &stored[i]);
          if (result > 0) unopened = true;
          if (result < 0) failed = true;
        } else {
          const size_t j = i - names.size();
          keptStored[j] = Retried(fdatasync, kept[j].fd) == 0;
          if (!keptStored[j]) failed = true;
        }
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) WakeAll(done);
      }
    }
  };
  const auto shared = std::make_shared<Shared>(dir, names, kept, onSmb);
  WorkerPool& pool = WorkerPool::Shared();
  pool.Reserve(kFlushers);
  const size_t helpers = std::min<size_t>(kFlushers, count) - (count == 0 ? 0 : 1);
  for (size_t i = 0; i < helpers; ++i) {
    WorkerPool::Task task = [shared] { shared->Flush(); };
    if (!pool.Post(task)) break;
  }
  shared->Flush();
  // Everything is taken; wait for what a worker is still flushing.
  for (unsigned done; (done = shared->done.load(std::memory_order_acquire)) < count;) {
    SleepWhile(shared->done, done);
  }
  for (const std::optional<Version>& version : shared->stored) {
    if (version) thisPass.stored.insert(*version);
  }
  for (size_t j = 0; j < kept.size(); ++j) allStored[keptAt[j]] = shared->keptStored[j];
  if (keptStored != nullptr) *keptStored = allStored;
  return shared->failed || failedBefore ? Flushed::kFailed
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

bool TakeFlushDescriptors(unsigned n) {
#ifdef __linux__
  return DescriptorBudget::Get().TryTake(n);
#else
  (void)n;
  return false;
#endif
}

void GiveFlushDescriptors(unsigned n) {
#ifdef __linux__
  DescriptorBudget::Get().Give(n);
#else
  (void)n;
#endif
}

void BegunFlush::Serve() {
  unsigned queued = kQueued;
  if (!m_state.compare_exchange_strong(queued, kTaken, std::memory_order_acquire)) return;
  // Seen before the flush: a change after it makes the pass flush again.
  const bool known = Retried(fstat, m_fd, &m_seen) == 0;
  m_stored = known && Retried(fdatasync, m_fd) == 0 && !m_fails;
  m_state.store(kDone, std::memory_order_release);
  WakeAll(m_state);
}

bool BegunFlush::End(struct stat* st) {
  Serve();
  for (unsigned state; (state = m_state.load(std::memory_order_acquire)) != kDone;) SleepWhile(m_state, state);
  if (m_stored) *st = m_seen;
  return m_stored;
}

bool TakeFlushTurn() {
#ifdef __linux__
  return SoonFlushes::Get().TakeTurn();
#else
  return false;
#endif
}

void PostFlush(const std::shared_ptr<BegunFlush>& flush) {
  WorkerPool::Task task = [flush] { flush->Serve(); };
  // No worker to be had: the flush is done here, as the pass would do it.
  if (!WorkerPool::Shared().Post(task)) flush->Serve();
}

void FlushDescriptors(const std::vector<KeptDescriptor>& kept, std::vector<char>* stored) {
  stored->assign(kept.size(), 0);
#ifdef __linux__
  // One batch at most as large as the pass's, each descriptor its own.
  for (size_t at = 0; at < kept.size(); at += kMostOneByOne) {
    const auto from = kept.begin() + static_cast<std::ptrdiff_t>(at);
    const std::vector<KeptDescriptor> some(from, from + static_cast<std::ptrdiff_t>(
                                                             std::min(kept.size() - at, kMostOneByOne)));
    std::vector<char> done;
    FlushEach(-1, {}, some, false, &done);
    std::copy(done.begin(), done.end(), stored->begin() + static_cast<std::ptrdiff_t>(at));
  }
#else
  for (size_t i = 0; i < kept.size(); ++i) (*stored)[i] = fsync(kept[i].fd) == 0;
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
    // The outputs this process keeps open are flushed through their own
    // descriptors, never opened again; the rest by name.
    std::vector<std::string> keptNames(names.begin(), names.end());
    const std::vector<KeptDescriptor> kept = ClaimKept(held, &keptNames);
    std::vector<CString> others;
    if (kept.empty()) {
      others = names;
    } else {
      const std::set<std::string> claimed(keptNames.begin(), keptNames.end());
      for (const CString& name : names) {
        if (claimed.count(std::string(name)) == 0) others.push_back(name);
      }
    }
    const long type = FileSystemType(held);
    const bool smb = OnSmb(type);
    const Flushed each = FlushesOneByOne(type) ? FlushEach(fd, others, kept, smb, nullptr) : Flushed::kNotEach;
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

BOOL LetGoOfKeptOutputs(const CHeldDirectory& directory, std::vector<CString>* unrenamed) {
  const std::shared_ptr<HeldEntry> held = HeldOf(directory);
  if (held == nullptr) return FALSE;
  std::vector<std::string> names;
  const bool renamed = LetGoKept(*held, &names);
  for (const std::string& name : names) unrenamed->emplace_back(name.c_str());
  return renamed;
}

void WaitForEarlyRenames(const CHeldDirectory& directory) {
  const std::shared_ptr<HeldEntry> held = HeldOf(directory);
  if (held != nullptr) ClaimAllKept(*held);
  WaitForKeptRenames();
}
