// Scratch buffers for applications, kept between calls. An application of a factor of
// dimension n needs n values (n W for W columns at once) of scratch; allocating 8 MB afresh
// for every call of a million-unknown preconditioner costs a page fault per 4 KiB page, a few
// percent of the application itself. Buffers return to the pool after use and are handed to
// the next caller that fits, so concurrent callers (the lock is released) each get their own.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "morvane/morvane.hpp"

namespace morvane::engine {

class WorkPool {
 public:
  // A buffer of at least `size` values; its contents are unspecified.
  std::vector<f64> take(u64 size) {
    {
      std::lock_guard lock(m_mutex);
      for (std::size_t i = 0; i < m_free.size(); ++i) {
        if (m_free[i].size() >= size) {
          std::vector<f64> buffer = std::move(m_free[i]);
          m_free.erase(m_free.begin() + static_cast<std::ptrdiff_t>(i));
          return buffer;
        }
      }
    }
    return std::vector<f64>(size);
  }

  // Returns a buffer; at most kKept are kept, the largest ones.
  void give(std::vector<f64>&& buffer) {
    std::lock_guard lock(m_mutex);
    m_free.push_back(std::move(buffer));
    if (m_free.size() > kKept) {
      auto smallest = m_free.begin();
      for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        if (it->size() < smallest->size()) smallest = it;
      }
      m_free.erase(smallest);
    }
  }

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex m_mutex;
  std::vector<std::vector<f64>> m_free;
};

// A buffer taken from a pool for one scope.
class PooledWork {
 public:
  PooledWork(WorkPool& pool, u64 size) : m_pool(pool), m_buffer(pool.take(size)) {}
  PooledWork(const PooledWork&) = delete;
  PooledWork& operator=(const PooledWork&) = delete;
  ~PooledWork() { m_pool.give(std::move(m_buffer)); }
  std::span<f64> span() { return m_buffer; }

 private:
  WorkPool& m_pool;
  std::vector<f64> m_buffer;
};

}  // namespace morvane::engine
