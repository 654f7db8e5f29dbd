#include "support/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/refused_threads.hpp"

namespace morvane::detail {
namespace {

TEST(WorkerPoolTest, EveryTaskRunsOnceOnANamedThread) {
  for (const u32 threads : {0u, 1u, 2u, 5u}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads);
    EXPECT_EQ(pool.size(), std::max(threads, 1u));
    // Several runs on the same pool, of more and of fewer tasks than threads.
    for (const u64 tasks : {u64{0}, u64{1}, u64{3}, u64{1000}}) {
      std::vector<std::atomic<int>> runs(tasks);
      std::atomic<bool> bad_thread{false};
      pool.run(tasks, [&](u64 t, u32 thread) {
        runs[t].fetch_add(1);
        if (thread >= pool.size()) bad_thread = true;
      });
      for (u64 t = 0; t < tasks; ++t)
        EXPECT_EQ(runs[t].load(), 1) << "task " << t;
      EXPECT_FALSE(bad_thread.load());
    }
  }
}

TEST(WorkerPoolTest, TheLowestThrowingTaskIsRethrownAndThePoolGoesOn) {
  WorkerPool pool(3);
  // Tasks 0 .. 63 all throw; whichever thread gets there first, task 0 runs (on the caller or
  // a worker) and is the lowest.
  try {
    pool.run(64, [](u64 t, u32) { throw std::runtime_error("task " + std::to_string(t)); });
    FAIL() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 0");
  }
  std::atomic<u64> sum{0};
  pool.run(100, [&](u64 t, u32) { sum += t; });
  EXPECT_EQ(sum.load(), 4950u);
}

// A system that refuses the k-th thread (k = 1: the first worker) leaves a pool of the caller
// and the k - 1 workers that started; every task still runs once, on a thread of that pool,
// and the pool ends without waiting for the threads that never started. k beyond the workers
// refuses nothing.
TEST(WorkerPoolTest, RefusedThreadsLeaveThePoolWithTheOnesThatStarted) {
  constexpr u32 kThreads = 5;
  for (u64 k = 1; k <= kThreads; ++k) {
    SCOPED_TRACE(k);
    std::atomic<u64> done{0};
    std::atomic<bool> bad_thread{false};
    {
      const fixtures::RefusedThreads refused(k);
      WorkerPool pool(kThreads);
      EXPECT_EQ(pool.size(), std::min<u64>(k, kThreads));
      for (int round = 0; round < 3; ++round) {
        pool.run(1000, [&](u64, u32 thread) {
          done.fetch_add(1);
          if (thread >= pool.size()) bad_thread = true;
        });
      }
    }
    EXPECT_EQ(done.load(), 3000u);
    EXPECT_FALSE(bad_thread.load());
  }
  // Disarmed when the guard ends: the next pool starts every thread.
  WorkerPool pool(kThreads);
  EXPECT_EQ(pool.size(), kThreads);
}

}  // namespace
}  // namespace morvane::detail
