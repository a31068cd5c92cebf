// A fixed set of threads that run tasks, tasks that may add more, until none
// is left and none runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkQueue {
 public:
  void Push(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_tasks.push_back(std::move(task));
    }
    m_changed.notify_one();
  }

  // Runs every task pushed, those pushed by tasks included, on that many
  // threads; returns once all have ended.
  void RunAll(unsigned threads) {
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
    for (std::thread& worker : workers) worker.join();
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
