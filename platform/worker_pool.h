// One set of worker threads for the whole process, shared by every job that
// runs beside its caller: the flushes begun at close, the pass's flushes and
// the finish's folders. Handing a task over takes no lock, and wakes a
// worker only where one sleeps.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Sleeps while word holds seen (or until woken; it may return early), and
// wakes one or every sleeper on word. Straight to the kernel where it has a
// call for it: the library's wait spins and yields first, and every yield
// beside a busy walk is a switch.
void SleepWhile(std::atomic<unsigned>& word, unsigned seen);
void WakeOne(std::atomic<unsigned>& word);
void WakeAll(std::atomic<unsigned>& word);

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // The process's pool: as many workers as the CPUs it may use. It lives as
  // long as the process and is never destroyed.
  static WorkerPool& Shared();

  // At least n workers from now on, for a caller that means to keep more
  // tasks under way at once than there are CPUs (the finish's -j).
  void Reserve(unsigned n);
  unsigned Size() const { return m_workers.load(std::memory_order_acquire); }

  // Hands task to a worker. False, task untouched, when no worker could be
  // started: the caller then runs it itself.
  bool Post(Task& task);

  explicit WorkerPool(unsigned workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  struct Slot {
    std::atomic<size_t> turn;
    Task task;
  };
  static constexpr size_t kSlots = 4096;  // a power of two

  bool TryPush(Task& task);
  bool TryPop(Task* task);
  void Work();

  // A ring that many hand to and many take from, each slot's turn telling
  // whose it is; past it, a list under a lock, met only when the ring is full.
  std::unique_ptr<Slot[]> m_slots;
  std::atomic<size_t> m_pushAt{0}, m_popAt{0};
  std::mutex m_overflowMutex;
  std::deque<Task> m_overflow;
  std::atomic<size_t> m_overflowed{0};

  std::atomic<unsigned> m_workers{0};
  std::mutex m_startMutex;  // over starting workers
  std::atomic<unsigned> m_sleeping{0};
  std::atomic<unsigned> m_wakeups{0};  // what a sleeping worker waits on
};

// Counts tasks handed out until each has ended; Wait until then. Safe to
// destroy as soon as Wait returns.
class TaskCount {
 public:
  void Begun() { m_open.fetch_add(1, std::memory_order_relaxed); }
  void Ended();
  void Wait();

 private:
  std::atomic<unsigned> m_open{0};
  std::atomic<unsigned> m_ending{0};  // inside Ended, its count already given back
};
