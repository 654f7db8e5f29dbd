#include "support/worker_pool.hpp"

#include <cstddef>
#include <new>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#endif

namespace morvane::detail {

namespace {

// fail_thread_start's countdown: 0 disarmed, else the starts left until the failing one.
std::atomic<u64> g_failing_start{0};

// Throws as a refused thread does when the countdown reaches its start.
void count_thread_start() {
  u64 left = g_failing_start.load(std::memory_order_relaxed);
  while (left != 0 && !g_failing_start.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  if (left == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Address space a worker needs beyond its stack: the C++ runtime's thread-local data, which the
// thread allocates on its first exception (a failure there ends the process; it is not an
// exception), and room for the first allocations of its tasks.
constexpr std::size_t kWorkerMargin = std::size_t{16} << 20;

// Whether a new worker's stack and kWorkerMargin still fit in the process's address space: a
// trial reservation, returned at once. Under a limit on address space the stack of the last
// thread that starts can take the last of it, and that thread would then end the process
// where it needs its thread-local data; this leaves such a thread unstarted instead.
bool room_for_worker() {
#if defined(__linux__)
  std::size_t stack = std::size_t{8} << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &stack);
    (void)pthread_attr_destroy(&attr);
  }
  const std::size_t bytes = stack + kWorkerMargin;
  void* trial = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (trial == MAP_FAILED) return false;
  (void)munmap(trial, bytes);
#endif
  return true;
}

// The calling thread's share of the C++ runtime's thread-local data, allocated now, while
// there is room, rather than on the thread's first exception (a task's std::bad_alloc, say).
void take_thread_locals() {
  (void)std::uncaught_exceptions();
}

}  // namespace

void fail_thread_start(u64 k) {
  g_failing_start.store(k, std::memory_order_relaxed);
}

WorkerPool::WorkerPool(u32 threads) {
  take_thread_locals();
  const u32 workers = threads > 1 ? threads - 1 : 0;
  // Every worker started so far waits on m_wake: an exception must not leave this constructor
  // after the first one, or the members would be destroyed under the waiting threads (and
  // destroying a condition variable with waiters never returns). The first refused thread, or
  // memory for its bookkeeping, ends the starting; the pool runs with the workers it has,
  // numbered 1 .. size() - 1 without gaps. Each worker has taken its thread-local data before
  // the next one is started, so that no later one can take the room it needs for them.
  try {
    m_workers.reserve(workers);
  } catch (const std::bad_alloc&) {
  }
  for (u32 i = 0; i < workers; ++i) {
    if (!room_for_worker()) break;
    try {
      count_thread_start();
      m_workers.emplace_back([this, i] { work(i + 1); });
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
    std::unique_lock lock(m_mutex);
    m_finished.wait(lock, [&] { return m_started == i + 1; });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  for (std::thread& t : m_workers)
    t.join();
}

void WorkerPool::drain(u32 thread) {
  while (true) {
    const u64 t = m_next.fetch_add(1, std::memory_order_relaxed);
    if (t >= m_tasks) return;
    try {
      m_call(m_context, t, thread);
    } catch (...) {
      std::lock_guard lock(m_mutex);
      if (!m_error || t < m_error_task) {
        m_error = std::current_exception();
        m_error_task = t;
      }
      // No task beyond the ones already taken starts.
      m_next.store(m_tasks, std::memory_order_relaxed);
    }
  }
}

void WorkerPool::work(u32 thread) {
  take_thread_locals();
  {
    std::lock_guard lock(m_mutex);
    ++m_started;
  }
  m_finished.notify_all();
  u64 seen = 0;
  while (true) {
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
      if (m_stop) return;
      seen = m_generation;
      // A run whose caller has finished taking tasks is closed: joining it late would read
      // its fields while the caller may already be setting up the next one.
      if (!m_open) continue;
      ++m_busy;
    }
    drain(thread);
    {
      std::lock_guard lock(m_mutex);
      --m_busy;
    }
    m_finished.notify_one();
  }
}

void WorkerPool::run_erased(u64 tasks, Erased call, void* context) {
  if (tasks == 0) return;
  // One task, or no workers: run on the caller, without waking anyone.
  if (tasks == 1 || m_workers.empty()) {
    for (u64 t = 0; t < tasks; ++t)
      call(context, t, 0);
    return;
  }
  {
    std::lock_guard lock(m_mutex);
    m_call = call;
    m_context = context;
    m_tasks = tasks;
    m_next.store(0, std::memory_order_relaxed);
    m_error = nullptr;
    m_error_task = 0;
    m_open = true;
    if (!m_workers.empty()) ++m_generation;
  }
  m_wake.notify_all();
  drain(0);
  std::exception_ptr error;
  {
    std::unique_lock lock(m_mutex);
    m_open = false;
    m_finished.wait(lock, [&] { return m_busy == 0; });
    error = m_error;
    m_call = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace morvane::detail
