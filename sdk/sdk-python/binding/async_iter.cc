// Async iteration over a core stream: the producer task, the bounded hand-off and __anext__'s awaitables.
#include "binding/async_iter.h"

#include "binding/errors.h"

namespace kavro::binding {

// Settles an awaitable from the item a waiting task posted, and ties that task to the awaitable's
// cancellation. The two halves cover different moments: the done-callback aborts a wait still
// under way, while a job already queued asks the future whether it is done and, if so, has the
// item kept.
PyObject* aiter_self(PyObject* self) { return Py_NewRef(self); }

namespace detail {
namespace {

// On false a Python error is set and `out` is untouched; the caller must propagate or clear it.
bool is_true_method(PyObject* fut, const char* method, bool& out) {
  Ref r = Ref::steal(PyObject_CallMethod(fut, method, nullptr));
  if (!r) return false;
  int v = PyObject_IsTrue(r.get());
  if (v < 0) return false;
  out = v == 1;
  return true;
}

void free_task(PyObject* capsule) {
  delete static_cast<rt::JoinHandle<void>*>(PyCapsule_GetPointer(capsule, "kavro.iter_task"));
}

// The future's done-callback (self: capsule of the task).
PyObject* abort_if_cancelled(PyObject* capsule, PyObject* fut) {
  return guard([&]() -> PyObject* {
    bool cancelled = false;
    if (!is_true_method(fut, "cancelled", cancelled)) return nullptr;
    // The callback also runs after a normal result or exception, when the task is left alone.
    if (cancelled) {
      auto* task = static_cast<rt::JoinHandle<void>*>(PyCapsule_GetPointer(capsule, "kavro.iter_task"));
      if (task == nullptr) return nullptr;
      task->abort();
    }
    return Py_NewRef(Py_None);
  });
}

PyMethodDef g_abort_def = {"_kavro_iter_abort", abort_if_cancelled, METH_O, nullptr};

}  // namespace

void HandoffJob::operator()() {
  // Emptying the member first stops the destructor from resolving the same handoff again.
  std::unique_ptr<Handoff> handoff = std::move(handoff_);
  bool done = false;
  if (!is_true_method(fut_.get(), "done", done)) {
    PyErr_Clear();
    done = true;  // a future that cannot say: keep the item
  }
  handoff->resolve(fut_.get(), done);
}

bool abort_on_cancel(PyObject* fut, rt::JoinHandle<void> task) {
  auto* boxed = new rt::JoinHandle<void>(std::move(task));
  Ref capsule = Ref::steal(PyCapsule_New(boxed, "kavro.iter_task", free_task));
  if (!capsule) {
    // No capsule exists to run free_task, so the box is freed here; later failures free it through
    // the capsule.
    delete boxed;
    return false;
  }
  Ref fn = Ref::steal(PyCFunction_New(&g_abort_def, capsule.get()));
  if (!fn) return false;
  Ref r = Ref::steal(PyObject_CallMethod(fut, "add_done_callback", "O", fn.get()));
  return static_cast<bool>(r);
}

}  // namespace detail
}  // namespace kavro::binding
