// morvane._engine: the package's own native module, built on the same core as _morvane. Its
// surface is the package's, not the extension's: factorization and solve with the interpreter
// lock released, watched for Ctrl-C and reporting progress; the factor laid out for streaming
// (StreamedFactor) with single and blocked applications; pickling through the checked byte
// image; and what the core found about the matrix. Arguments arrive checked and converted by
// the package (python/morvane), which owns the messages users see; the checks here keep a
// wrong call from reaching memory it must not.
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
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "_engine/supervise.hpp"
#include "_engine/work_pool.hpp"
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

// A new one-dimensional NumPy array owning `values`.
template <class T>
nb::ndarray<nb::numpy, T> numpy_array(std::vector<T>&& values) {
  auto* owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  const std::size_t shape[1] = {owned->size()};
  return nb::ndarray<nb::numpy, T>(owned->data(), 1, shape, owner);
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

// The right-hand sides of a blocked application, after checking that B is N x k with finite
// values and that out has B's shape: what both factor types check before they release the
// interpreter lock.
std::span<const f64> checked_block(const InMatrix& b, const OutMatrix& out, u64 matrix_dim) {
  const u64 rows = b.shape(0);
  const u64 k = b.shape(1);
  if (rows != matrix_dim || out.shape(0) != rows || out.shape(1) != k) {
    throw nb::value_error("b and out must both have shape (N, k)");
  }
  const std::span<const f64> in{b.data(), rows * k};
  require_finite(in, "b", k);
  return in;
}

[[noreturn]] void solve_failed(const SolveError& error) {
  throw nb::value_error(to_message(error).c_str());
}

FactorConfig config_of(u64 seed, u32 split, bool exact, u64 max_dim, bool error_on_failure) {
  FactorConfig config;
  config.seed = seed;
  if (split != 0) config.split = split;
  config.backend = exact ? BackendChoice::exact_below(max_dim, error_on_failure
                                                                   ? ExactFailure::Error
                                                                   : ExactFailure::FallBackToApproximate)
                         : BackendChoice::approximate();
  return config;
}

// The matrix as the engine's own copies of its index arrays, checked: copied before they are
// checked, so that no other thread can change them between the check and their use. The
// values stay the caller's (they never decide an index).
struct Matrix {
  std::vector<u32> row_ptrs;
  std::vector<u32> col_indices;
  std::expected<CsrRef, CsrError> csr;

  Matrix(const InArray<u32>& indptr, const InArray<u32>& indices, const InArray<f64>& data, u64 n)
      : row_ptrs(indptr.data(), indptr.data() + indptr.shape(0)),
        col_indices(indices.data(), indices.data() + indices.shape(0)),
        csr(CsrRef::create(row_ptrs, col_indices, elements(data), static_cast<u32>(n))) {}
};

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

// The package's factor object: the streamed layout, shared read-only between copies, with
// what the factorization reported about the matrix and a pool of scratch buffers.
class Factorization {
 public:
  Factorization(StreamedFactor factor, u64 matrix_edges)
      : m_factor(std::make_shared<const StreamedFactor>(std::move(factor))),
        m_matrix_edges(matrix_edges),
        m_pool(std::make_shared<WorkPool>()) {}

  const StreamedFactor& factor() const { return *m_factor; }
  u64 matrix_edges() const { return m_matrix_edges; }

  // b: up to N values (shorter counts as zero-padded); out: N values.
  void apply_into(InArray<f64> b, OutArray out) const {
    const StreamedFactor& f = *m_factor;
    if (out.shape(0) != f.matrix_dim()) throw nb::value_error("out has the wrong length");
    require_finite(elements(b), "b", 0);
    nb::gil_scoped_release unlocked;
    PooledWork work(*m_pool, f.n());
    const auto applied = f.apply(elements(b), {out.data(), out.shape(0)}, work.span());
    if (!applied) solve_failed(applied.error());
  }

  // B: N x k, row-major; out: the same shape (may be B itself); split between `threads`.
  void apply_block_into(InMatrix b, OutMatrix out, u32 threads) const {
    const StreamedFactor& f = *m_factor;
    const u64 rows = b.shape(0);
    const u64 k = b.shape(1);
    const std::span<const f64> in = checked_block(b, out, f.matrix_dim());
    nb::gil_scoped_release unlocked;
    std::expected<void, SolveError> applied;
    if (threads > 1) {
      applied = f.apply_block_threaded(in, {out.data(), rows * k}, k, threads);
    } else {
      PooledWork work(*m_pool, f.work_values(k));
      applied = f.apply_block(in, {out.data(), rows * k}, k, work.span());
    }
    if (!applied) solve_failed(applied.error());
  }

  nb::bytes serialize() const {
    std::vector<unsigned char> bytes;
    {
      nb::gil_scoped_release unlocked;
      bytes = m_factor->serialize();
    }
    // The matrix's edge count travels after the factor's own image.
    const u64 edges = m_matrix_edges;
    bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(&edges),
                 reinterpret_cast<const unsigned char*>(&edges) + sizeof(edges));
    return nb::bytes(bytes.data(), bytes.size());
  }

  static Factorization deserialize(nb::bytes data) {
    if (data.size() < sizeof(u64)) {
      throw nb::value_error(to_message(FormatError(format_error::NotAFactor{})).c_str());
    }
    const auto* p = static_cast<const unsigned char*>(data.data());
    const std::size_t image = data.size() - sizeof(u64);
    u64 edges = 0;
    std::memcpy(&edges, p + image, sizeof(edges));
    std::expected<StreamedFactor, FormatError> factor;
    {
      nb::gil_scoped_release unlocked;
      factor = StreamedFactor::deserialize({p, image});
    }
    if (!factor) throw nb::value_error(to_message(factor.error()).c_str());
    return Factorization(std::move(*factor), edges);
  }

  nb::ndarray<nb::numpy, std::int64_t> components() const {
    const StreamedFactor& f = *m_factor;
    std::vector<u32> labels(f.matrix_dim());
    f.block_labels(labels);
    return numpy_array(std::vector<std::int64_t>(labels.begin(), labels.end()));
  }

  std::vector<bool> grounded() const {
    std::vector<bool> out;
    for (const StreamedFactor::BlockSpan& span : m_factor->blocks())
      out.push_back(!span.singular);
    return out;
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
  std::shared_ptr<const StreamedFactor> m_factor;
  u64 m_matrix_edges;
  // Shared, like the factor, between the copies nanobind makes when it moves a result out.
  std::shared_ptr<WorkPool> m_pool;
};

// The package's partitioned factor: read-only and shared between copies, like Factorization.
class PartitionedFactorization {
 public:
  PartitionedFactorization(PartitionedFactor factor, u64 matrix_edges)
      : PartitionedFactorization(std::make_shared<const PartitionedFactor>(std::move(factor)), matrix_edges) {}
  PartitionedFactorization(std::shared_ptr<const PartitionedFactor> factor, u64 matrix_edges)
      : m_factor(std::move(factor)),
        m_matrix_edges(matrix_edges),
        m_workspaces(std::make_shared<Workspaces>()) {}

  const PartitionedFactor& factor() const { return *m_factor; }
  u64 matrix_edges() const { return m_matrix_edges; }

  // B: N x k, row-major; out: the same shape (may be B itself); the parts on `threads` threads.
  void apply_block_into(InMatrix b, OutMatrix out, u32 threads) const {
    const PartitionedFactor& f = *m_factor;
    const u64 rows = b.shape(0);
    const u64 k = b.shape(1);
    const std::span<const f64> in = checked_block(b, out, f.matrix_dim());
    nb::gil_scoped_release unlocked;
    PartitionedWorkspace workspace = m_workspaces->take();
    const auto applied = f.apply_block(in, {out.data(), rows * k}, k, threads, &workspace);
    m_workspaces->give(std::move(workspace));
    if (!applied) solve_failed(applied.error());
  }

  // The arrays of the factor, for pickling: (matrix_dim, parts, interface rows, interface
  // factor, singular rows, singular ends, matrix edges); parts as tuples (rows, slots, scales,
  // ends, targets, fractions, steps); the interface factor as its checked image, or for a
  // partitioned interface as its own tuple of this form (with 0 matrix edges).
  nb::tuple state() const { return state_of(*m_factor, m_matrix_edges); }

  // The inverse of state(). The interface image is checked as Factorization's is; every index
  // of the rest is checked against its array by PartitionedFactor's constructor (an
  // InternalError, raised as ValueError here: the state did not come from state()).
  static PartitionedFactorization from_state(u64 matrix_dim, nb::list parts, InArray<u32> interface_rows,
                                             nb::handle interface, InArray<u32> singular_rows,
                                             InArray<u64> singular_ends, u64 matrix_edges) {
    try {
      return PartitionedFactorization(factor_of_state(matrix_dim, parts, interface_rows, interface,
                                                      singular_rows, singular_ends, 0),
                                      matrix_edges);
    } catch (const InternalError& e) {
      throw nb::value_error((std::string("not a partitioned factor: ") + e.what()).c_str());
    }
  }

 private:
  static nb::tuple state_of(const PartitionedFactor& f, u64 matrix_edges) {
    nb::list parts;
    for (const PartitionedFactor::Part& part : f.parts()) {
      parts.append(nb::make_tuple(numpy_array(std::vector<u32>(part.rows)),
                                  numpy_array(std::vector<u32>(part.slots)),
                                  numpy_array(std::vector<f64>(part.scales)),
                                  numpy_array(std::vector<u32>(part.ends)),
                                  numpy_array(std::vector<u32>(part.targets)),
                                  numpy_array(std::vector<f64>(part.fractions)), part.steps));
    }
    nb::object interface;
    if (const PartitionedFactor* inner = f.interface_parts()) {
      interface = state_of(*inner, 0);
    } else {
      const std::vector<unsigned char> image = f.interface_factor().serialize();
      interface = nb::bytes(image.data(), image.size());
    }
    return nb::make_tuple(
        f.matrix_dim(), parts,
        numpy_array(std::vector<u32>(f.interface_rows().begin(), f.interface_rows().end())),
        interface,
        numpy_array(std::vector<u32>(f.singular_rows().begin(), f.singular_rows().end())),
        numpy_array(std::vector<u64>(f.singular_ends().begin(), f.singular_ends().end())),
        matrix_edges);
  }

  // Levels of partitioned interfaces a state may nest: each level at least halves the parts,
  // so 64 covers any u32 count, and a hostile pickle cannot recurse without end.
  static constexpr int kMaxLevels = 64;

  static PartitionedFactor factor_of_state(u64 matrix_dim, nb::list parts, InArray<u32> interface_rows,
                                           nb::handle interface, InArray<u32> singular_rows,
                                           InArray<u64> singular_ends, int depth) {
    const auto copy = [](const auto& a) {
      using T = std::remove_const_t<std::remove_pointer_t<decltype(a.data())>>;
      return std::vector<T>(a.data(), a.data() + a.shape(0));
    };
    std::vector<PartitionedFactor::Part> made;
    for (nb::handle item : parts) {
      const nb::tuple t = nb::cast<nb::tuple>(item);
      if (t.size() != 7) throw nb::value_error("a part's state has 7 entries");
      PartitionedFactor::Part part;
      part.rows = copy(nb::cast<InArray<u32>>(t[0]));
      part.slots = copy(nb::cast<InArray<u32>>(t[1]));
      part.scales = copy(nb::cast<InArray<f64>>(t[2]));
      part.ends = copy(nb::cast<InArray<u32>>(t[3]));
      part.targets = copy(nb::cast<InArray<u32>>(t[4]));
      part.fractions = copy(nb::cast<InArray<f64>>(t[5]));
      part.steps = nb::cast<u64>(t[6]);
      made.push_back(std::move(part));
    }
    if (nb::isinstance<nb::tuple>(interface)) {
      const nb::tuple t = nb::borrow<nb::tuple>(interface);
      if (t.size() != 7) throw nb::value_error("a partitioned interface's state has 7 entries");
      if (depth + 1 >= kMaxLevels) throw nb::value_error("partitioned interfaces nested too deep");
      auto inner = std::make_shared<const PartitionedFactor>(factor_of_state(
          nb::cast<u64>(t[0]), nb::cast<nb::list>(t[1]), nb::cast<InArray<u32>>(t[2]), t[3],
          nb::cast<InArray<u32>>(t[4]), nb::cast<InArray<u64>>(t[5]), depth + 1));
      return PartitionedFactor(matrix_dim, std::move(made), copy(interface_rows),
                               InterfaceFactor{{}, std::move(inner)}, copy(singular_rows),
                               copy(singular_ends));
    }
    const nb::bytes image = nb::cast<nb::bytes>(interface);
    auto whole = StreamedFactor::deserialize({static_cast<const unsigned char*>(image.data()), image.size()});
    if (!whole) throw nb::value_error(to_message(whole.error()).c_str());
    return PartitionedFactor(matrix_dim, std::move(made), copy(interface_rows),
                             InterfaceFactor{std::move(*whole), nullptr}, copy(singular_rows),
                             copy(singular_ends));
  }

  // The buffers of earlier applications, handed to one caller at a time (the lock is released
  // while applying, so several may apply at once): an application then allocates nothing.
  class Workspaces {
   public:
    PartitionedWorkspace take() {
      std::lock_guard lock(m_mutex);
      if (m_free.empty()) return {};
      PartitionedWorkspace w = std::move(m_free.back());
      m_free.pop_back();
      return w;
    }
    void give(PartitionedWorkspace&& w) {
      std::lock_guard lock(m_mutex);
      if (m_free.size() < kKept) m_free.push_back(std::move(w));
    }

   private:
    static constexpr std::size_t kKept = 4;
    std::mutex m_mutex;
    std::vector<PartitionedWorkspace> m_free;
  };

  std::shared_ptr<const PartitionedFactor> m_factor;
  u64 m_matrix_edges;
  std::shared_ptr<Workspaces> m_workspaces;
};

PartitionedFactorization factorize_partitioned(InArray<u32> indptr, InArray<u32> indices,
                                               InArray<f64> data, u64 n, InArray<u32> partition,
                                               u32 parts, u64 seed, u32 split, bool exact,
                                               u64 max_dim, bool error_on_failure, u32 threads,
                                               nb::handle progress, u64 repartition_rows) {
  if (n > UINT32_MAX) throw nb::value_error("matrix dimension exceeds u32::MAX");
  if (partition.shape(0) != n) throw nb::value_error("partition must have one label per row");
  if (parts == 0) throw nb::value_error("parts must be at least 1");
  for (const u32 label : elements(partition)) {
    if (label >= parts) throw nb::value_error("partition labels must be below parts");
  }
  const FactorConfig config = config_of(seed, split, exact, max_dim, error_on_failure);
  const std::vector<u32> labels(partition.data(), partition.data() + n);
  Control control;
  FactorStats stats;
  auto made = supervise(
      [&]() -> std::expected<PartitionedFactor, MorvaneError> {
        const Matrix matrix(indptr, indices, data, n);
        if (!matrix.csr) return std::unexpected(morvane_error::Csr{matrix.csr.error()});
        return morvane::factorize_partitioned(*matrix.csr, config, labels, parts,
                                              FactorizeOptions{threads, &control, &stats},
                                              repartition_rows);
      },
      control, progress);
  if (!made) morvane_failed(made.error());
  require_semidefinite(*made);
  return PartitionedFactorization(std::move(*made), stats.matrix_edges);
}

// One part of a matrix whose rows are spread over processes (morvane.petsc's decomposed mode):
// read-only once made and shared between copies, like Factorization. Its passes take the
// caller's arrays, so one object serves one application at a time per work array.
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
                                   u64 first, u64 n, u64 first_entry, u32 part, u64 seed, u32 split,
                                   bool exact, u64 max_dim, bool error_on_failure) {
  if (n >= UINT32_MAX) throw nb::value_error("matrix dimension exceeds u32::MAX - 1");
  const std::vector<u32> row_ptrs(indptr.data(), indptr.data() + indptr.shape(0));
  const std::vector<u32> cols(indices.data(), indices.data() + indices.shape(0));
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
  const FactorConfig config = config_of(seed, split, exact, max_dim, error_on_failure);
  std::expected<DecomposedPart, MorvaneError> made;
  {
    nb::gil_scoped_release unlocked;
    made = morvane::decompose_part(PartRowsRef{row_ptrs, cols, elements(data)}, first, n, first_entry,
                                   part, config);
  }
  if (!made) morvane_failed(made.error());
  return DecomposedPartition(std::move(*made));
}

