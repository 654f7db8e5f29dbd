// factorize_csr: one factorization from a validated CSR view, plus the Python warning that
// announces blocks which fell back from exact to approximate elimination.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "morvane/morvane.hpp"

namespace morvane::py {

// No configuration means the defaults of Config(). Returns the factor, or nothing with the
// Python exception set: a core error as ValueError, or whatever the warnings machinery
// raised (the factor is then discarded). The caller's arrays behind `csr` must stay alive and
// unchanged for the call.
std::optional<Factor> factorize_csr(const CsrRef& csr, const std::optional<FactorConfig>& config);

}  // namespace morvane::py
