// The finish's progress: one line on a terminal, redrawn in place while the
// frames are looked at, and gone before anything else is printed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "finish/folder.h"

class Progress {
 public:
  Progress() = default;
  ~Progress() { Stop(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Where standard error is a terminal, draws the line at once and then a
  // few times a second on a thread of its own; elsewhere writes nothing.
  void Start();
  // Erases the line and draws it no more; again, does nothing.
  void Stop();

  // The workers' counts: an atomic add each, never a draw.
  void Whole() { m_looked.fetch_add(1, std::memory_order_relaxed); }
  // After a frame's first look under its claim.
  void Looked(const Frame& frame);
  // After a later look, in the last round: written says whether it had been
  // split before.
  void LookedAgain(const Frame& frame, bool written);

 private:
  void Tick();
  void Draw(long perSecond);
  void Erase();

  std::atomic<long> m_looked{0};
  std::atomic<long> m_split{0};
  std::atomic<long> m_failing{0};
  std::thread m_ticker;
  std::mutex m_mutex;  // over m_stopping
  std::condition_variable m_wake;
  bool m_stopping = false;
  size_t m_shown = 0;  // characters of the line on the terminal now
};
