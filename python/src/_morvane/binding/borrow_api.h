/* A process-wide registry of NumPy array borrows, shared by every extension that uses it.
 *
 * A borrow is a claim on the memory an array spans: read borrows coexist, a write borrow
 * excludes every other borrow of overlapping memory. The registry lives in a capsule named
 * NDARRAY_BORROWS_CAPSULE, the attribute "_API" of the module object that sys.modules holds
 * under NDARRAY_BORROWS_MODULE; the first extension that needs it and finds none publishes
 * its own there, and every later one uses that one.
 *
 * Versioning: a consumer needs `version` >= the version it was written for; later versions
 * only append members. Every function must be called with the GIL held. */
#ifndef MORVANE_BORROW_API_H
#define MORVANE_BORROW_API_H

#include <Python.h>
#include <stdint.h>

#define NDARRAY_BORROWS_MODULE "_ndarray_borrows"
#define NDARRAY_BORROWS_CAPSULE "_ndarray_borrows._API"
#define NDARRAY_BORROWS_VERSION 1

/* Results of acquire below 1. */
#define NDARRAY_BORROW_CONFLICT (-1)      /* overlapping memory is borrowed incompatibly */
#define NDARRAY_BORROW_NOT_WRITEABLE (-2) /* a write borrow of a read-only array */
#define NDARRAY_BORROW_FAILED (-3)        /* a Python exception is set */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t version;
  void* state;
  /* Borrows the memory spanned by `array` (an ndarray) for reading (writable = 0) or writing.
   * Returns a token >= 1 to hand to release, or one of the NDARRAY_BORROW_* codes. */
  int64_t (*acquire)(void* state, PyObject* array, int writable);
  /* Ends the borrow of a token returned by acquire. Unknown tokens are ignored. */
  void (*release)(void* state, int64_t token);
} NdarrayBorrowApi;

#ifdef __cplusplus
}
#endif

#endif /* MORVANE_BORROW_API_H */
