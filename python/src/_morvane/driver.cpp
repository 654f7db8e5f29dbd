/*
 * Runs the core factorization and translates its outcome for Python: a core error becomes the
 * pending Python exception through morvane_err_to_py, and any fallback blocks are announced as one
 * RuntimeWarning before the factor is returned. Because warnings.warn can raise, for example under
 * an "error" filter, a failed warning discards the factor and the call fails with that exception.
 */
#include "_morvane/driver.hpp"

#include <string>

#include "_morvane/binding/ref.hpp"
#include "_morvane/errors.hpp"
#include "morvane/morvane.hpp"

namespace morvane::py {
namespace {

// "{count} block(s) routed to exact Cholesky fell back to approximate elimination: {list}",
// the list in block order. warnings.warn(message, RuntimeWarning), nothing else passed.
int warn_fallbacks(const std::vector<FallbackRecord>& fallbacks) {
  // Example: two fallbacks give "2 block(s) routed to exact Cholesky fell back to approximate
  // elimination: " followed by both messages joined with ", ".
  std::string message = std::to_string(fallbacks.size()) +
                        " block(s) routed to exact Cholesky fell back to approximate elimination: ";
  for (std::size_t i = 0; i < fallbacks.size(); ++i) {
    if (i > 0) message += ", ";
    message += to_message(fallbacks[i]);
  }
  // After the first import, each call gets the module already held in sys.modules.
  OwnedRef warnings = OwnedRef::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return -1;
  OwnedRef text = OwnedRef::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return -1;
  OwnedRef result = OwnedRef::steal(
      PyObject_CallMethod(warnings.get(), "warn", "OO", text.get(), PyExc_RuntimeWarning));
  // A NULL result means warn raised, such as a RuntimeWarning turned into an error by a filter.
  return result ? 0 : -1;
}

}  // namespace

std::optional<Factor> factorize_csr(const CsrRef& csr, const std::optional<FactorConfig>& config) {
  // Without a configuration, a default-constructed FactorConfig is used.
  std::expected<Factor, MorvaneError> factor = factorize(csr, config.value_or(FactorConfig{}));
  if (!factor) {
    raise_exception(morvane_err_to_py(std::move(factor.error())));
    return std::nullopt;
  }
  // The warning is issued only when at least one block fell back; its failure abandons the factor.
  if (!factor->fallbacks().empty() && warn_fallbacks(factor->fallbacks()) < 0) return std::nullopt;
  return std::move(*factor);
}

}  // namespace morvane::py
