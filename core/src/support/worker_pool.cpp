#include "support/worker_pool.hpp"

namespace morvane::detail {

WorkerPool::WorkerPool(u32 threads) {
  const u32 workers = threads > 1 ? threads - 1 : 0;
  m_workers.reserve(workers);
  for (u32 i = 0; i < workers; ++i)
    m_workers.emplace_back([this, i] { work(i + 1); });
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
