// Each output stays open, and so locked, from its creation to its final
// name: its writer's close hands its descriptor to this table, and its
// folder's pass renames it through that descriptor. The table is bounded by
// the descriptors it shares with the flushes begun at close; when it is
// full, or when an output has been kept a while, the folder kept longest
// gives its kept outputs their final names at once, under the pass's rules.
#include "kept_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "fault_point.h"
#include "file_detail.h"
#include "flush_soon.h"
#include "platform/durability.h"
#include "platform/worker_pool.h"
#include "retried.h"

using namespace file_detail;

namespace {

using Clock = std::chrono::steady_clock;

// How long an output stays kept before its folder's kept outputs get their
// final names without their pass: far within what a finish that meets an
// output held waits for it.
constexpr auto kMostKept = std::chrono::seconds(2);

// Early renames under way at once, at most: each holds a quarter of the
// budget until it ends, and one more may begin as the budget fills.
constexpr unsigned kRenamers = 5;

// A pending output's header states the length of the whole file (its
// bfSize, at this offset): only such a file is renamed early. One that is
// not whole is a failed split's own, which its pass judges.
constexpr off_t kHeaderBytes = 54;
constexpr off_t kBfSize = 2;

bool Identify(HeldEntry& held) {
  std::call_once(held.idAsked, [&held] {
    struct stat st;
    if (Retried(fstat, held.fd, &st) == 0) {
      held.dev = st.st_dev;
      held.ino = st.st_ino;
      held.idKnown = true;
    }
  });
  return held.idKnown;
}

// A kept output holds its directory open, so no other directory can carry
// its device and inode meanwhile.
bool SameDirectory(HeldEntry& a, HeldEntry& b) {
  return &a == &b || (Identify(a) && Identify(b) && a.dev == b.dev && a.ino == b.ino);
}

bool NamesIt(int dir, const std::string& name, int fd, struct stat* own) {
  struct stat named;
  return Retried(fstat, fd, own) == 0 &&
         Retried(fstatat, dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(*own, named) &&
         S_ISREG(named.st_mode);
}

bool Whole(int fd, off_t length) {
  unsigned char stated[4];
  if (length < kHeaderBytes || Retried(pread, fd, stated, sizeof stated, kBfSize) != 4) return false;
  const off_t bfSize = static_cast<off_t>(stated[0] | stated[1] << 8 | stated[2] << 16 |
                                          static_cast<unsigned long>(stated[3]) << 24);
  return bfSize == length;
}

struct Entry {
  int fd = -1;
  std::string name;
  std::shared_ptr<HeldEntry> held;
  Clock::time_point since;
  std::thread::id claimedBy;  // the thread whose pass took it up, or none
  std::shared_ptr<BegunFlush> flush;  // begun at its close through fd, or none
};

// Until the flush begun through its descriptor has ended: only then may the
// descriptor go.
void EndFlush(const Entry& e) {
  struct stat seen;
  if (e.flush != nullptr) e.flush->End(&seen);
}

void Close(const Entry& e) {
  EndFlush(e);
  close(e.fd);
}

// An output kept and then lost before its pass: that pass reports it. With
// no name, a folder whose outputs got their final names early: its pass
// flushes it.
struct Lost {
  dev_t dev;
  ino_t ino;
  std::string name;
};

// When the oldest output that no pass has taken up was kept; max when none.
std::atomic<Clock::rep> oldestKept{std::numeric_limits<Clock::rep>::max()};
// Early renames under way on the process's workers, beside the walk.
std::atomic<unsigned> underWay{0};

// Runs one early rename not yet taken up by a worker, here; false when none
// is queued. Defined below.
bool RenameAQueuedOne();

// Until every early rename has ended. What no worker has taken up yet is
// done here, so that a caller that is itself a worker never waits on work
// queued behind it.
void AllRenamedEarly() {
  for (unsigned n; (n = underWay.load(std::memory_order_acquire)) != 0;) {
    if (!RenameAQueuedOne()) SleepWhile(underWay, n);
  }
}

class Table {
 public:
  static Table& Get() {
    static Table* const table = [] {
      // Closed before the process reports what it left open.
      std::atexit([] { Get().LetGoAll(); });
      return new Table;
    }();
    return *table;
  }

  std::mutex mutex;  // over everything below
  std::vector<Entry> kept;
  std::vector<Lost> lost;
  unsigned units = 0;  // the budget's descriptors the entries count
  // Past a quarter of the budget, the folder kept longest is renamed beside
  // the walk, which fills the rest meanwhile: a few early renames under way
  // at once free the budget a quarter at a time, as their flushes end.
  const unsigned long share = std::max(1ul, FlushDescriptorBudget() / 4);

  bool Mine(const Entry& e) const {
    return e.claimedBy == std::thread::id() || e.claimedBy == std::this_thread::get_id();
  }

  bool KeepsIn(HeldEntry& held, size_t except = ~size_t{0}) {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i != except && SameDirectory(*kept[i].held, held)) return true;
    }
    return false;
  }

