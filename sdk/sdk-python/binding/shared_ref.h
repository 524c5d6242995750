// SharedRef: an owned reference to a Python object that may be dropped on a
// thread without the GIL (a runtime thread, e.g. when a task holding it is
// aborted). Every drop is queued and released the next time the binding holds
// the GIL and no binding lock (drain_released): at the end of each entry from
// Python (guard() in errors.h), of each instance's dealloc, and when an
// awaitable completes or a dispatch starts. So a drop made by a call from
// Python (replacing a handler, say) is released before that call returns, and
// never while a binding lock is held, where a finaliser that calls back into
// the binding would deadlock. Once interpreter finalisation began, runtime
// threads no longer take the GIL; what they queue then is released only if
// Python calls into the binding again, else never.
#pragma once

#include <atomic>
#include <utility>

#include "binding/python.h"

namespace kavro::binding {

// Queues one reference for release under the GIL. Thread-safe.
void release_later(PyObject* o);
namespace detail {
// Set while references may be queued, so that the drain at the end of every
// entry from Python costs one inline load when nothing is queued.
extern std::atomic<bool> g_release_pending;
void drain_queued();
}  // namespace detail

// Releases the queued references; the caller holds the GIL and no lock of the
// binding. Cheap when nothing is queued.
inline void drain_released() {
  if (detail::g_release_pending.load(std::memory_order_acquire)) detail::drain_queued();
}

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
