// Running a Python awaitable on an asyncio loop from a core task, and handing its outcome back.
#include "binding/loop_call.h"

#include <cxxabi.h>

#include <utility>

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

// future.add_done_callback(<the call's done callback>).
bool add_done(PyObject* future, PyObject* capsule) {
  static PyObject* add_done_callback = PyUnicode_InternFromString("add_done_callback");
  if (add_done_callback == nullptr) return false;
  Ref done = Ref::steal(PyCFunction_New(&g_done_def, capsule));
  if (!done) return false;
  return static_cast<bool>(Ref::steal(PyObject_CallMethodObjArgs(future, add_done_callback, done.get(), nullptr)));
}

// On the loop, in the context copied when the call was scheduled.
PyObject* loop_call_start(PyObject* capsule, PyObject*) {
  LoopCall* call = loop_call_of(capsule);
  if (call == nullptr) return nullptr;
  Ref future = wrap_on_this_loop(call->awaitable.get());
  if (!future) return nullptr;  // raised into the loop; the reply is dropped unanswered
  if (!add_done(future.get(), capsule)) return nullptr;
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

bool is_coroutine(PyObject* o) {
  static PyObject* coroutine_type = [] {
    PyObject* t = module_attr("types", "CoroutineType").release();
    if (t == nullptr) PyErr_Clear();
    return t;
  }();
  return coroutine_type != nullptr && Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(coroutine_type);
}

Ref wrap_on_this_loop(PyObject* awaitable) {
  static PyObject* ensure_future = module_attr("asyncio", "ensure_future").release();
  static PyObject* running_loop = module_attr("asyncio", "get_running_loop").release();
  static PyObject* create_task = PyUnicode_InternFromString("create_task");
  if (!ensure_future || !running_loop || !create_task) return Ref();
  if (!is_coroutine(awaitable)) return Ref::steal(PyObject_CallFunctionObjArgs(ensure_future, awaitable, nullptr));
  // What ensure_future does with a coroutine, without its checks on the way.
  Ref loop = Ref::steal(PyObject_CallNoArgs(running_loop));
  if (!loop) return Ref();
  return Ref::steal(PyObject_CallMethodObjArgs(loop.get(), create_task, awaitable, nullptr));
}

namespace {

// The function in_context_copy runs on this thread (set around Context.run,
// which calls the one trampoline below).
struct ContextJob {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};
thread_local ContextJob t_context_job;

PyObject* context_trampoline(PyObject*, PyObject*) {
  ContextJob job = std::exchange(t_context_job, ContextJob{});
  try {
    if (job.fn != nullptr) job.fn(job.arg);
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter's exit ending this thread
  } catch (...) {
    // Never through Context.run, which would be left entered.
  }
  PyErr_Clear();  // Context.run would raise it, past the caller's own handling
  Py_RETURN_NONE;
}

PyMethodDef g_context_trampoline_def = {"_in_context_copy", context_trampoline, METH_NOARGS, nullptr};

}  // namespace

bool in_context_copy(void (*fn)(void*), void* arg) {
  // Made once and kept, like the module's other interned helpers.
  static PyObject* copy_context = module_attr("contextvars", "copy_context").release();
  static PyObject* run_name = PyUnicode_InternFromString("run");
  static PyObject* trampoline = PyCFunction_New(&g_context_trampoline_def, nullptr);
  if (!copy_context || !run_name || !trampoline) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "contextvars is unavailable");
    return false;
  }
  Ref context = Ref::steal(PyObject_CallNoArgs(copy_context));
  if (!context) return false;
  // Saved and restored: `fn` may itself run something in a copy.
  ContextJob outer = std::exchange(t_context_job, ContextJob{fn, arg});
  Ref r = Ref::steal(PyObject_CallMethodObjArgs(context.get(), run_name, trampoline, nullptr));
  const bool ran = t_context_job.fn == nullptr;
  t_context_job = outer;
  if (!r) {
    if (!ran) return false;
    PyErr_Clear();
  }
  return true;
}

bool when_done(PyObject* future, LoopDone done) {
  Ref capsule = new_call(Ref(), std::move(done));
  return capsule && add_done(future, capsule.get());
}

bool call_on_loop(PyObject* loop, Ref awaitable, LoopDone done) {
  Ref capsule = new_call(std::move(awaitable), std::move(done));
  if (!capsule) return false;
  Ref start = Ref::steal(PyCFunction_New(&g_start_def, capsule.get()));
  if (!start) return false;
  Ref scheduled = Ref::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "O", start.get()));
  return static_cast<bool>(scheduled);
}

}  // namespace kavro::binding