  // Out of the table, with the descriptors it counted: its own, and its
  // directory's where no other kept output holds it.
  Entry Remove(size_t i, unsigned* counted) {
    const unsigned own = KeepsIn(*kept[i].held, i) ? 1 : 2;
    *counted += own;
    units -= own;
    Entry e = std::move(kept[i]);
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    return e;
  }

  void NoteOldest() {
    Clock::rep oldest = std::numeric_limits<Clock::rep>::max();
    for (const Entry& e : kept) {
      if (e.claimedBy == std::thread::id()) oldest = std::min(oldest, e.since.time_since_epoch().count());
    }
    oldestKept.store(oldest, std::memory_order_relaxed);
  }

  void NoteLost(HeldEntry& held, const std::string& name) {
    if (!Identify(held)) return;
    std::lock_guard<std::mutex> hold(mutex);
    for (const Lost& l : lost) {
      if (l.dev == held.dev && l.ino == held.ino && l.name == name) return;
    }
    lost.push_back({held.dev, held.ino, name});
  }

 private:
  void LetGoAll() {
    AllRenamedEarly();
    std::lock_guard<std::mutex> hold(mutex);
    for (Entry& e : kept) Close(e);
    kept.clear();
    oldestKept.store(std::numeric_limits<Clock::rep>::max(), std::memory_order_relaxed);
  }
};

// Whether anything was ever kept: until then no call here needs the table.
std::atomic<bool> anyKept{false};

// The pass's rules, on a folder's kept outputs taken from the table: each
// is flushed before any final name, and each whole one whose name still
// names it gets its final name where that is free; the folder's pass
// flushes the folder after. What cannot be renamed cleanly here is let go,
// for its pass.
void Settle(std::vector<Entry>& batch, bool unflushed) {
  HeldEntry& held = *batch.front().held;
  std::vector<char> stored(batch.size(), 1);
  if (!unflushed) {
    if (FlushesOneByOne(FileSystemType(held))) {
      std::vector<KeptDescriptor> fds;
      for (const Entry& e : batch) fds.push_back({e.fd, e.flush});
      FlushDescriptors(fds, &stored);
    } else {
      stored.assign(batch.size(), Retried(syncfs, batch.front().fd) == 0);
    }
  }
  Table& table = Table::Get();
  bool renamed = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    Entry& e = batch[i];
    struct stat own;
    EndFlush(e);
    if (!stored[i] || !NamesIt(held.fd, e.name, e.fd, &own)) {
      close(e.fd);
      table.NoteLost(held, e.name);
      continue;
    }
    if (!Whole(e.fd, own.st_size)) {
      close(e.fd);
      continue;
    }
    PathAt from;
    from.dir = held.fd;
    from.held = &held;
    from.path = e.name;
    PathAt to = from;
    to.path = e.name.substr(0, e.name.size() - 1);  // ".bmp2" to ".bmp"
    int lock = e.fd;
    try {
      RenameNoReplace(from, to, e.name.c_str(), &lock);
      renamed = true;
    } catch (CFileException* x) {
      x->Delete();  // a taken final name: the pass meets it and reports it
    }
    if (lock >= 0) close(lock);
  }
  // The renames are made to last by the folder's flush after its pass,
  // before the run can end well: one flush for all of them, which beside
  // another writer waits for that writer's data too.
  if (renamed) table.NoteLost(held, std::string());
}

// One folder's kept outputs, taken from the table to be renamed early:
// whichever of its worker and a waiter comes first renames them.
struct Batch {
  std::vector<Entry> entries;
  unsigned units = 0;  // the descriptors they count until they are closed
  bool unflushed = false;
  std::atomic<bool> taken{false};
};

std::mutex queuedMutex;  // over queued
std::vector<std::shared_ptr<Batch>> queued;

void Run(const std::shared_ptr<Batch>& batch) {
  if (batch->taken.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard<std::mutex> hold(queuedMutex);
    queued.erase(std::remove(queued.begin(), queued.end(), batch), queued.end());
  }
  Settle(batch->entries, batch->unflushed);
  batch->entries.clear();
  GiveFlushDescriptors(batch->units);
  if (underWay.fetch_sub(1, std::memory_order_acq_rel) == 1) WakeAll(underWay);
}

bool RenameAQueuedOne() {
  std::shared_ptr<Batch> batch;
  {
    std::lock_guard<std::mutex> hold(queuedMutex);
    if (queued.empty()) return false;
    batch = queued.front();
  }
  Run(batch);
  return true;
}

