/*
 * Runs posted tasks on detached threads, fed from a ring of 4096 slots with a locked list behind
 * it. Post stores a task and then looks for sleeping workers; Work pops and runs tasks, and sleeps
 * on m_wakeups once neither ring nor list has one. A task must not throw, as Work catches nothing
 * and an exception would end the process. TaskCount stands apart from the pool and uses the same
 * sleep and wake calls.
 */
#include "platform/worker_pool.h"

#include <climits>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/processors.h"

#ifdef __linux__
namespace {
long Futex(std::atomic<unsigned>& word, int op, unsigned value) {
  static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned));
  return syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), op, value, nullptr, nullptr, 0);
}
}  // namespace

void SleepWhile(std::atomic<unsigned>& word, unsigned seen) {
  // The kernel compares word with seen as it puts the thread to sleep, so a change made just
  // before returns at once.
  Futex(word, FUTEX_WAIT_PRIVATE, seen);
}
void WakeOne(std::atomic<unsigned>& word) { Futex(word, FUTEX_WAKE_PRIVATE, 1); }
void WakeAll(std::atomic<unsigned>& word) { Futex(word, FUTEX_WAKE_PRIVATE, INT_MAX); }
#else
void SleepWhile(std::atomic<unsigned>& word, unsigned seen) {
  word.wait(seen, std::memory_order_acquire);
}
void WakeOne(std::atomic<unsigned>& word) { word.notify_one(); }
void WakeAll(std::atomic<unsigned>& word) { word.notify_all(); }
#endif

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* const pool = new WorkerPool(UsableProcessors());
  return *pool;
}

WorkerPool::WorkerPool(unsigned workers) : m_slots(new Slot[kSlots]) {
  for (size_t i = 0; i < kSlots; ++i) m_slots[i].turn.store(i, std::memory_order_relaxed);
  Reserve(workers);
}

void WorkerPool::Reserve(unsigned n) {
  // Looked at without the lock first, so a pool already large enough costs no wait; the loop looks
  // again under it, so two callers do not both start the same workers.
  if (Size() >= n) return;
  std::lock_guard<std::mutex> hold(m_startMutex);
  while (Size() < n) {
    try {
      // Detached threads keep using this and are never joined, so the pool must outlive them.
      std::thread([this] { Work(); }).detach();
    } catch (const std::system_error&) {
      return;  // fewer workers: the tasks are only slower
    }
    // Counted only after the thread has started, so a Size above zero means a worker exists to
    // take what Post accepts.
    m_workers.fetch_add(1, std::memory_order_release);
  }
}

bool WorkerPool::Post(Task& task) {
  if (Size() == 0) return false;
  if (!TryPush(task)) {
    std::lock_guard<std::mutex> hold(m_overflowMutex);
    m_overflow.push_back(std::move(task));
    m_overflowed.fetch_add(1, std::memory_order_release);
  }
  // Against a worker about to sleep: it counts itself sleeping, then looks
  // once more; this side hands over, then looks for sleepers.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (m_sleeping.load(std::memory_order_relaxed) != 0) {
    // Raised before the wake: a worker that read the old value but is not yet asleep then finds
    // the word changed and does not sleep.
    m_wakeups.fetch_add(1, std::memory_order_release);
    WakeOne(m_wakeups);
  }
  return true;
}

// For position p, turn p means free to fill, p + 1 filled, and p + 4096 free for the next lap.
// Position 4097 falls on slot 1: while push 1 is still there its turn is 2, so ahead is 2 - 4097,
// below zero, and the ring is full; popping it sets 4097.
bool WorkerPool::TryPush(Task& task) {
  size_t at = m_pushAt.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = m_slots[at & (kSlots - 1)];
    const size_t turn = slot.turn.load(std::memory_order_acquire);
    const auto ahead = static_cast<std::ptrdiff_t>(turn - at);
    if (ahead == 0) {
      if (m_pushAt.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
        slot.task = std::move(task);
        // Releases the task along with the turn; TryPop's acquire load of it sees the task
        // complete.
        slot.turn.store(at + 1, std::memory_order_release);
        return true;
      }
    } else if (ahead < 0) {
      return false;  // full
    } else {
      at = m_pushAt.load(std::memory_order_relaxed);
    }
  }
}

bool WorkerPool::TryPop(Task* task) {
  size_t at = m_popAt.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = m_slots[at & (kSlots - 1)];
    const size_t turn = slot.turn.load(std::memory_order_acquire);
    const auto ahead = static_cast<std::ptrdiff_t>(turn - (at + 1));
    if (ahead == 0) {
      if (m_popAt.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
        *task = std::move(slot.task);
        // Drops whatever the moved-from function may still hold before the slot is given to the
        // next push.
        slot.task = nullptr;
        slot.turn.store(at + kSlots, std::memory_order_release);
        return true;
      }
    } else if (ahead < 0) {
      break;  // empty
    } else {
      at = m_popAt.load(std::memory_order_relaxed);
    }
  }
  // The list is tried only once the ring yields nothing, so tasks in it can be overtaken by later
  // ones; nothing may rely on order.
  if (m_overflowed.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> hold(m_overflowMutex);
  if (m_overflow.empty()) return false;
  *task = std::move(m_overflow.front());
  m_overflow.pop_front();
  m_overflowed.fetch_sub(1, std::memory_order_release);
  return true;
}

void WorkerPool::Work() {
  Task task;
  for (;;) {
    if (TryPop(&task)) {
      task();
      task = nullptr;
      continue;
    }
    // Read before the last TryPop, so that a Post falling between that look and the sleep changes
    // the word and cancels the sleep.
    const unsigned seen = m_wakeups.load(std::memory_order_acquire);
    m_sleeping.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!TryPop(&task)) {
      SleepWhile(m_wakeups, seen);
      m_sleeping.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    m_sleeping.fetch_sub(1, std::memory_order_relaxed);
    task();
    task = nullptr;
  }
}

// Each call needs a Begun made earlier, before the task is handed over; otherwise the unsigned
// count would wrap below zero.
void TaskCount::Ended() {
  // Counted as ending before the count is given back, so that a Wait that
  // sees nothing open still waits for this call to stop touching *this.
  m_ending.fetch_add(1, std::memory_order_acq_rel);
  if (m_open.fetch_sub(1, std::memory_order_acq_rel) == 1) WakeAll(m_open);
  m_ending.fetch_sub(1, std::memory_order_release);
}

void TaskCount::Wait() {
  // Looped because a sleep may return early, and a count that falls from 3 to 2 wakes nobody: the
  // wake comes at zero.
  for (unsigned open; (open = m_open.load(std::memory_order_acquire)) != 0;) {
    SleepWhile(m_open, open);
  }
  while (m_ending.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}
