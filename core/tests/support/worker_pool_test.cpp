#include "support/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace morvane::detail