// The interface matrix of `parts` parts, assembled by the caller in part order (see
// morvane::factorize_interface), and its factor: a Factorization, or a PartitionedFactorization
// when interface_parts (the part of every interface row) let a large interface be partitioned
// again.
nb::object factorize_interface(InArray<u32> interface_rows, InArray<u32> a, InArray<u32> b,
                               InArray<f64> weights, InArray<f64> excess, u32 parts, u64 seed,
                               u32 split, bool exact, u64 max_dim, bool error_on_failure,
                               u32 threads, nb::handle interface_parts, u64 repartition_rows) {
  const u64 m = interface_rows.shape(0);
  if (m >= UINT32_MAX) throw nb::value_error("the interface exceeds u32::MAX - 1 rows");
  if (excess.shape(0) != m) throw nb::value_error("excess must have one value per interface row");
  const u64 count = a.shape(0);
  if (b.shape(0) != count || weights.shape(0) != count) {
    throw nb::value_error("a, b and weights must have the same length");
  }
  std::vector<InterfaceEdge> edges(count);
  for (u64 k = 0; k < count; ++k) {
    const u32 x = a.data()[k];
    const u32 y = b.data()[k];
    const f64 w = weights.data()[k];
    if (!(x < y && y < m)) throw nb::value_error("edges must join interface indices a < b below the interface's size");
    if (!(std::isfinite(w) && w > 0.0)) throw nb::value_error("weights must be finite and positive");
    edges[k] = InterfaceEdge{x, y, w};
  }
  std::vector<f64> own_excess(excess.data(), excess.data() + m);
  for (const f64 e : own_excess) {
    if (!(std::isfinite(e) && e >= 0.0)) throw nb::value_error("excess must be finite and non-negative");
  }
  std::vector<u32> labels;
  if (!interface_parts.is_none()) {
    const auto given = nb::cast<InArray<u32>>(interface_parts);
    if (given.shape(0) != m) throw nb::value_error("interface_parts must have one part per interface row");
    labels.assign(given.data(), given.data() + m);
    for (const u32 label : labels) {
      if (label >= parts) throw nb::value_error("interface_parts must be below parts");
    }
  }
  const std::vector<u32> rows(interface_rows.data(), interface_rows.data() + m);
  const FactorConfig config = config_of(seed, split, exact, max_dim, error_on_failure);
  std::expected<InterfaceFactor, MorvaneError> made;
  {
    nb::gil_scoped_release unlocked;
    made = morvane::factorize_interface(rows, std::move(edges), std::move(own_excess), parts, config,
                                        FactorizeOptions{threads, nullptr, nullptr}, labels,
                                        repartition_rows);
  }
  if (!made) morvane_failed(made.error());
  if (made->partitioned) {
    require_semidefinite(*made->partitioned, rows);
    return nb::cast(PartitionedFactorization(std::move(made->partitioned), count));
  }
  require_semidefinite(made->whole, rows);
  return nb::cast(Factorization(std::move(made->whole), count));
}

