// A fixed set of threads for one long call: the caller and threads - 1 workers share the tasks
// of each run() between them, taking the next unclaimed task until none is left. Which thread
// runs which task varies from run to run, so a task writes only outputs of its own (a block's
// factor, a range of rows, the partial sum of a fixed chunk): whatever the thread count, every
// result is then the same bit for bit. The pool lives for one call and owns its threads, so no
// thread outlives the call and nothing is left behind by a fork between calls.
//
// A system may refuse threads (a limit on processes or on address space): the pool then runs
// with the workers it could start, down to the caller alone. It never waits for a thread that
// does not exist, and since the tasks do not depend on who runs them, the results stay the
// same bit for bit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "morvane/morvane.hpp"

namespace morvane::detail {

class WorkerPool {
 public:
  // threads: the caller plus up to threads - 1 workers (fewer when the system refuses some);
  // 0 counts as 1.
  explicit WorkerPool(u32 threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // The threads that run tasks: the caller and the workers that started.
  u32 size() const { return static_cast<u32>(m_workers.size()) + 1; }

  // Calls task(t, thread) for every t in [0, tasks), on all threads, and returns when all are
  // done; thread in [0, size()) names the thread that runs it (0: the caller), for scratch
  // storage of its own.
  // An exception thrown by a task stops the handing out of further tasks and is rethrown here
  // once the running ones have finished (the one of the lowest task number among those that
  // threw).
  template <class Task>
  void run(u64 tasks, Task&& task) {
    run_erased(
        tasks, [](void* context, u64 t, u32 thread) { (*static_cast<Task*>(context))(t, thread); },
        &task);
  }

 private:
  using Erased = void (*)(void*, u64, u32);
  void run_erased(u64 tasks, Erased call, void* context);
  // Takes tasks of the current run until none is left.
  void drain(u32 thread);
  void work(u32 thread);

  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_finished;
  u64 m_generation = 0;
  bool m_stop = false;
  bool m_open = false;  // the current run still accepts workers
  u32 m_busy = 0;       // workers inside the current run
  u32 m_started = 0;    // workers that have begun to run, while the constructor waits for each

  // The current run.
  Erased m_call = nullptr;
  void* m_context = nullptr;
  u64 m_tasks = 0;
  std::atomic<u64> m_next{0};
  std::exception_ptr m_error;
  u64 m_error_task = 0;
};

// For tests of the paths above: the k-th worker that pools start from now on (k = 1: the next
// one) fails to start as a refused thread does, with std::system_error; k = 0 disarms. One
// countdown for the whole process, so tests that arm it must not run pools concurrently.
void fail_thread_start(u64 k);

}  // namespace morvane::detail
