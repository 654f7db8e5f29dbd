// Long work on a thread of its own, watched by the calling thread. The caller holds the
// interpreter lock and is the one thread that can run Python's signal handlers, so it waits
// without the lock and wakes up every tick: it delivers pending signals (a Ctrl-C raises
// KeyboardInterrupt in it, which tells the work to stop through the control's cancel flag) and
// reports progress through a Python callable, at most every `kReportSeconds`. The work itself
// never touches Python, so the worker needs no lock; when the work ends in any way, the worker
// has been joined before the caller returns, and nothing of it is left running. A system that
// refuses the worker thread (a limit on processes or address space) gets a RuntimeError that
// says so, before any work has started.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "morvane/morvane.hpp"

namespace morvane::engine {

namespace nb = nanobind;

inline constexpr std::chrono::milliseconds kTick{50};
inline constexpr double kReportSeconds = 0.25;
inline constexpr const char* kRefusedThread =
    "could not start the thread that runs the work: the system refuses new threads (a limit on "
    "processes, threads or address space is reached, as set by ulimit -u or -v or a container's "
    "pids limit)";

// A snapshot of the control for a progress callback: a dict with the elimination steps done of
// their total, the conjugate-gradient iterations done and the largest relative residual of the
// columns still iterating.
inline nb::dict progress_of(const Control& control) {
  nb::dict d;
  d["factor_steps"] = control.done.load(std::memory_order_relaxed);
  d["factor_total"] = control.total.load(std::memory_order_relaxed);
  d["iterations"] = control.iterations.load(std::memory_order_relaxed);
  d["residual"] = control.residual.load(std::memory_order_relaxed);
  return d;
}

// Runs work() on a worker thread and returns its result; `report` is a callable or None. The
// caller holds the interpreter lock. A pending signal's exception, or one raised by `report`,
// cancels the work and is raised here once the worker has stopped.
template <class Work>
auto supervise(Work&& work, Control& control, nb::handle report) -> decltype(work()) {
  using Result = decltype(work());
  std::optional<Result> result;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;

  std::thread worker;
  try {
    worker = std::thread([&] {
      // The C++ runtime's thread-local data, which the thread's first exception needs: taken
      // now, while there is room, since a failure to allocate it ends the process.
      (void)std::uncaught_exceptions();
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        finished = true;
      }
      finished_cv.notify_all();
    });
  } catch (const std::system_error&) {
    PyErr_SetString(PyExc_RuntimeError, kRefusedThread);
    throw nb::python_error();
  }

  const auto join = [&] {
    nb::gil_scoped_release unlocked;
    worker.join();
  };
  auto last_report = std::chrono::steady_clock::now();
  while (true) {
    {
      nb::gil_scoped_release unlocked;
      std::unique_lock lock(mutex);
      finished_cv.wait_for(lock, kTick, [&] { return finished; });
      if (finished) break;
    }
    std::optional<nb::python_error> raised;
    if (PyErr_CheckSignals() < 0) {
      raised.emplace();
    } else if (!report.is_none() &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - last_report).count() >=
                   kReportSeconds) {
      last_report = std::chrono::steady_clock::now();
      try {
        report(progress_of(control));
      } catch (nb::python_error& e) {
        raised.emplace(std::move(e));
      } catch (...) {
        // Any other failure of the report (memory for its dict, a C++ exception of its own)
        // stops the work too: leaving with the worker unjoined would end the process.
        control.cancel = true;
        join();
        throw;
      }
    }
    if (raised) {
      control.cancel = true;
      join();
      throw std::move(*raised);
    }
  }
  join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace morvane::engine