Factorization factorize(InArray<u32> indptr, InArray<u32> indices, InArray<f64> data, u64 n,
                        u64 seed, u32 split, bool exact, u64 max_dim, bool error_on_failure,
                        u32 threads, nb::handle progress) {
  if (n > UINT32_MAX) throw nb::value_error("matrix dimension exceeds u32::MAX");
  const FactorConfig config = config_of(seed, split, exact, max_dim, error_on_failure);
  Control control;
  FactorStats stats;
  auto made = supervise(
      [&]() -> std::expected<StreamedFactor, MorvaneError> {
        const Matrix matrix(indptr, indices, data, n);
        if (!matrix.csr) return std::unexpected(morvane_error::Csr{matrix.csr.error()});
        auto factor = factorize_view(*matrix.csr, config, FactorizeOptions{threads, &control, &stats});
        if (!factor) return std::unexpected(std::move(factor.error()));
        return StreamedFactor(std::move(*factor));
      },
      control, progress);
  if (!made) morvane_failed(made.error());
  require_semidefinite(*made);
  return Factorization(std::move(*made), stats.matrix_edges);
}

// One column's outcome for Python: (iterations, warm-up iterations, converged, method that
// finished, residual, mean removed, residual history).
using ColumnTuple = std::tuple<u64, u64, bool, std::string, f64, f64, nb::ndarray<nb::numpy, f64>>;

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

