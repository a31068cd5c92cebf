// Tasks that may add more, run on the process's worker pool by a set number
// of them at once, until none is left and none runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/processors.h"
#include "platform/worker_pool.h"

class WorkQueue {
 public:
  void Push(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_tasks.push_back(std::move(task));
    }
    m_changed.notify_one();
  }

  // Runs every task pushed, those pushed by tasks included, that many at
  // once; returns once all have ended. The pool keeps as many workers again
  // for the flushes the tasks begin.
  void RunAll(unsigned threads) {
    WorkerPool& pool = WorkerPool::Shared();
    pool.Reserve(threads + UsableProcessors());
    TaskCount running;
    for (unsigned i = 0; i < threads; ++i) {
      running.Begun();
      WorkerPool::Task work = [this, &running] {
        Work();
        running.Ended();
      };
      if (!pool.Post(work)) work();  // no worker to be had: this thread does it all
    }
    running.Wait();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> hold(m_mutex);
    for (;;) {
      m_changed.wait(hold, [this] { return !m_tasks.empty() || m_running == 0; });
      if (m_tasks.empty()) break;  // nothing queued, and nothing running that could queue more
      std::function<void()> task = std::move(m_tasks.front());
      m_tasks.pop_front();
      ++m_running;
      hold.unlock();
      task();
      hold.lock();
      --m_running;
      m_changed.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_tasks;
  unsigned m_running = 0;
};
