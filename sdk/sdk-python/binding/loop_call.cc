// Running a Python awaitable on an asyncio loop from a core task, and handing its outcome back.
#include "binding/loop_call.h"

namespace kavro::binding {

namespace {

// What the loop-side callbacks share; owned by a capsule, so it dies with the
// last callback that references it.
struct LoopCall {
  Ref awaitable;
  LoopDone done;
};

constexpr const char* kLoopCallCapsule = "kavro._core.LoopCall";

LoopCall* loop_call_of(PyObject* capsule) {
  return static_cast<LoopCall*>(PyCapsule_GetPointer(capsule, kLoopCallCapsule));
}

void loop_call_free(PyObject* capsule) { delete loop_call_of(capsule); }

// On the loop: the task's outcome goes to `done`.
PyObject* loop_call_done(PyObject* capsule, PyObject* task) {
  LoopCall* call = loop_call_of(capsule);
  if (call == nullptr) return nullptr;
  if (call->done) {
    LoopDone done = std::move(call->done);
    call->done = nullptr;
    done(task);
  }
  call->awaitable = Ref();
  Py_RETURN_NONE;
}

PyMethodDef g_done_def = {"_dispatch_done", loop_call_done, METH_O, nullptr};

// On the loop, in the context copied when the call was scheduled (or, from
// await_on_this_loop, the current one).
PyObject* loop_call_start(PyObject* capsule, PyObject*) {
  LoopCall* call = loop_call_of(capsule);
  if (call == nullptr) return nullptr;
  static PyObject* ensure_future = [] {
    Ref m = Ref::steal(PyImport_ImportModule("asyncio"));
    return m ? PyObject_GetAttrString(m.get(), "ensure_future") : nullptr;
  }();
  if (ensure_future == nullptr) return nullptr;
  Ref future = Ref::steal(PyObject_CallFunctionObjArgs(ensure_future, call->awaitable.get(), nullptr));
  if (!future) return nullptr;  // raised into the loop; the reply is dropped unanswered
  Ref done = Ref::steal(PyCFunction_New(&g_done_def, capsule));
  if (!done) return nullptr;
  Ref r = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", done.get()));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_start_def = {"_dispatch_start", loop_call_start, METH_NOARGS, nullptr};

// The capsule that owns one call's state.
Ref new_call(Ref awaitable, LoopDone done) {
  auto* call = new LoopCall{std::move(awaitable), std::move(done)};
  Ref capsule = Ref::steal(PyCapsule_New(call, kLoopCallCapsule, loop_call_free));
  if (!capsule) delete call;
  return capsule;
}

}  // namespace

bool call_on_loop(PyObject* loop, Ref awaitable, LoopDone done) {
  Ref capsule = new_call(std::move(awaitable), std::move(done));
  if (!capsule) return false;
  Ref start = Ref::steal(PyCFunction_New(&g_start_def, capsule.get()));
  if (!start) return false;
  Ref scheduled = Ref::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "O", start.get()));
  return static_cast<bool>(scheduled);
}

bool await_on_this_loop(Ref awaitable, LoopDone done) {
  Ref capsule = new_call(std::move(awaitable), std::move(done));
  if (!capsule) return false;
  return static_cast<bool>(Ref::steal(loop_call_start(capsule.get(), nullptr)));
}

}  // namespace kavro::binding
