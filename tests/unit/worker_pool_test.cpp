#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A pool's workers live as long as the process, so a test's pool does too.
WorkerPool& NewPool(unsigned workers) { return *new WorkerPool(workers); }

}  // namespace

// Every task handed over runs exactly once, from many producers at once,
// past the ring's room while every worker is held up, and from tasks that
// hand over more.
TEST(WorkerPool, EveryTaskRunsOnce) {
  const struct {
    const char* what;
    unsigned workers;
    unsigned producers;
    unsigned perProducer;
    bool holdWorkers;  // every worker busy until all is handed over
    unsigned children;  // tasks each task hands over in turn
  } cases[] = {
      {"one worker", 1, 1, 1000, false, 0},
      {"many producers", 4, 4, 5000, false, 0},
      {"past the ring's room", 2, 2, 6000, true, 0},
      {"tasks that hand over tasks", 3, 1, 500, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerPool& pool = NewPool(c.workers);
    ASSERT_EQ(pool.Size(), c.workers);
    const size_t total = size_t{c.producers} * c.perProducer * (1 + c.children);
    auto runs = std::make_unique<std::atomic<unsigned>[]>(total);
    TaskCount count;
    std::atomic<bool> go{!c.holdWorkers};
    std::atomic<unsigned> held{0};
    if (c.holdWorkers) {
      for (unsigned i = 0; i < c.workers; ++i) {
        count.Begun();
        WorkerPool::Task hold = [&] {
          ++held;
          while (!go) std::this_thread::yield();
          count.Ended();
        };
        ASSERT_TRUE(pool.Post(hold));
      }
      while (held < c.workers) std::this_thread::yield();
    }
    std::vector<std::thread> producers;
    for (unsigned p = 0; p < c.producers; ++p) {
      producers.emplace_back([&, p] {
        for (unsigned i = 0; i < c.perProducer; ++i) {
          const size_t slot = (size_t{p} * c.perProducer + i) * (1 + c.children);
          count.Begun();
          WorkerPool::Task task = [&, slot] {
            ++runs[slot];
            for (unsigned k = 1; k <= c.children; ++k) {
              count.Begun();
              WorkerPool::Task child = [&, slot, k] {
                ++runs[slot + k];
                count.Ended();
              };
              EXPECT_TRUE(pool.Post(child));
            }
            count.Ended();
          };
          EXPECT_TRUE(pool.Post(task));
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
    go = true;
    count.Wait();
    size_t once = 0;
    for (size_t i = 0; i < total; ++i) once += runs[i] == 1;
    EXPECT_EQ(once, total);
  }
}

// With no worker to be had the task is left to the caller, untouched.
TEST(WorkerPool, NoWorkerLeavesTheTaskToTheCaller) {
  WorkerPool& pool = NewPool(0);
  bool ran = false;
  WorkerPool::Task task = [&ran] { ran = true; };
  EXPECT_FALSE(pool.Post(task));
  ASSERT_TRUE(task);
  task();
  EXPECT_TRUE(ran);
  pool.Reserve(2);
  EXPECT_EQ(pool.Size(), 2u);
}

// Wait returns only once every counted task has ended, and then at once.
TEST(TaskCount, WaitsForEveryTask) {
  WorkerPool& pool = NewPool(3);
  for (unsigned tasks : {0u, 1u, 50u}) {
    SCOPED_TRACE(tasks);
    auto count = std::make_unique<TaskCount>();
    std::atomic<unsigned> ended{0};
    for (unsigned i = 0; i < tasks; ++i) {
      count->Begun();
      WorkerPool::Task task = [&, c = count.get()] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++ended;
        c->Ended();
      };
      ASSERT_TRUE(pool.Post(task));
    }
    count->Wait();
    EXPECT_EQ(ended, tasks);
    count.reset();  // no task may touch it past Wait
  }
}
