// Raising Python exceptions from core errors, and guard() turning an escaped C++ exception into a RuntimeError.
#include "binding/errors.h"

#include <string>

namespace kavro::binding {

PyObject* make_exception(PyObject* exc_type, std::string_view text) {
  // The explicit size means the view needs no terminating NUL, and a NUL inside the text is kept.
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (msg == nullptr) return nullptr;
  PyObject* exc = PyObject_CallFunctionObjArgs(exc_type, msg, nullptr);
  Py_DECREF(msg);
  return exc;
}

PyObject* raise(PyObject* exc_type, std::string_view text) {
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (msg == nullptr) return nullptr;
  // PyErr_SetObject takes its own reference to the message, so ours is still dropped below.
  PyErr_SetObject(exc_type, msg);
  Py_DECREF(msg);
  return nullptr;
}

PyObject* raise(PyObject* exc_type, const SdkError& error) { return raise(exc_type, error.to_string()); }

PyObject* raise_internal(std::string_view text) { return raise(PyExc_RuntimeError, text); }

namespace detail {

// Rethrows the exception to sort it by type. bad_alloc derives from std::exception, so its handler
// must come first, or running out of memory would surface as RuntimeError instead of MemoryError.
// The caller must hold the GIL and pass a non-null pointer.
void raise_current_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& ex) {
    raise_internal(ex.what());
  } catch (...) {
    raise_internal("unknown internal failure");
  }
}

}  // namespace detail
}  // namespace kavro::binding
