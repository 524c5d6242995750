// Ref: an owned reference to a Python object. Creating, copying and dropping
// a Ref touches reference counts, so it may only happen with the GIL held.
// Values that must cross to runtime threads (where the GIL is not held) use
// SharedRef (pending_decref.h) instead.
#pragma once

#include <utility>

#include "binding/python.h"

namespace kavro::binding {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null: then the Ref is empty).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (a new reference, or null).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// The attribute `name` of the module `module`, imported if it is not yet: a
// new reference, or an empty Ref with the exception set.
inline Ref module_attr(const char* module, const char* name) {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  return m ? Ref::steal(PyObject_GetAttrString(m.get(), name)) : Ref();
}

}  // namespace kavro::binding
