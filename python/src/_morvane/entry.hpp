// The module's two functions: factorize(matrix, config=None) and
// factorize_raw(row_ptrs, col_indices, values, n, config=None).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvane::py {

// Their method definitions, for builtin function objects bound to the module.
PyMethodDef* factorize_def();
PyMethodDef* factorize_raw_def();

}  // namespace morvane::py
