// SharedRef: an owned reference to a Python object that may be dropped on a
// thread without the GIL (a runtime thread, e.g. when a task holding it is
// aborted). Such a drop is deferred: the reference is queued and released the
// next time the binding holds the GIL (drain_released). After interpreter
// finalisation began, queued references are simply never released.
#pragma once

#include <utility>

#include "binding/python.h"

namespace kavro::binding {

// Queues one reference for release under the GIL. Thread-safe.
void release_later(PyObject* o);
// Releases the queued references; the caller holds the GIL.
void drain_released();

class SharedRef {
 public:
  SharedRef() = default;
  // Takes over a new reference; the caller holds the GIL.
  static SharedRef steal(PyObject* o) { return SharedRef(o); }
  static SharedRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return SharedRef(o);
  }
  SharedRef(SharedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedRef& operator=(SharedRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  ~SharedRef() { reset(); }

  PyObject* get() const { return p_; }
  // Hands over the reference; the caller holds the GIL to use it.
  PyObject* take() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit SharedRef(PyObject* o) : p_(o) {}
  void reset() {
    if (p_ != nullptr) release_later(std::exchange(p_, nullptr));
  }
  PyObject* p_ = nullptr;
};

}  // namespace kavro::binding