// Solves A X = B. b: N x k, row-major; x: N x k, row-major, the starting point on entry and the
// solution on return. Returns a dict: factor (a Factorization or None), columns (one tuple per
// column: iterations, warm-up iterations, converged, "factor" or "jacobi", relative residual,
// relative mean removed, residual history), labels (the block of every row), grounded (per
// block), matrix_edges, factor_seconds, solve_seconds. `callback`, when not None, is called after every iteration with a copy
// of the iterate (N x k), on the solving thread, with the interpreter lock taken for it.
nb::dict solve(InArray<u32> indptr, InArray<u32> indices, InArray<f64> data, u64 n, InMatrix b,
                  OutMatrix x, u64 seed, u32 split, bool exact, u64 max_dim, bool error_on_failure,
                  const std::string& method, f64 rtol, f64 atol, u64 maxiter, u32 threads,
                  u64 warmup_budget, bool warmup_only, nb::handle progress, nb::handle callback,
                  std::optional<InArray<u32>> partition, u32 parts) {
  if (n > UINT32_MAX) throw nb::value_error("matrix dimension exceeds u32::MAX");
  const u64 k = b.shape(1);
  if (b.shape(0) != n || x.shape(0) != n || x.shape(1) != k) {
    throw nb::value_error("b and x must both have shape (N, k)");
  }
  require_finite({b.data(), n * k}, "b", k);
  require_finite({x.data(), n * k}, "x0", k);
  const FactorConfig config = config_of(seed, split, exact, max_dim, error_on_failure);
  const Method chosen = method_of(method);

  Control control;
  SolveOptions options;
  options.rtol = rtol;
  options.atol = atol;
  options.maxiter = maxiter;
  options.threads = threads;
  options.warmup_budget = warmup_budget;
  options.warmup_only = warmup_only;
  options.control = &control;
  std::vector<u32> labels;
  if (partition && parts >= 2) {
    if (partition->shape(0) != n) throw nb::value_error("partition must have one label per row");
    labels.assign(partition->data(), partition->data() + n);
    for (const u32 label : labels) {
      if (label >= parts) throw nb::value_error("partition labels must be below parts");
    }
    options.partition = labels;
    options.parts = parts;
  }
  // A callback's exception is kept here and raised on the calling thread once the work has
  // stopped; the work itself is unwound by cancelling it.
  std::optional<nb::python_error> callback_error;
  if (!callback.is_none()) {
    options.on_iteration = [&](std::span<const f64> iterate) {
      nb::gil_scoped_acquire locked;
      if (callback_error) return;
      try {
        std::vector<f64> copy(iterate.begin(), iterate.end());
        auto* owned = new std::vector<f64>(std::move(copy));
        nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<f64>*>(p); });
        const std::size_t shape[2] = {n, k};
        callback(nb::ndarray<nb::numpy, f64>(owned->data(), 2, shape, owner));
      } catch (nb::python_error& e) {
        callback_error.emplace(std::move(e));
        control.cancel = true;
      }
    };
  }

  std::expected<SolveOutcome, MorvaneError> outcome;
  try {
    outcome = supervise(
        [&]() -> std::expected<SolveOutcome, MorvaneError> {
          const Matrix matrix(indptr, indices, data, n);
          if (!matrix.csr) return std::unexpected(morvane_error::Csr{matrix.csr.error()});
          return morvane::solve(*matrix.csr, config, {b.data(), n * k}, {x.data(), n * k}, k, chosen,
                                options);
        },
        control, progress);
  } catch (const Cancelled&) {
    if (callback_error) throw std::move(*callback_error);
    throw;
  }
  if (callback_error) throw std::move(*callback_error);
  if (!outcome) morvane_failed(outcome.error());
  if (outcome->indefinite) throw nb::value_error(to_message(*outcome->indefinite).c_str());

  nb::dict result;
  if (outcome->factor) {
    result["factor"] = Factorization(std::move(*outcome->factor), outcome->stats.matrix_edges);
  } else if (outcome->partitioned) {
    result["factor"] = PartitionedFactorization(std::move(*outcome->partitioned),
                                                outcome->stats.matrix_edges);
  } else {
    result["factor"] = nb::none();
  }
  nb::list columns;
  for (ColumnOutcome& c : outcome->columns) {
    columns.append(ColumnTuple(c.iterations, c.warmup_iterations, c.converged,
                               method_name(c.finished_by), c.residual, c.rhs_removed,
                               numpy_array(std::move(c.history))));
  }
  result["columns"] = columns;
  result["labels"] = numpy_array(std::vector<std::int64_t>(outcome->labels.begin(), outcome->labels.end()));
  result["grounded"] = outcome->grounded;
  result["matrix_edges"] = outcome->stats.matrix_edges;
  result["factor_seconds"] = outcome->factor_seconds;
  result["solve_seconds"] = outcome->solve_seconds;
  return result;
}

}  // namespace
}  // namespace morvane::engine

