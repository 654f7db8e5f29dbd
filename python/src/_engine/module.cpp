// morvane._engine: the package's own native module, built on the same core as _morvane. Its
// surface is the package's, not the extension's: factorization and solve with the interpreter
// lock released, watched for Ctrl-C and reporting progress; one factor type for every kind the
// package makes (the core's Factorization), applied to one or many columns and stored as one
// checked byte image. Values cross whole: the configuration is the core's FactorConfig (the
// package's Config derives from it), a solve's settings one SolveOptions, its outcome named
// fields. Arguments arrive checked and converted by the package (python/morvane), which owns
// the messages users see; the checks here keep a wrong call from reaching memory it must not.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "_engine/supervise.hpp"
#include "_morvane/factor.hpp"
#include "morvane/morvane.hpp"

namespace nb = nanobind;

namespace morvane::engine {
namespace {

template <class T>
using InArray = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using InMatrix = nb::ndarray<const f64, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using OutArray = nb::ndarray<f64, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using OutMatrix = nb::ndarray<f64, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

template <class T>
std::span<const T> elements(const InArray<T>& a) {
  return {a.data(), a.shape(0)};
}

template <class T>
std::vector<T> copy_of(const InArray<T>& a) {
  return std::vector<T>(a.data(), a.data() + a.shape(0));
}

// A new one-dimensional NumPy array owning `values`.
template <class T>
nb::ndarray<nb::numpy, T> numpy_array(std::vector<T>&& values) {
  auto* owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  const std::size_t shape[1] = {owned->size()};
  return nb::ndarray<nb::numpy, T>(owned->data(), 1, shape, owner);
}

template <class T>
nb::ndarray<nb::numpy, T> numpy_array(std::span<const T> values) {
  return numpy_array(std::vector<T>(values.begin(), values.end()));
}

// Refuses a right-hand side with a non-finite value, named by its position ("(row, column)"
// for `cols` columns, row-major): the application of such a vector is meaningless, and
// checking here, in one pass before the work starts, costs a fraction of the pass that follows.
void require_finite(std::span<const f64> values, const char* name, u64 cols) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) continue;
    const std::string where = cols == 0 ? std::to_string(i)
                                        : "(" + std::to_string(i / cols) + ", " +
                                              std::to_string(i % cols) + ")";
    throw nb::value_error((std::string(name) + " has a non-finite entry at " + where).c_str());
  }
}

[[noreturn]] void apply_failed(const ApplyError& error) {
  throw nb::value_error(to_message(error).c_str());
}

[[noreturn]] void morvane_failed(const MorvaneError& error) {
  throw nb::value_error(to_message(error).c_str());
}

// An indefinite factor would make conjugate gradient iterate on a wrong operator: refused.
// rows, when given, maps the factor's rows (interface indices) to the matrix's.
template <class F>
void require_semidefinite(const F& factor, std::span<const u32> rows = {}) {
  std::optional<IndefiniteFactor> bad = factor.indefinite();
  if (!bad) return;
  if (!rows.empty() && !bad->ground) bad->row = rows[bad->row];
  throw nb::value_error(to_message(*bad).c_str());
}

// ---- Calls into Python from a running call ---------------------------------------------------

// Engine calls in progress on this thread's Python callbacks: a solve or factorization started
// from its own callback would start a worker thread per level and wait on each, without end.
thread_local int t_in_callback = 0;

void refuse_reentry(const char* what) {
  if (t_in_callback > 0) {
    throw std::runtime_error(
        (std::string(what) + " cannot be called from a callback, progress or plan function of a "
                             "running morvane call; call it after that call has returned"));
  }
}

