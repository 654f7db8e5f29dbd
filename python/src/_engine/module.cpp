// morvane._engine: the package's own native module, built on the same core as _morvane. Its
// surface is the package's, not the extension's: factorization with the interpreter lock
// released, the factor laid out for streaming (StreamedFactor) with single and blocked
// applications, pickling through the checked byte image, and what the core found about the
// matrix. Arguments arrive checked and converted by the package (python/morvane), which owns
// the messages users see; the checks here keep a wrong call from reaching memory it must not.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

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
std::span<const T> elements(const nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>& a) {
  return {a.data(), a.shape(0)};
}

// Refuses a right-hand side with a non-finite value, named by its position ("(row, column)"
// for `cols` columns, row-major): the application of such a vector is meaningless, and
// checking here, in one pass before the lock is released, costs a fraction of the pass that
// follows.
void require_finite(std::span<const f64> values, const char* name, u64 cols) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) continue;
    const std::string where = cols == 0 ? std::to_string(i)
                                        : "(" + std::to_string(i / cols) + ", " +
                                              std::to_string(i % cols) + ")";
    throw nb::value_error((std::string(name) + " has a non-finite entry at " + where).c_str());
  }
}

[[noreturn]] void solve_failed(const SolveError& error) {
  throw nb::value_error(to_message(error).c_str());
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

  // B: N x k, row-major; out: the same shape (may be B itself).
  void apply_block_into(InMatrix b, OutMatrix out) const {
    const StreamedFactor& f = *m_factor;
    const u64 rows = b.shape(0);
    const u64 k = b.shape(1);
    if (rows != f.matrix_dim() || out.shape(0) != rows || out.shape(1) != k) {
      throw nb::value_error("b and out must both have shape (N, k)");
    }
    const std::span<const f64> in{b.data(), rows * k};
    require_finite(in, "b", k);
    nb::gil_scoped_release unlocked;
    PooledWork work(*m_pool, f.work_values(k));
    const auto applied = f.apply_block(in, {out.data(), rows * k}, k, work.span());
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
    if (data.size() < sizeof(u64)) throw nb::value_error(to_message(FormatError(format_error::NotAFactor{})).c_str());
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
    auto* data = new std::int64_t[labels.empty() ? 1 : labels.size()];
    for (std::size_t i = 0; i < labels.size(); ++i)
      data[i] = labels[i];
    nb::capsule owner(data, [](void* q) noexcept { delete[] static_cast<std::int64_t*>(q); });
    const std::size_t shape[1] = {labels.size()};
    return nb::ndarray<nb::numpy, std::int64_t>(data, 1, shape, owner);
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

Factorization factorize(InArray<u32> indptr, InArray<u32> indices, InArray<f64> data, u64 n,
                        u64 seed, u32 split, bool exact, u64 max_dim, bool error_on_failure) {
  if (n > UINT32_MAX) throw nb::value_error("matrix dimension exceeds u32::MAX");
  FactorConfig config;
  config.seed = seed;
  if (split != 0) config.split = split;
  config.backend = exact ? BackendChoice::exact_below(max_dim, error_on_failure
                                                                   ? ExactFailure::Error
                                                                   : ExactFailure::FallBackToApproximate)
                         : BackendChoice::approximate();
  std::expected<Factor, MorvaneError> factor;
  FactorStats stats;
  std::optional<StreamedFactor> streamed;
  {
    nb::gil_scoped_release unlocked;
    // The index arrays are copied before they are checked, so that no other thread can
    // change them between the check and their use.
    std::vector<u32> row_ptrs(indptr.data(), indptr.data() + indptr.shape(0));
    std::vector<u32> col_indices(indices.data(), indices.data() + indices.shape(0));
    factor = factorize_owned(std::move(row_ptrs), std::move(col_indices), elements(data),
                             static_cast<u32>(n), config, &stats);
    if (factor) streamed.emplace(std::move(*factor));
  }
  if (!factor) throw nb::value_error(to_message(factor.error()).c_str());
  return Factorization(std::move(*streamed), stats.matrix_edges);
}

}  // namespace
}  // namespace morvane::engine

NB_MODULE(_engine, m) {
  using morvane::u64;
  using morvane::engine::Factorization;
  m.doc() = "The native engine of the morvane package: factorization and fast application.";

  static nb::exception<morvane::InternalError> internal_error(m, "InternalError",
                                                              PyExc_BaseException);

  m.def("factorize", &morvane::engine::factorize, nb::arg("indptr"), nb::arg("indices"),
        nb::arg("data"), nb::arg("n"), nb::arg("seed"), nb::arg("split"), nb::arg("exact"),
        nb::arg("max_dim"), nb::arg("error_on_failure"));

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
      .def("apply_block_into", &Factorization::apply_block_into, nb::arg("b"), nb::arg("out"))
      .def("serialize", &Factorization::serialize)
      .def_static("deserialize", &Factorization::deserialize, nb::arg("data"));
}