NB_MODULE(_engine, m) {
  using morvane::u32;
  using morvane::u64;
  using morvane::engine::Factorization;
  m.doc() = "The native engine of the morvane package: factorization, solve and fast application.";

  static nb::exception<morvane::InternalError> internal_error(m, "InternalError",
                                                              PyExc_BaseException);
  // A cancelled call reaches Python only when the interrupt that cancelled it has been lost;
  // it then reads as the KeyboardInterrupt it was.
  static nb::exception<morvane::Cancelled> cancelled(m, "Cancelled", PyExc_KeyboardInterrupt);

  m.def("factorize", &morvane::engine::factorize, nb::arg("indptr"), nb::arg("indices"),
        nb::arg("data"), nb::arg("n"), nb::arg("seed"), nb::arg("split"), nb::arg("exact"),
        nb::arg("max_dim"), nb::arg("error_on_failure"), nb::arg("threads"),
        nb::arg("progress").none());

  m.def("solve", &morvane::engine::solve, nb::arg("indptr"), nb::arg("indices"), nb::arg("data"),
        nb::arg("n"), nb::arg("b"), nb::arg("x"), nb::arg("seed"), nb::arg("split"),
        nb::arg("exact"), nb::arg("max_dim"), nb::arg("error_on_failure"), nb::arg("method"),
        nb::arg("rtol"), nb::arg("atol"), nb::arg("maxiter"), nb::arg("threads"),
        nb::arg("warmup_budget"), nb::arg("warmup_only") = false,
        nb::arg("progress").none() = nb::none(), nb::arg("callback").none() = nb::none(),
        nb::arg("partition").none() = nb::none(), nb::arg("parts") = 1);

  m.def("factorize_partitioned", &morvane::engine::factorize_partitioned, nb::arg("indptr"),
        nb::arg("indices"), nb::arg("data"), nb::arg("n"), nb::arg("partition"), nb::arg("parts"),
        nb::arg("seed"), nb::arg("split"), nb::arg("exact"), nb::arg("max_dim"),
        nb::arg("error_on_failure"), nb::arg("threads"), nb::arg("progress").none(),
        nb::arg("repartition_rows") = morvane::kRepartitionRows);

  using morvane::engine::PartitionedFactorization;
  nb::class_<PartitionedFactorization>(m, "PartitionedFactorization")
      .def_prop_ro("matrix_dim", [](const PartitionedFactorization& f) { return f.factor().matrix_dim(); })
      // N, plus the ground vertex when some row has diagonal excess (is in no singular component).
      .def_prop_ro("n",
                   [](const PartitionedFactorization& f) {
                     const morvane::PartitionedFactor& p = f.factor();
                     return p.matrix_dim() + (p.singular_rows().size() < p.matrix_dim() ? 1u : 0u);
                   })
      .def_prop_ro("n_steps", [](const PartitionedFactorization& f) { return f.factor().step_count(); })
      .def_prop_ro("n_parts", [](const PartitionedFactorization& f) { return f.factor().parts().size(); })
      .def_prop_ro("interface_size",
                   [](const PartitionedFactorization& f) { return f.factor().interface_rows().size(); })
      .def_prop_ro("levels", [](const PartitionedFactorization& f) { return f.factor().levels(); })
      .def_prop_ro("entries", [](const PartitionedFactorization& f) { return f.factor().entry_count(); })
      .def_prop_ro("nbytes", [](const PartitionedFactorization& f) { return f.factor().byte_size(); })
      .def_prop_ro("matrix_edges", &PartitionedFactorization::matrix_edges)
      .def("apply_block_into", &PartitionedFactorization::apply_block_into, nb::arg("b"),
           nb::arg("out"), nb::arg("threads"))
      .def("state", &PartitionedFactorization::state)
      .def_static("from_state", &PartitionedFactorization::from_state, nb::arg("matrix_dim"),
                  nb::arg("parts"), nb::arg("interface_rows"), nb::arg("interface"),
                  nb::arg("singular_rows"), nb::arg("singular_ends"), nb::arg("matrix_edges"));

  m.def("decompose_part", &morvane::engine::decompose_part, nb::arg("indptr"), nb::arg("indices"),
        nb::arg("data"), nb::arg("first"), nb::arg("n"), nb::arg("first_entry"), nb::arg("part"),
        nb::arg("seed"), nb::arg("split"), nb::arg("exact"), nb::arg("max_dim"),
        nb::arg("error_on_failure"));

  m.def("factorize_interface", &morvane::engine::factorize_interface, nb::arg("interface_rows"),
        nb::arg("a"), nb::arg("b"), nb::arg("weights"), nb::arg("excess"), nb::arg("parts"),
        nb::arg("seed"), nb::arg("split"), nb::arg("exact"), nb::arg("max_dim"),
        nb::arg("error_on_failure"), nb::arg("threads"), nb::arg("interface_parts").none() = nb::none(),
        nb::arg("repartition_rows") = morvane::kRepartitionRows);

  using morvane::engine::DecomposedPartition;
  using Vector = std::vector<u32>;
  nb::class_<DecomposedPartition>(m, "DecomposedPart")
      .def_prop_ro("first", [](const DecomposedPartition& p) { return p.part().first(); })
      .def_prop_ro("row_count", [](const DecomposedPartition& p) { return p.part().row_count(); })
      .def_prop_ro("work_size", [](const DecomposedPartition& p) { return p.part().work_size(); })
      .def_prop_ro("n_steps", [](const DecomposedPartition& p) { return p.part().part().steps; })
      .def_prop_ro("entries", [](const DecomposedPartition& p) { return p.part().part().targets.size(); })
      .def("interface_rows",
           [](const DecomposedPartition& p) {
             const auto r = p.part().interface_rows();
             return morvane::engine::numpy_array(Vector(r.begin(), r.end()));
           })
      .def("interface_excess",
           [](const DecomposedPartition& p) {
             const auto r = p.part().interface_excess();
             return morvane::engine::numpy_array(std::vector<double>(r.begin(), r.end()));
           })
      .def("interface_edges",
           [](const DecomposedPartition& p) { return morvane::engine::edge_arrays(p.part().interface_edges()); })
      .def("touched",
           [](const DecomposedPartition& p) {
             const auto r = p.part().touched();
             return morvane::engine::numpy_array(Vector(r.begin(), r.end()));
           })
      .def("schur_edges",
           [](const DecomposedPartition& p) { return morvane::engine::edge_arrays(p.part().schur_edges()); })
      .def("schur_excess",
           [](const DecomposedPartition& p) {
             const auto r = p.part().schur_excess_rows();
             const auto w = p.part().schur_excess();
             return nb::make_tuple(morvane::engine::numpy_array(Vector(r.begin(), r.end())),
                                   morvane::engine::numpy_array(std::vector<double>(w.begin(), w.end())));
           })
      .def("forward", &DecomposedPartition::forward, nb::arg("rhs"), nb::arg("work"), nb::arg("sent"))
      .def("backward", &DecomposedPartition::backward, nb::arg("received"), nb::arg("work"),
           nb::arg("out"));

  nb::class_<Factorization>(m, "Factorization")
      .def_prop_ro("n", [](const Factorization& f) { return f.factor().n(); })
      .def_prop_ro("matrix_dim", [](const Factorization& f) { return f.factor().matrix_dim(); })
      .def_prop_ro("n_steps", [](const Factorization& f) { return f.factor().step_count(); })
      .def_prop_ro("n_blocks", [](const Factorization& f) { return f.factor().blocks().size(); })
      .def_prop_ro("entries", [](const Factorization& f) { return f.factor().entry_count(); })
      .def_prop_ro("nbytes", [](const Factorization& f) { return f.factor().byte_size(); })
      .def_prop_ro("matrix_edges", &Factorization::matrix_edges)
      .def("traffic_bytes",
           [](const Factorization& f, u64 columns) { return f.factor().traffic_bytes(columns); },
           nb::arg("columns"))
      .def("components", &Factorization::components)
      .def("grounded", &Factorization::grounded)
      .def("fallbacks", &Factorization::fallbacks)
      .def("apply_into", &Factorization::apply_into, nb::arg("b"), nb::arg("out"))
      .def("apply_block_into", &Factorization::apply_block_into, nb::arg("b"), nb::arg("out"),
           nb::arg("threads"))
      .def("serialize", &Factorization::serialize)
      .def_static("deserialize", &Factorization::deserialize, nb::arg("data"));
}
