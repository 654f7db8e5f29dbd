/*
 * Connects ArrayBorrow to a process-wide registry of NumPy array borrows, shared between
 * extensions through a capsule stored on a module in sys.modules. On the first call, registry()
 * either adopts the capsule another extension published, after checking its version, or publishes
 * this module's own registry there. acquire obtains a token of at least 1 or maps a failure code
 * to BorrowFailure, and release hands the token back. Overlapping byte spans conflict unless both
 * borrows are read-only.
 */
#include "_morvane/binding/borrow.hpp"

#include <cstdint>
#include <vector>

#include "_morvane/errors.hpp"
#include "_morvane/binding/borrow_api.h"
#include "_morvane/binding/guard.hpp"
#include "_morvane/binding/ndarray.hpp"
#include "_morvane/binding/ref.hpp"

namespace morvane::py {
namespace {

// The registry this module publishes when the process has none yet. Borrows are few and
// short-lived (a handful per call), so a flat list scanned in full is the whole index.
struct Registry {
  struct Entry {
    std::int64_t token;
    ByteSpan span;
    bool writable;
  };
  std::vector<Entry> live;
  // Tokens start at 1 because ArrayBorrow treats 0 as "holds nothing" and results below 1 as
  // failure codes.
  std::int64_t next_token = 1;
};

// The byte span alone decides a conflict (ByteSpan::overlaps): a strided view claims
// everything between its first and last element.
std::int64_t registry_acquire(void* state, PyObject* obj, int writable) noexcept {
  return guard<std::int64_t>(NDARRAY_BORROW_FAILED, [&]() -> std::int64_t {
    if (!PyArray_Check(obj)) {
      raise_error(PyExc_TypeError, "only NumPy arrays can be borrowed");
      return NDARRAY_BORROW_FAILED;
    }
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(obj);
    // This check comes before the scan, so an array that is not writeable reports NotWriteable
    // even when it would also conflict.
    if (writable != 0 && !PyArray_ISWRITEABLE(array)) return NDARRAY_BORROW_NOT_WRITEABLE;

    const ByteSpan span = byte_span(array);

    Registry& registry = *static_cast<Registry*>(state);
    for (const Registry::Entry& entry : registry.live) {
      // Two read-only borrows of overlapping spans coexist; a writable borrow on either side
      // conflicts.
      if (span.overlaps(entry.span) && (writable != 0 || entry.writable)) {
        return NDARRAY_BORROW_CONFLICT;
      }
    }
    const std::int64_t token = registry.next_token++;
    registry.live.push_back({token, span, writable != 0});
    return token;
  });
}

void registry_release(void* state, std::int64_t token) noexcept {
  std::vector<Registry::Entry>& live = static_cast<Registry*>(state)->live;
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (live[i].token == token) {
      // Moving the last entry into the gap removes it without shifting the rest, so the list's
      // order is not kept; an unknown token is ignored.
      live[i] = live.back();
      live.pop_back();
      return;
    }
  }
}

Registry g_registry;
NdarrayBorrowApi g_own_api{NDARRAY_BORROWS_VERSION, &g_registry, registry_acquire,
                           registry_release};
// The registry in use, ours or one another extension published first. The capsule that
// carries it is kept alive for the life of the process.
const NdarrayBorrowApi* g_api = nullptr;
PyObject* g_capsule = nullptr;

const NdarrayBorrowApi* adopt(OwnedRef capsule) {
  // On a capsule name mismatch this returns NULL with an exception set.
  void* pointer = PyCapsule_GetPointer(capsule.get(), NDARRAY_BORROWS_CAPSULE);
  if (pointer == nullptr) return nullptr;
  const NdarrayBorrowApi* api = static_cast<const NdarrayBorrowApi*>(pointer);
  // Only an older version is rejected; a newer one is accepted.
  if (api->version < NDARRAY_BORROWS_VERSION) {
    raise_error(PyExc_ImportError,
                OwnedRef::steal(PyUnicode_FromFormat("array borrow registry version %u is older than %d",
                                                     static_cast<unsigned>(api->version),
                                                     NDARRAY_BORROWS_VERSION)));
    return nullptr;
  }
  // The reference moves into g_capsule so the returned api pointer stays valid.
  g_capsule = capsule.release();
  return api;
}

const NdarrayBorrowApi* find_or_publish() {
  PyObject* modules = PyImport_GetModuleDict();
  OwnedRef key = OwnedRef::steal(PyUnicode_FromString(NDARRAY_BORROWS_MODULE));
  if (!key) return nullptr;
  // NULL means either absent or an error; the PyErr_Occurred check below tells the two apart.
  PyObject* holder = PyDict_GetItemWithError(modules, key.get());
  if (holder != nullptr) {
    OwnedRef capsule = OwnedRef::steal(PyObject_GetAttrString(holder, "_API"));
    if (!capsule) return nullptr;
    return adopt(std::move(capsule));
  }
  if (PyErr_Occurred()) return nullptr;

  OwnedRef module = OwnedRef::steal(PyModule_NewObject(key.get()));
  if (!module) return nullptr;
  // No destructor is given, since g_own_api is a static object.
  OwnedRef capsule = OwnedRef::steal(PyCapsule_New(&g_own_api, NDARRAY_BORROWS_CAPSULE, nullptr));
  if (!capsule) return nullptr;
  if (PyObject_SetAttrString(module.get(), "_API", capsule.get()) < 0) return nullptr;
  // Storing the module in sys.modules is what lets an extension loaded later find this registry
  // instead of publishing its own.
  if (PyDict_SetItem(modules, key.get(), module.get()) < 0) return nullptr;
  return adopt(std::move(capsule));
}

const NdarrayBorrowApi& registry() {
  if (g_api == nullptr) {
    // The NumPy API must be loaded before registry_acquire can call PyArray_Check.
    require_numpy_api();
    g_api = find_or_publish();
    if (g_api == nullptr) internal_error("the array borrow registry is unavailable");
  }
  return *g_api;
}

}  // namespace

std::optional<BorrowFailure> ArrayBorrow::acquire(PyObject* array, bool writable) {
  // Releasing first means one ArrayBorrow holds at most one token.
  release();
  const NdarrayBorrowApi& api = registry();
  const std::int64_t result = api.acquire(api.state, array, writable ? 1 : 0);
  if (result >= 1) {
    m_token = result;
    return std::nullopt;
  }
  switch (result) {
    case NDARRAY_BORROW_CONFLICT:
      return BorrowFailure::AlreadyBorrowed;
    case NDARRAY_BORROW_NOT_WRITEABLE:
      return BorrowFailure::NotWriteable;
    default:
      internal_error("the array borrow registry failed");
  }
}

void ArrayBorrow::release() noexcept {
  if (m_token == 0) return;
  // g_api is set here, since a nonzero token could only have come through registry().
  g_api->release(g_api->state, m_token);
  m_token = 0;
}

}  // namespace morvane::py
