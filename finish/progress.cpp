#include "finish/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

#include "platform/terminal.h"

namespace {

constexpr auto kEvery = std::chrono::milliseconds(250);
// The rate is over the last two seconds: what it does now, not on average
// since a first look that found most frames whole.
constexpr size_t kRateTicks = 8;

// The outcomes no later look changes: a frame held or out of descriptors
// is looked at again at the end.
bool Fails(Outcome outcome) {
  return outcome == Outcome::kFailed || outcome == Outcome::kCutShort || outcome == Outcome::kNotAnOutput ||
         outcome == Outcome::kUnreadable || outcome == Outcome::kReplaced;
}

void Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Progress::Start() {
  if (m_ticker.joinable() || !ErrorIsTerminal()) return;
  m_stopping = false;
  Draw(-1);
  m_ticker = std::thread([this] { Tick(); });
}

void Progress::Stop() {
  if (!m_ticker.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  m_ticker.join();
  Erase();
}

void Progress::Looked(const Frame& frame) {
  m_looked.fetch_add(1, std::memory_order_relaxed);
  if (frame.written) {
    m_split.fetch_add(1, std::memory_order_relaxed);
  } else if (Fails(frame.outcome)) {
    m_failing.fetch_add(1, std::memory_order_relaxed);
  }
}

void Progress::LookedAgain(const Frame& frame, bool written) {
  if (frame.written && !written) {
    m_split.fetch_add(1, std::memory_order_relaxed);
  } else if (Fails(frame.outcome)) {
    m_failing.fetch_add(1, std::memory_order_relaxed);
  }
}

void Progress::Tick() {
  using Clock = std::chrono::steady_clock;
  std::deque<std::pair<Clock::time_point, long>> recent{{Clock::now(), 0}};
  std::unique_lock<std::mutex> hold(m_mutex);
  while (!m_wake.wait_for(hold, kEvery, [this] { return m_stopping; })) {
    const long looked = m_looked.load(std::memory_order_relaxed);
    recent.emplace_back(Clock::now(), looked);
    if (recent.size() > kRateTicks + 1) recent.pop_front();
    const std::chrono::duration<double> span = recent.back().first - recent.front().first;
    hold.unlock();
    Draw(span.count() > 0 ? static_cast<long>((looked - recent.front().second) / span.count()) : -1);
    hold.lock();
  }
}

// A line that reaches the last column wraps on some terminals: it is kept
// one short of it, and what is left of a longer line before is blanked.
void Progress::Draw(long perSecond) {
  std::string line = "fieldsplit-finish: " + std::to_string(m_looked.load(std::memory_order_relaxed)) +
                     " looked at, " + std::to_string(m_split.load(std::memory_order_relaxed)) + " split, " +
                     std::to_string(m_failing.load(std::memory_order_relaxed)) + " failing";
  if (perSecond >= 0) line += ", " + std::to_string(perSecond) + " frames/s";
  const size_t room = std::max(ErrorColumns(), 1u) - 1;
  line.resize(std::min(line.size(), room));
  const size_t blank = std::min(m_shown, room);
  std::string out = "\r";
  if (line.size() < blank) out += std::string(blank, ' ') + "\r";
  out += line;
  if (out.size() > 1) Write(out);
  m_shown = line.size();
}

void Progress::Erase() {
  if (m_shown == 0) return;
  std::string out(1 + std::min<size_t>(m_shown, std::max(ErrorColumns(), 1u) - 1), ' ');
  out.front() = '\r';
  Write(out + '\r');
  m_shown = 0;
}