// Takes the folder kept longest out of the table and renames its outputs on
// a worker, beside the walk. False when nothing is kept that may be renamed
// early.
bool SettleOldest() {
  Table& table = Table::Get();
  auto batch = std::make_shared<Batch>();
  unsigned& units = batch->units;
  {
    std::lock_guard<std::mutex> hold(table.mutex);
    const Entry* oldest = nullptr;
    for (const Entry& e : table.kept) {
      if (e.claimedBy == std::thread::id() && (oldest == nullptr || e.since < oldest->since)) oldest = &e;
    }
    if (oldest == nullptr) return false;
    const std::shared_ptr<HeldEntry> folder = oldest->held;
    for (size_t i = 0; i < table.kept.size();) {
      const Entry& e = table.kept[i];
      if (e.claimedBy == std::thread::id() && SameDirectory(*e.held, *folder)) {
        batch->entries.push_back(table.Remove(i, &units));
      } else {
        ++i;
      }
    }
    table.NoteOldest();
    underWay.fetch_add(1, std::memory_order_acq_rel);
  }
  // Decided here: the fault schedule is the walk's, never a worker's.
  batch->unflushed = HookFires(PlatformHook::kUnflushed);
  {
    std::lock_guard<std::mutex> hold(queuedMutex);
    queued.push_back(batch);
  }
  // A worker for each early rename that may be under way at once (the
  // budget held a quarter at a time), beside those that flush: an early
  // rename waits on those flushes, and must not keep one from its worker.
  static const bool reserved = [] {
    WorkerPool::Shared().Reserve(kRenamers + kFlushWorkers);
    return true;
  }();
  (void)reserved;
  WorkerPool::Task task = [batch] { Run(batch); };
  if (!WorkerPool::Shared().Post(task)) Run(batch);
  return true;
}

}  // namespace

bool KeepOutput(int fd, const std::shared_ptr<HeldEntry>& held, const std::string& name, bool flush) {
  SettleKeptOutputs();
  // Kept only while its name names it alone: one removed or given a second
  // name already goes as before.
  struct stat own;
  if (!NamesIt(held->fd, name, fd, &own) || own.st_nlink != 1) return false;
  Identify(*held);
  anyKept.store(true, std::memory_order_relaxed);
  Table& table = Table::Get();
  std::shared_ptr<BegunFlush> begun;
  for (;;) {
    const unsigned renaming = underWay.load(std::memory_order_acquire);
    bool settle = false;
    bool kept = false;
    {
      std::lock_guard<std::mutex> hold(table.mutex);
      const unsigned need = table.KeepsIn(*held) ? 1 : 2;
      if (TakeFlushDescriptors(need)) {
        // Its flush begins now, as a writer's that lets go would, through
        // this same descriptor: the pass, or an early rename, waits only for
        // what is left of it. Whether it fails is decided here: the fault
        // schedule is the walk's, never a worker's.
        if (flush) begun = std::make_shared<BegunFlush>(fd, FaultInjected(PlatformOp::kFlushSoon));
        table.kept.push_back({fd, name, held, Clock::now(), std::thread::id(), begun});
        table.units += need;
        table.NoteOldest();
        settle = table.units >= table.share;
        kept = true;
      }
    }
    if (kept) {
      if (begun != nullptr) PostFlush(begun);
      if (settle) SettleOldest();
      return true;
    }
    // Full: the folder kept longest gets its final names, and lets go; or
    // once the early renames under way have let go of theirs. With neither,
    // the budget is the flushes' begun at close, and this one closes.
    if (SettleOldest()) continue;
    if (renaming == 0) return false;
    if (!RenameAQueuedOne()) SleepWhile(underWay, renaming);
  }
}

KeptLook TakeKept(HeldEntry& held, const std::string& name, int* fd, std::shared_ptr<HeldEntry>* dir,
                  struct stat* st) {
  if (!anyKept.load(std::memory_order_relaxed)) return KeptLook::kNot;
  Table& table = Table::Get();
  Entry e;
  unsigned units = 0;
  {
    std::lock_guard<std::mutex> hold(table.mutex);
    auto at = std::find_if(table.kept.begin(), table.kept.end(), [&](const Entry& k) {
      return k.name == name && table.Mine(k) && SameDirectory(*k.held, held);
    });
    if (at == table.kept.end()) {
      auto gone = std::find_if(table.lost.begin(), table.lost.end(), [&](const Lost& l) {
        return l.name == name && Identify(held) && l.dev == held.dev && l.ino == held.ino;
      });
      if (gone == table.lost.end()) return KeptLook::kNot;
      table.lost.erase(gone);
      errno = EWOULDBLOCK;
      return KeptLook::kLost;
    }
    e = table.Remove(static_cast<size_t>(at - table.kept.begin()), &units);
    table.NoteOldest();
  }
  GiveFlushDescriptors(units);
  EndFlush(e);
  if (!NamesIt(e.held->fd, name, e.fd, st)) {
    close(e.fd);
    errno = EWOULDBLOCK;
    return KeptLook::kLost;
  }
  // Its writer left it at its end; a pass reads its header first.
  if (lseek(e.fd, 0, SEEK_SET) != 0) {
    Discard(e.fd);
    return KeptLook::kLost;
  }
  *fd = e.fd;
  *dir = std::move(e.held);
  return KeptLook::kHanded;
}

