// Errors at the boundary to Python. Core errors are values; the binding picks
// the Python exception type at each call site and uses the error's own text.
// Every Python-visible entry runs its body inside guard(), so a C++ exception
// that escapes becomes a RuntimeError with the exception's text instead of
// unwinding into the interpreter. On the way out guard() also releases the
// Python references dropped meanwhile (see shared_ref.h): the GIL is held and
// no lock of the binding is, so a reference the body dropped is gone before
// control returns to Python.
#pragma once

#include <exception>
#include <string_view>

#include "binding/python.h"
#include "binding/shared_ref.h"
#include "error.h"

namespace kavro::binding {

// Sets `exc_type` with `text` (invalid UTF-8 is replaced, never a second
// error). Returns nullptr so callers can `return raise(...)`.
PyObject* raise(PyObject* exc_type, std::string_view text);
PyObject* raise(PyObject* exc_type, const SdkError& error);
// An internal fault of the binding: RuntimeError with the fault's text.
PyObject* raise_internal(std::string_view text);

// Builds an exception instance (new reference) without raising it.
PyObject* make_exception(PyObject* exc_type, std::string_view text);

namespace detail {
void raise_current_exception(std::exception_ptr e);
}

// Runs `body` (returning PyObject* or nullptr with an exception set) and turns
// any C++ exception into a Python exception.
template <class F>
PyObject* guard(F&& body) noexcept {
  PyObject* result = nullptr;
  try {
    result = body();
  } catch (...) {
    detail::raise_current_exception(std::current_exception());
    result = nullptr;
  }
  drain_released();
  return result;
}

// Same for slots that report failure as -1 (setters, tp_init).
template <class F>
int guard_int(F&& body) noexcept {
  int result = -1;
  try {
    result = body();
  } catch (...) {
    detail::raise_current_exception(std::current_exception());
    result = -1;
  }
  drain_released();
  return result;
}

}  // namespace kavro::binding
