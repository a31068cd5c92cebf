#include "retried.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <vector>

namespace {

struct Answer {
  long result;
  int error;
};

// A call that gives the answers in turn, counting how often it is made.
struct Scripted {
  std::vector<Answer> answers;
  size_t made = 0;
  long operator()() {
    const Answer& a = answers[made++];
    errno = a.error;
    return a.result;
  }
};

}  // namespace

TEST(Retried, AgainOnlyWhileInterrupted) {
  const struct {
    const char* what;
    std::vector<Answer> answers;
    size_t made;   // how many calls are made
    long result;   // the answer given back
    int error;     // errno after it
  } cases[] = {
      {"done at once", {{0, 0}}, 1, 0, 0},
      {"a count", {{512, 0}}, 1, 512, 0},
      {"interrupted, then done", {{-1, EINTR}, {-1, EINTR}, {7, 0}}, 3, 7, 0},
      {"interrupted, then failed", {{-1, EINTR}, {-1, EIO}}, 2, -1, EIO},
      {"failed otherwise", {{-1, EAGAIN}}, 1, -1, EAGAIN},
      // Only -1 is a failure: another answer is given back whatever errno holds.
      {"a result beside a stale EINTR", {{3, EINTR}}, 1, 3, EINTR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted call{c.answers};
    EXPECT_EQ(Retried([&call] { return call(); }), c.result);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(call.made, c.made);
  }
}

// The arguments reach the call unchanged on every attempt.
TEST(Retried, PassesTheArguments) {
  std::vector<std::pair<int, const char*>> seen;
  auto call = [&seen](int fd, const char* name) -> int {
    seen.emplace_back(fd, name);
    errno = seen.size() < 2 ? EINTR : 0;
    return seen.size() < 2 ? -1 : 0;
  };
  const char* name = "a.even.bmp2";
  EXPECT_EQ(Retried(call, 5, name), 0);
  EXPECT_EQ(seen, (std::vector<std::pair<int, const char*>>{{5, name}, {5, name}}));
}