std::vector<KeptDescriptor> ClaimKept(HeldEntry& held, std::vector<std::string>* names) {
  std::vector<KeptDescriptor> fds;
  std::vector<std::string> claimed;
  if (anyKept.load(std::memory_order_relaxed)) {
    Table& table = Table::Get();
    std::lock_guard<std::mutex> hold(table.mutex);
    for (Entry& e : table.kept) {
      if (!table.Mine(e) || !SameDirectory(*e.held, held)) continue;
      if (std::find(names->begin(), names->end(), e.name) == names->end()) continue;
      e.claimedBy = std::this_thread::get_id();
      fds.push_back({e.fd, e.flush});
      claimed.push_back(e.name);
    }
    table.NoteOldest();
  }
  *names = std::move(claimed);
  return fds;
}

void ClaimAllKept(HeldEntry& held) {
  if (!anyKept.load(std::memory_order_relaxed)) return;
  Table& table = Table::Get();
  std::lock_guard<std::mutex> hold(table.mutex);
  for (Entry& e : table.kept) {
    if (table.Mine(e) && SameDirectory(*e.held, held)) e.claimedBy = std::this_thread::get_id();
  }
  table.NoteOldest();
}

int DropKept(HeldEntry& held, const std::string& name) {
  if (!anyKept.load(std::memory_order_relaxed)) return -1;
  Table& table = Table::Get();
  unsigned units = 0;
  Entry dropped;
  {
    std::lock_guard<std::mutex> hold(table.mutex);
    for (size_t i = 0; i < table.kept.size(); ++i) {
      const Entry& e = table.kept[i];
      if (e.name != name || !table.Mine(e) || !SameDirectory(*e.held, held)) continue;
      dropped = table.Remove(i, &units);
      table.NoteOldest();
      break;
    }
  }
  GiveFlushDescriptors(units);
  EndFlush(dropped);
  return dropped.fd;
}

bool LetGoKept(HeldEntry& held, std::vector<std::string>* unrenamed) {
  if (!anyKept.load(std::memory_order_relaxed)) return false;
  AllRenamedEarly();
  bool renamedEarly = false;
  Table& table = Table::Get();
  std::vector<Entry> left;
  unsigned units = 0;
  {
    std::lock_guard<std::mutex> hold(table.mutex);
    for (size_t i = table.kept.size(); i-- > 0;) {
      if (table.Mine(table.kept[i]) && SameDirectory(*table.kept[i].held, held)) {
        left.push_back(table.Remove(i, &units));
      }
    }
    table.NoteOldest();
    if (Identify(held)) {
      for (size_t i = table.lost.size(); i-- > 0;) {
        const Lost& l = table.lost[i];
        if (l.dev != held.dev || l.ino != held.ino) continue;
        if (l.name.empty()) {
          renamedEarly = true;
        } else {
          unrenamed->push_back(l.name);
        }
        table.lost.erase(table.lost.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // One that its name still names was only not listed: it stays pending,
  // whole or not, as any output the pass did not list. One that its name no
  // longer names is lost.
  for (Entry& e : left) {
    struct stat own;
    EndFlush(e);
    if (!NamesIt(e.held->fd, e.name, e.fd, &own)) unrenamed->push_back(e.name);
    close(e.fd);
  }
  left.clear();
  GiveFlushDescriptors(units);
  return renamedEarly;
}

void SettleKeptOutputs() {
  const Clock::rep oldest = oldestKept.load(std::memory_order_relaxed);
  if (oldest == std::numeric_limits<Clock::rep>::max()) return;
  const Clock::rep due = std::chrono::duration_cast<Clock::duration>(kMostKept).count();
  if (Clock::now().time_since_epoch().count() - oldest < due) return;
  SettleOldest();
}

bool SettleOldestKept() {
  return anyKept.load(std::memory_order_relaxed) && (SettleOldest() || RenameAQueuedOne());
}

void WaitForKeptRenames() {
  if (anyKept.load(std::memory_order_relaxed)) AllRenamedEarly();
}