// Marks the calling thread as inside a callback while it lives.
struct InCallback {
  InCallback() { ++t_in_callback; }
  ~InCallback() { --t_in_callback; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

// supervise's progress report, marked as a callback.
nb::object guarded_report(nb::handle progress) {
  if (progress.is_none()) return nb::none();
  return nb::cpp_function([progress](nb::dict d) {
    InCallback inside;
    return progress(d);
  });
}

// ---- The matrix --------------------------------------------------------------------------------

// A CSR matrix as the engine holds it for one call: its own copies of the index arrays, checked
// (copied before they are checked, so that no other thread can change them between the check
// and their use), and the caller's values, which never decide an index.
class Matrix {
 public:
  Matrix(InArray<u32> indptr, InArray<u32> indices, InArray<f64> data, u64 n)
      : m_row_ptrs(copy_of(indptr)), m_col_indices(copy_of(indices)), m_data(std::move(data)) {
    if (n > UINT32_MAX) throw nb::value_error("matrix dimension exceeds u32::MAX");
    auto csr = CsrRef::create(m_row_ptrs, m_col_indices, elements(m_data), static_cast<u32>(n));
    if (!csr) morvane_failed(morvane_error::Csr{csr.error()});
    m_csr = *csr;
  }

  const CsrRef& csr() const { return m_csr; }
  u64 n() const { return m_csr.n; }

 private:
  std::vector<u32> m_row_ptrs;
  std::vector<u32> m_col_indices;
  InArray<f64> m_data;
  CsrRef m_csr;
};

// ---- The factor ----------------------------------------------------------------------------

// Workspaces of earlier applications, handed to one caller at a time (the lock is released
// while applying, so several may apply at once): an application then allocates nothing.
class Workspaces {
 public:
  Factorization::Workspace take() {
    std::lock_guard lock(m_mutex);
    if (m_free.empty()) return {};
    Factorization::Workspace w = std::move(m_free.back());
    m_free.pop_back();
    return w;
  }
  void give(Factorization::Workspace&& w) {
    std::lock_guard lock(m_mutex);
    if (m_free.size() < kKept) m_free.push_back(std::move(w));
  }

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex m_mutex;
  std::vector<Factorization::Workspace> m_free;
};

// The package's factor object: the core's Factorization, shared read-only between the copies
// nanobind makes, with a pool of workspaces.
class SharedFactorization {
 public:
  explicit SharedFactorization(Factorization factor)
      : m_factor(std::make_shared<const Factorization>(std::move(factor))),
        m_workspaces(std::make_shared<Workspaces>()) {}

  const Factorization& factor() const { return *m_factor; }

  // B: N x k, row-major; out: the same shape, B itself or disjoint from it; the work on
  // `threads` threads. vector: B is the caller's vector, whose positions are single indices.
  void apply_into(InMatrix b, OutMatrix out, u32 threads, bool vector) const {
    const Factorization& f = *m_factor;
    const u64 rows = b.shape(0);
    const u64 k = b.shape(1);
    if (rows != f.matrix_dim() || out.shape(0) != rows || out.shape(1) != k) {
      throw nb::value_error("b and out must both have shape (N, k)");
    }
    const f64* in = b.data();
    f64* result = out.data();
    if (in != result && in < result + rows * k && result < in + rows * k) {
      throw nb::value_error("out must be b itself or not overlap it");
    }
    if (k == 0) return;
    require_finite({in, rows * k}, "b", vector ? 0 : k);
    nb::gil_scoped_release unlocked;
    Factorization::Workspace work = m_workspaces->take();
    const auto applied = f.apply({in, rows * k}, {result, rows * k}, k, threads, work);
    m_workspaces->give(std::move(work));
    if (!applied) apply_failed(applied.error());
  }

  nb::bytes serialize() const {
    std::vector<unsigned char> bytes;
    {
      nb::gil_scoped_release unlocked;
      bytes = m_factor->serialize();
    }
    return nb::bytes(bytes.data(), bytes.size());
  }

  static SharedFactorization deserialize(nb::bytes data) {
    std::expected<Factorization, FormatError> factor;
    {
      nb::gil_scoped_release unlocked;
      factor = Factorization::deserialize({static_cast<const unsigned char*>(data.data()), data.size()});
    }
    if (!factor) throw nb::value_error(to_message(factor.error()).c_str());
    return SharedFactorization(std::move(*factor));
  }

  // The factor of a _morvane.Factor, laid out anew: the two extensions are built together
  // from the same core, so the module's object holds this core's Factor.
  static SharedFactorization from_factor(nb::handle object) {
    const nb::object type = nb::module_::import_("_morvane").attr("Factor");
    if (!nb::isinstance(object, type)) {
      throw nb::type_error("factor must be a _morvane.Factor");
    }
    Factor copy = reinterpret_cast<const morvane::py::PyFactor*>(object.ptr())->factor;
    nb::gil_scoped_release unlocked;
    return SharedFactorization(Factorization(StreamedFactor(std::move(copy)), std::nullopt));
  }

  nb::ndarray<nb::numpy, std::int64_t> components() const {
    std::vector<u32> labels(m_factor->matrix_dim());
    m_factor->block_labels(labels);
    return numpy_array(std::vector<std::int64_t>(labels.begin(), labels.end()));
  }

  // (kind, number, failure): ("InvalidPivot", vertex, 0 or 1) or ("WillNotFit", dim, -1), and
  // the record's text for the fallback warning.
  std::vector<std::tuple<std::string, u64, int, std::string>> fallbacks() const {
    std::vector<std::tuple<std::string, u64, int, std::string>> out;
    for (const FallbackRecord& record : m_factor->fallbacks()) {
      if (const auto* pivot = std::get_if<fallback::InvalidPivot>(&record)) {
        out.emplace_back("InvalidPivot", pivot->pivot.vertex, static_cast<int>(pivot->pivot.failure),
                         to_message(record));
      } else {
        out.emplace_back("WillNotFit", std::get<fallback::WillNotFit>(record).dim, -1,
                         to_message(record));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<const Factorization> m_factor;
  std::shared_ptr<Workspaces> m_workspaces;
};

// ---- Configuration and plans -------------------------------------------------------------------

FactorConfig make_config(u64 seed, std::optional<u32> split, bool exact, u64 max_dim, bool error_on_failure) {
  FactorConfig config;
  config.seed = seed;
  config.split = split;
  config.backend = exact ? BackendChoice::exact_below(max_dim, error_on_failure ? ExactFailure::Error
                                                                                 : ExactFailure::FallBackToApproximate)
                         : BackendChoice::approximate();
  return config;
}

// A plan's arrays, checked against the matrix: a wrong plan is the package's fault, but it
// must not reach the core's invariants.
void check_plan(const FactorPlan& plan, u64 n) {
  if (!plan.ordering.empty()) {
    if (plan.ordering.size() != n) throw nb::value_error("ordering must have one entry per row");
    std::vector<bool> seen(n, false);
    for (const u32 row : plan.ordering) {
      if (row >= n || seen[row]) throw nb::value_error("ordering must be a permutation of the rows");
      seen[row] = true;
    }
  }
  if (!plan.part_of.empty()) {
    if (!plan.ordering.empty()) throw nb::value_error("a plan has an ordering or parts, not both");
    if (plan.part_of.size() != n) throw nb::value_error("part_of must have one label per row");
    for (const u32 label : plan.part_of) {
      if (label >= plan.parts) throw nb::value_error("part_of labels must be below parts");
    }
  }
}

// precision: "double" or "single" (checked by the package before it gets here).
FactorPlan make_plan(std::optional<InArray<u32>> ordering, std::optional<InArray<u32>> part_of, u32 parts,
                     u64 repartition_rows, const std::string& precision) {
  if (parts == 0) throw nb::value_error("parts must be at least 1");
  if (precision != "double" && precision != "single") throw nb::value_error("precision must be \"double\" or \"single\"");
  FactorPlan plan;
  plan.precision = precision == "single" ? Precision::Single : Precision::Double;
  if (ordering) plan.ordering = copy_of(*ordering);
  if (part_of) plan.part_of = copy_of(*part_of);
  plan.parts = parts;
  plan.repartition_rows = repartition_rows;
  return plan;
}

const char* precision_name(Precision precision) {
  return precision == Precision::Single ? "single" : "double";
}

// ---- Factorization and solve -------------------------------------------------------------------

SharedFactorization factorize(const Matrix& matrix, const FactorConfig& config, const FactorPlan& plan,
                              u32 threads, nb::handle progress) {
  refuse_reentry("morvane.factorize");
  check_plan(plan, matrix.n());
  Control control;
  auto made = supervise(
      [&] { return factorize_planned(matrix.csr(), config, plan, FactorizeOptions{threads, &control, nullptr}); },
      control, guarded_report(progress));
  if (!made) morvane_failed(made.error());
  require_semidefinite(*made);
  return SharedFactorization(std::move(*made));
}

const char* method_name(Method m) {
  switch (m) {
    case Method::Factor: return "factor";
    case Method::Jacobi: return "jacobi";
    case Method::Auto: return "auto";
  }
  return "factor";
}

Method method_of(const std::string& name) {
  if (name == "factor") return Method::Factor;
  if (name == "jacobi") return Method::Jacobi;
  if (name == "auto") return Method::Auto;
  throw nb::value_error("method must be 'auto', 'factor' or 'jacobi'");
}

// A solve's options with its method: the one object the package hands over.
struct Options {
  SolveOptions solve;
  Method method = Method::Auto;
};

// What a solve found, with the factor as the package's object.
struct Solved {
  std::optional<SharedFactorization> factor;
  SolveOutcome outcome;
};

// Solves A X = B. b: N x k, row-major; x: N x k, row-major, the starting point on entry and the
// solution on return. `plan`, when not None, is called (with the interpreter lock) when the
// factor is about to be made, with a callable that tells whether the call was cancelled, and
// returns the FactorPlan; `callback`, when not None, after every
// iteration with a copy of the iterate (N x k), on the solving thread.
Solved solve(const Matrix& matrix, InMatrix b, OutMatrix x, const FactorConfig& config, const Options& given,
             nb::handle plan, nb::handle progress, nb::handle callback) {
  refuse_reentry("morvane.solve");
  const u64 n = matrix.n();
  const u64 k = b.shape(1);
  if (b.shape(0) != n || x.shape(0) != n || x.shape(1) != k) {
    throw nb::value_error("b and x must both have shape (N, k)");
  }
  require_finite({b.data(), n * k}, "b", k);
  require_finite({x.data(), n * k}, "x0", k);

  Control control;
  SolveOptions options = given.solve;
  options.control = &control;
  // An exception of a Python function the work calls is kept here and raised on the calling
  // thread once the work has stopped; the work itself is unwound by cancelling it.
  std::optional<nb::python_error> python_error;
  const auto call_python = [&](auto&& body) {
    nb::gil_scoped_acquire locked;
    if (python_error) throw Cancelled();
    try {
      InCallback inside;
      return body();
    } catch (nb::python_error& e) {
      python_error.emplace(std::move(e));
    }
    control.cancel = true;
    throw Cancelled();
  };
  if (!callback.is_none()) {
    options.on_iteration = [&](std::span<const f64> iterate) {
      call_python([&] {
        auto* owned = new std::vector<f64>(iterate.begin(), iterate.end());
        nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<f64>*>(p); });
        const std::size_t shape[2] = {n, k};
        callback(nb::ndarray<nb::numpy, f64>(owned->data(), 2, shape, owner));
        return 0;
      });
    };
  }
  if (!plan.is_none()) {
    options.plan = [&]() -> FactorPlan {
      return call_python([&] {
        // The plan may wait for work of its own (a partition in a child process): it polls
        // this to learn that the caller was interrupted.
        const nb::object cancelled = nb::cpp_function([&control] { return control.cancel.load(); });
        nb::object made = plan(cancelled);
        if (!nb::isinstance<FactorPlan>(made)) throw nb::type_error("a plan function must return a FactorPlan");
        FactorPlan p = nb::cast<FactorPlan>(made);
        check_plan(p, n);
        return p;
      });
    };
  }

  std::expected<SolveOutcome, MorvaneError> outcome;
  try {
    outcome = supervise(
        [&] { return morvane::solve(matrix.csr(), config, {b.data(), n * k}, {x.data(), n * k}, k, given.method, options); },
        control, guarded_report(progress));
  } catch (const Cancelled&) {
    if (python_error) throw std::move(*python_error);
    throw;
  }
  if (python_error) throw std::move(*python_error);
  if (!outcome) morvane_failed(outcome.error());
  if (outcome->indefinite) throw nb::value_error(to_message(*outcome->indefinite).c_str());
  Solved solved;
  if (outcome->factor) {
    solved.factor.emplace(std::move(*outcome->factor));
    outcome->factor.reset();
  }
  solved.outcome = std::move(*outcome);
  return solved;
}

// ---- A matrix whose rows are spread over processes -----------------------------------------------

// One part of a matrix whose rows are spread over processes (morvane.petsc's decomposed mode):
// read-only once made and shared between copies. Its passes take the caller's arrays, so one
// object serves one application at a time per work array.
class DecomposedPartition {
 public:
  explicit DecomposedPartition(DecomposedPart part)
      : m_part(std::make_shared<const DecomposedPart>(std::move(part))) {}

  const DecomposedPart& part() const { return *m_part; }

  // rhs: the part's rows of the right-hand side; work: work_size values, read by backward next;
  // sent: one value per touched interface row.
  void forward(InArray<f64> rhs, OutArray work, OutArray sent) const {
    const DecomposedPart& p = *m_part;
    if (rhs.shape(0) != p.row_count()) throw nb::value_error("rhs must have one value per row of the part");
    if (work.shape(0) != p.work_size()) throw nb::value_error("work must have work_size values");
    if (sent.shape(0) != p.touched().size()) throw nb::value_error("sent must have one value per touched row");
    require_finite(elements(rhs), "rhs", 0);
    nb::gil_scoped_release unlocked;
    p.forward(elements(rhs), {work.data(), work.shape(0)}, {sent.data(), sent.shape(0)});
  }

  // received: the interface factor's result at the touched rows; out: the part's rows, of
  // which the interior ones are written.
  void backward(InArray<f64> received, OutArray work, OutArray out) const {
    const DecomposedPart& p = *m_part;
    if (received.shape(0) != p.touched().size()) {
      throw nb::value_error("received must have one value per touched row");
    }
    if (work.shape(0) != p.work_size()) throw nb::value_error("work must have work_size values");
    if (out.shape(0) != p.row_count()) throw nb::value_error("out must have one value per row of the part");
    nb::gil_scoped_release unlocked;
    p.backward(elements(received), {work.data(), work.shape(0)}, {out.data(), out.shape(0)});
  }

 private:
  std::shared_ptr<const DecomposedPart> m_part;
};

// (a, b, weight) arrays of a list of edges.
nb::tuple edge_arrays(std::span<const InterfaceEdge> edges) {
  std::vector<u32> a, b;
  std::vector<f64> w;
  a.reserve(edges.size());
  b.reserve(edges.size());
  w.reserve(edges.size());
  for (const InterfaceEdge& e : edges) {
    a.push_back(e.a);
    b.push_back(e.b);
    w.push_back(e.weight);
  }
  return nb::make_tuple(numpy_array(std::move(a)), numpy_array(std::move(b)), numpy_array(std::move(w)));
}

// Part `part` of an n x n matrix: its rows first .. first + len(indptr) - 2 as CSR with the
// matrix's column numbers, first_entry the position of its first stored entry in the whole
// matrix. The structure is checked here (after copying the index arrays, which the core
// trusts), the values by the core.
DecomposedPartition decompose_part(InArray<u32> indptr, InArray<u32> indices, InArray<f64> data,
                                   u64 first, u64 n, u64 first_entry, u32 part, const FactorConfig& config) {
  if (n >= UINT32_MAX) throw nb::value_error("matrix dimension exceeds u32::MAX - 1");
  const std::vector<u32> row_ptrs = copy_of(indptr);
  const std::vector<u32> cols = copy_of(indices);
  if (row_ptrs.empty()) throw nb::value_error("indptr must have one entry more than the part has rows");
  const u64 rows = row_ptrs.size() - 1;
  if (first > n || rows > n - first) throw nb::value_error("the part's rows must lie inside the matrix");
  if (data.shape(0) != cols.size()) throw nb::value_error("indices and data must have the same length");
  if (row_ptrs[0] != 0 || row_ptrs[rows] != cols.size()) {
    throw nb::value_error("indptr must start at 0 and end at the number of entries");
  }
  for (u64 i = 0; i < rows; ++i) {
    if (row_ptrs[i + 1] < row_ptrs[i]) throw nb::value_error("indptr must not decrease");
  }
  for (u64 i = 0; i < rows; ++i) {
    for (u32 p = row_ptrs[i]; p < row_ptrs[i + 1]; ++p) {
      if (cols[p] >= n) throw nb::value_error("indices must be below the matrix dimension");
      if (p > row_ptrs[i] && cols[p] <= cols[p - 1]) {
        throw nb::value_error("indices must increase strictly within each row");
      }
    }
  }
  std::expected<DecomposedPart, MorvaneError> made;
  {
    nb::gil_scoped_release unlocked;
    made = morvane::decompose_part(PartRowsRef{row_ptrs, cols, elements(data)}, first, n, first_entry,
                                   part, config);
  }
  if (!made) morvane_failed(made.error());
  // A negative pivot would make conjugate gradient iterate on an indefinite operator, as the
  // threaded factor refuses it: its row in the whole matrix.
  if (std::optional<IndefiniteFactor> bad = made->indefinite()) {
    bad->row += first;
    throw nb::value_error(to_message(*bad).c_str());
  }
  return DecomposedPartition(std::move(*made));
}

// Node `node` of a level above the parts: its rows (ascending), the contributions to them (edges
// a < b with their source and index; excess with its source), the level's labels (bounds of the
// level-0 parts, the level's node of every one) and the level's configuration; see
// morvane::decompose_level. Arrays of mismatched lengths or values no elimination could give
// are refused here, before the core trusts them.
DecomposedPartition decompose_level(InArray<u32> rows, InArray<u32> a, InArray<u32> b, InArray<f64> weights,
                                    InArray<u32> sources, InArray<u64> indices, InArray<u32> excess_rows,
                                    InArray<f64> excess_weights, InArray<u32> excess_sources,
                                    InArray<u64> bounds, InArray<u32> node_of, u32 node,
                                    const FactorConfig& config) {
  const u64 count = a.shape(0);
  if (b.shape(0) != count || weights.shape(0) != count || sources.shape(0) != count || indices.shape(0) != count) {
    throw nb::value_error("a, b, weights, sources and indices must have the same length");
  }
  const u64 excess_count = excess_rows.shape(0);
  if (excess_weights.shape(0) != excess_count || excess_sources.shape(0) != excess_count) {
    throw nb::value_error("excess_rows, excess_weights and excess_sources must have the same length");
  }
  if (bounds.shape(0) != node_of.shape(0) + 1) throw nb::value_error("bounds must have one value more than node_of");
  std::vector<LevelEdge> edges(count);
  for (u64 e = 0; e < count; ++e) {
    const f64 w = weights.data()[e];
    if (!(std::isfinite(w) && w > 0.0)) throw nb::value_error("weights must be finite and positive");
    edges[e] = LevelEdge{a.data()[e], b.data()[e], w, sources.data()[e], indices.data()[e]};
  }
  std::vector<LevelExcess> excess(excess_count);
  for (u64 e = 0; e < excess_count; ++e) {
    const f64 w = excess_weights.data()[e];
    if (!(std::isfinite(w) && w >= 0.0)) throw nb::value_error("excess must be finite and non-negative");
    excess[e] = LevelExcess{excess_rows.data()[e], w, excess_sources.data()[e]};
  }
  const std::vector<u32> held = copy_of(rows);
  const std::vector<u64> part_bounds = copy_of(bounds);
  const std::vector<u32> labels = copy_of(node_of);
  std::optional<DecomposedPart> made;
  {
    nb::gil_scoped_release unlocked;
    made.emplace(morvane::decompose_level(held, edges, excess, part_bounds, labels, node, config));
  }
  if (std::optional<IndefiniteFactor> bad = made->indefinite()) {
    bad->row = held[bad->row];
    throw nb::value_error(to_message(*bad).c_str());
  }
  return DecomposedPartition(std::move(*made));
}

// The next level's node of every label, from the edges counted between labels (p < q, in
// (p, q) order, each pair once) and the labels holding interface rows; see morvane::pair_counted.
nb::tuple pair_counted(InArray<u32> p, InArray<u32> q, InArray<u64> edges, InArray<bool> present, u32 parts) {
  const u64 count = p.shape(0);
  if (q.shape(0) != count || edges.shape(0) != count) throw nb::value_error("p, q and edges must have the same length");
  if (present.shape(0) != parts) throw nb::value_error("present must have one flag per label");
  std::vector<LabelPairCount> counted(count);
  for (u64 i = 0; i < count; ++i) {
    counted[i] = LabelPairCount{p.data()[i], q.data()[i], edges.data()[i]};
    if (!(counted[i].p < counted[i].q && counted[i].q < parts && counted[i].edges > 0) ||
        (i > 0 && std::pair(counted[i - 1].p, counted[i - 1].q) >= std::pair(counted[i].p, counted[i].q))) {
      throw nb::value_error("counted pairs must be p < q < parts, ascending, each once, with edges");
    }
  }
  std::vector<unsigned char> flags(parts);
  for (u32 k = 0; k < parts; ++k)
    flags[k] = present.data()[k] ? 1 : 0;
  for (const LabelPairCount& c : counted) {
    if (flags[c.p] == 0 || flags[c.q] == 0) throw nb::value_error("counted pairs must join present labels");
  }
  auto [group_of, groups] = morvane::pair_counted(counted, flags, parts);
  return nb::make_tuple(numpy_array(std::move(group_of)), groups);
}

// The interface matrix of `parts` parts, assembled by the caller in part order (see
// morvane::factorize_interface), and its factor, partitioned again when interface_parts (the
// part of every interface row) let a large interface be.
SharedFactorization factorize_interface(InArray<u32> interface_rows, InArray<u32> a, InArray<u32> b,
                                        InArray<f64> weights, InArray<f64> excess, u32 parts,
                                        const FactorConfig& config, u32 threads,
                                        std::optional<InArray<u32>> interface_parts, u64 repartition_rows) {
  const u64 m = interface_rows.shape(0);
  if (m >= UINT32_MAX) throw nb::value_error("the interface exceeds u32::MAX - 1 rows");
  if (excess.shape(0) != m) throw nb::value_error("excess must have one value per interface row");
  const u64 count = a.shape(0);
  if (b.shape(0) != count || weights.shape(0) != count) {
    throw nb::value_error("a, b and weights must have the same length");
  }
  std::vector<InterfaceEdge> edges(count);
  for (u64 e = 0; e < count; ++e) {
    const u32 x = a.data()[e];
    const u32 y = b.data()[e];
    const f64 w = weights.data()[e];
    if (!(x < y && y < m)) throw nb::value_error("edges must join interface indices a < b below the interface's size");
    if (!(std::isfinite(w) && w > 0.0)) throw nb::value_error("weights must be finite and positive");
    edges[e] = InterfaceEdge{x, y, w};
  }
  std::vector<f64> own_excess = copy_of(excess);
  for (const f64 e : own_excess) {
    if (!(std::isfinite(e) && e >= 0.0)) throw nb::value_error("excess must be finite and non-negative");
  }
  std::vector<u32> labels;
  if (interface_parts) {
    if (interface_parts->shape(0) != m) throw nb::value_error("interface_parts must have one part per interface row");
    labels = copy_of(*interface_parts);
    for (const u32 label : labels) {
      if (label >= parts) throw nb::value_error("interface_parts must be below parts");
    }
  }
  const std::vector<u32> rows = copy_of(interface_rows);
  std::expected<InterfaceFactor, MorvaneError> made;
  {
    nb::gil_scoped_release unlocked;
    made = morvane::factorize_interface(rows, std::move(edges), std::move(own_excess), parts, config,
                                        FactorizeOptions{threads, nullptr, nullptr}, labels,
                                        repartition_rows);
  }
  if (!made) morvane_failed(made.error());
  // The interface matrix's edges are the caller's to count.
  if (made->partitioned) {
    require_semidefinite(*made->partitioned, rows);
    return SharedFactorization(Factorization(PartitionedFactor(*made->partitioned), std::nullopt));
  }
  require_semidefinite(made->whole, rows);
  return SharedFactorization(Factorization(std::move(made->whole), std::nullopt));
}

}  // namespace
}  // namespace morvane::engine

NB_MODULE(_engine, m) {
  using namespace morvane;
  using namespace morvane::engine;
  m.doc() = "The native engine of the morvane package: factorization, solve and fast application.";
  // Objects of this module may outlive the interpreter's own shutdown in the hands of other
  // libraries (PETSc keeps a preconditioner's context, with its Config, until it finalizes),
  // which nanobind would report on stderr as leaks at exit. The package's tests look for
  // leaks themselves (reference counts and traced memory over repeated calls).
  nb::set_leak_warnings(false);

  static nb::exception<InternalError> internal_error(m, "InternalError", PyExc_BaseException);
  // A cancelled call reaches Python only when the interrupt that cancelled it has been lost;
  // it then reads as the KeyboardInterrupt it was.
  static nb::exception<Cancelled> cancelled(m, "Cancelled", PyExc_KeyboardInterrupt);

  // The core's configuration; morvane.Config derives from it and gives it its Python manners.
  nb::class_<FactorConfig>(m, "FactorConfig")
      .def(
          "__init__",
          [](FactorConfig* self, u64 seed, std::optional<u32> split, bool exact, u64 max_dim,
             bool error_on_failure) { new (self) FactorConfig(make_config(seed, split, exact, max_dim, error_on_failure)); },
          nb::arg("seed"), nb::arg("split").none(), nb::arg("exact"), nb::arg("max_dim"),
          nb::arg("error_on_failure"))
      .def_prop_ro("seed", [](const FactorConfig& c) { return c.seed; })
      .def_prop_ro("split", [](const FactorConfig& c) { return c.split; })
      .def_prop_ro("_exact", [](const FactorConfig& c) { return c.backend.kind == BackendChoice::Kind::ExactBelow; })
      .def_prop_ro("_max_dim", [](const FactorConfig& c) { return c.backend.max_dim; })
      .def_prop_ro("_error_on_failure",
                   [](const FactorConfig& c) { return c.backend.on_failure == ExactFailure::Error; });

  nb::class_<FactorPlan>(m, "FactorPlan")
      .def(nb::new_(&make_plan), nb::arg("ordering").none() = nb::none(), nb::arg("part_of").none() = nb::none(),
           nb::arg("parts") = 1, nb::arg("repartition_rows") = kRepartitionRows, nb::arg("precision") = "double")
      .def_prop_ro("parts", [](const FactorPlan& p) { return p.parts; })
      .def_prop_ro("precision", [](const FactorPlan& p) { return precision_name(p.precision); })
      .def_prop_ro("renumbered", [](const FactorPlan& p) { return !p.ordering.empty(); });

  nb::class_<Options>(m, "SolveOptions")
      .def(
          "__init__",
          [](Options* self, const std::string& method, f64 rtol, f64 atol, u64 maxiter, u32 threads,
             u64 warmup_budget) {
            new (self) Options();
            self->method = method_of(method);
            self->solve.rtol = rtol;
            self->solve.atol = atol;
            self->solve.maxiter = maxiter;
            self->solve.threads = threads;
            self->solve.warmup_budget = warmup_budget;
          },
          nb::arg("method"), nb::arg("rtol"), nb::arg("atol"), nb::arg("maxiter"), nb::arg("threads"),
          nb::arg("warmup_budget"))
      .def_prop_ro("method", [](const Options& o) { return method_name(o.method); })
      .def_prop_ro("rtol", [](const Options& o) { return o.solve.rtol; })
      .def_prop_ro("atol", [](const Options& o) { return o.solve.atol; })
      .def_prop_ro("maxiter", [](const Options& o) { return o.solve.maxiter; })
      .def_prop_ro("threads", [](const Options& o) { return o.solve.threads; });

  nb::class_<Matrix>(m, "Matrix")
      .def(nb::init<InArray<u32>, InArray<u32>, InArray<f64>, u64>(), nb::arg("indptr"), nb::arg("indices"),
           nb::arg("data"), nb::arg("n"))
      .def_prop_ro("n", &Matrix::n);

  nb::class_<SharedFactorization>(m, "Factorization")
      .def_prop_ro("n", [](const SharedFactorization& f) { return f.factor().n(); })
      .def_prop_ro("matrix_dim", [](const SharedFactorization& f) { return f.factor().matrix_dim(); })
      .def_prop_ro("n_steps", [](const SharedFactorization& f) { return f.factor().step_count(); })
      .def_prop_ro("entries", [](const SharedFactorization& f) { return f.factor().entry_count(); })
      .def_prop_ro("nbytes", [](const SharedFactorization& f) { return f.factor().byte_size(); })
      .def_prop_ro("matrix_edges", [](const SharedFactorization& f) { return f.factor().matrix_edges(); })
      .def_prop_ro("parts", [](const SharedFactorization& f) { return f.factor().part_count(); })
      .def_prop_ro("precision", [](const SharedFactorization& f) { return precision_name(f.factor().precision()); })
      .def_prop_ro("levels", [](const SharedFactorization& f) { return f.factor().levels(); })
      .def_prop_ro("interface_rows", [](const SharedFactorization& f) { return f.factor().interface_row_count(); })
      // A partitioned factor's interface rows, the outermost level's first, then every level's
      // partitioned again; empty for the ordinary factor.
      .def_prop_ro("interface_rows_by_level",
                   [](const SharedFactorization& f) {
                     std::vector<u64> rows;
                     for (const PartitionedFactor* p = f.factor().partitioned(); p != nullptr; p = p->interface_parts())
                       rows.push_back(p->interface_rows().size());
                     return rows;
                   })
      .def_prop_ro("ordering",
                   [](const SharedFactorization& f) -> std::optional<nb::ndarray<nb::numpy, u32>> {
                     if (f.factor().ordering().empty()) return std::nullopt;
                     return numpy_array(f.factor().ordering());
                   },
                   nb::rv_policy::move)
      .def("traffic_bytes",
           [](const SharedFactorization& f, u64 columns) -> std::optional<u64> {
             const StreamedFactor* s = f.factor().streamed();
             if (s == nullptr) return std::nullopt;
             return s->traffic_bytes(columns);
           },
           nb::arg("columns"))
      .def("components", &SharedFactorization::components)
      .def("grounded", [](const SharedFactorization& f) { return f.factor().grounded(); })
      .def("fallbacks", &SharedFactorization::fallbacks)
      .def("apply_into", &SharedFactorization::apply_into, nb::arg("b"), nb::arg("out"), nb::arg("threads"),
           nb::arg("vector") = false)
      .def("serialize", &SharedFactorization::serialize)
      .def_static("deserialize", &SharedFactorization::deserialize, nb::arg("data"))
      .def_static("from_factor", &SharedFactorization::from_factor, nb::arg("factor"));

  nb::class_<ColumnOutcome>(m, "Column")
      .def_ro("iterations", &ColumnOutcome::iterations)
      .def_ro("warmup_iterations", &ColumnOutcome::warmup_iterations)
      .def_ro("converged", &ColumnOutcome::converged)
      .def_prop_ro("method", [](const ColumnOutcome& c) { return method_name(c.finished_by); })
      .def_ro("residual", &ColumnOutcome::residual)
      .def_ro("rhs_removed", &ColumnOutcome::rhs_removed)
      .def_prop_ro(
          "history", [](const ColumnOutcome& c) { return numpy_array(std::span<const f64>(c.history)); },
          nb::rv_policy::move);

  nb::class_<Solved>(m, "SolveOutcome")
      .def_ro("factor", &Solved::factor)
      .def_prop_ro("columns", [](const Solved& s) { return s.outcome.columns; })
      .def_prop_ro("labels",
                   [](const Solved& s) {
                     const auto& l = s.outcome.labels;
                     return numpy_array(std::vector<std::int64_t>(l.begin(), l.end()));
                   },
                   nb::rv_policy::move)
      .def_prop_ro("grounded", [](const Solved& s) { return s.outcome.grounded; })
      .def_prop_ro("matrix_edges", [](const Solved& s) { return s.outcome.stats.matrix_edges; })
      .def_prop_ro("factor_seconds", [](const Solved& s) { return s.outcome.factor_seconds; })
      .def_prop_ro("solve_seconds", [](const Solved& s) { return s.outcome.solve_seconds; });

  m.def("factorize", &morvane::engine::factorize, nb::arg("matrix"), nb::arg("config"), nb::arg("plan"), nb::arg("threads"),
        nb::arg("progress").none() = nb::none());
  m.def("solve", &morvane::engine::solve, nb::arg("matrix"), nb::arg("b"), nb::arg("x"), nb::arg("config"), nb::arg("options"),
        nb::arg("plan").none() = nb::none(), nb::arg("progress").none() = nb::none(),
        nb::arg("callback").none() = nb::none());

  m.def("decompose_part", &morvane::engine::decompose_part, nb::arg("indptr"), nb::arg("indices"), nb::arg("data"),
        nb::arg("first"), nb::arg("n"), nb::arg("first_entry"), nb::arg("part"), nb::arg("config"));
  m.def("decompose_level", &morvane::engine::decompose_level, nb::arg("rows"), nb::arg("a"), nb::arg("b"),
        nb::arg("weights"), nb::arg("sources"), nb::arg("indices"), nb::arg("excess_rows"), nb::arg("excess_weights"),
        nb::arg("excess_sources"), nb::arg("bounds"), nb::arg("node_of"), nb::arg("node"), nb::arg("config"));
  m.def("pair_counted", &morvane::engine::pair_counted, nb::arg("p"), nb::arg("q"), nb::arg("edges"), nb::arg("present"),
        nb::arg("parts"));
  m.def("part_seed", &morvane::part_seed, nb::arg("seed"), nb::arg("part"));
  m.def("factorize_interface", &morvane::engine::factorize_interface, nb::arg("interface_rows"), nb::arg("a"), nb::arg("b"),
        nb::arg("weights"), nb::arg("excess"), nb::arg("parts"), nb::arg("config"), nb::arg("threads"),
        nb::arg("interface_parts").none() = nb::none(), nb::arg("repartition_rows") = kRepartitionRows);

  nb::class_<DecomposedPartition>(m, "DecomposedPart")
      .def_prop_ro("first", [](const DecomposedPartition& p) { return p.part().first(); })
      .def_prop_ro("row_count", [](const DecomposedPartition& p) { return p.part().row_count(); })
      .def_prop_ro("work_size", [](const DecomposedPartition& p) { return p.part().work_size(); })
      .def_prop_ro("n_steps", [](const DecomposedPartition& p) { return p.part().part().steps; })
      .def_prop_ro("entries", [](const DecomposedPartition& p) { return p.part().part().targets.size(); })
      .def_prop_ro("nbytes", [](const DecomposedPartition& p) { return p.part().byte_size(); })
      .def("interface_rows", [](const DecomposedPartition& p) { return numpy_array(p.part().interface_rows()); })
      .def("interface_excess", [](const DecomposedPartition& p) { return numpy_array(p.part().interface_excess()); })
      .def("interface_edges", [](const DecomposedPartition& p) { return edge_arrays(p.part().interface_edges()); })
      .def("touched", [](const DecomposedPartition& p) { return numpy_array(p.part().touched()); })
      .def("schur_edges", [](const DecomposedPartition& p) { return edge_arrays(p.part().schur_edges()); })
      .def("schur_excess",
           [](const DecomposedPartition& p) {
             return nb::make_tuple(numpy_array(p.part().schur_excess_rows()), numpy_array(p.part().schur_excess()));
           })
      .def("forward", &DecomposedPartition::forward, nb::arg("rhs"), nb::arg("work"), nb::arg("sent"))
      .def("backward", &DecomposedPartition::backward, nb::arg("received"), nb::arg("work"), nb::arg("out"));
}
