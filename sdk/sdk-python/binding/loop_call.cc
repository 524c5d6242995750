// Running a Python awaitable on an asyncio loop from a core task, and handing its outcome back.
#include "binding/loop_call.h"

#include <cxxabi.h>

#include "binding/class.h"
#include "binding/text.h"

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

// --- a task that reports its coroutine's end from inside its last step -------

struct Reporting {
  PyObject* inner = nullptr;  // owned; released when the coroutine has ended
  AwaitedDone done;
  Reporting() = default;
  Reporting(Reporting&& o) noexcept : inner(std::exchange(o.inner, nullptr)), done(std::move(o.done)) {}
  ~Reporting() { Py_XDECREF(inner); }
};

// The outcome goes to `done` once; a pending exception is kept across the call.
void report(Reporting& r, const Awaited& outcome) {
  AwaitedDone done = std::move(r.done);
  r.done = nullptr;
  if (!done) return;
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  try {
    done(outcome);
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter's exit ending this thread (see LoopQueue::run_pending)
  } catch (...) {
  }
  PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

bool is_cancelled_error(PyObject* type) {
  static PyObject* cancelled = [] {
    PyObject* c = module_attr("asyncio", "CancelledError").release();
    if (c == nullptr) PyErr_Clear();
    return c;
  }();
  return cancelled != nullptr && type != nullptr && PyErr_GivenExceptionMatches(type, cancelled);
}

// The coroutine has ended (`status` as PyIter_Send gives it; for
// PYGEN_RETURN `*result` holds its value, for PYGEN_ERROR the exception is
// set): reports it and says how the wrapper itself ends.
PySendResult finish(Reporting& r, PySendResult status, PyObject** result) {
  Py_CLEAR(r.inner);
  if (status == PYGEN_RETURN) {
    Awaited a;
    a.value = *result;
    report(r, a);
    Py_DECREF(*result);
    *result = Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  Awaited a;
  if (is_cancelled_error(t)) {
    a.kind = Awaited::Kind::Cancelled;
  } else {
    a.kind = Awaited::Kind::Raised;
    a.text = exception_text(t, v);
  }
  report(r, a);
  if (a.kind == Awaited::Kind::Raised && PyErr_GivenExceptionMatches(t, PyExc_Exception)) {
    // Reported: the task ends with None, with nothing left to retrieve.
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    *result = Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  PyErr_Restore(t, v, tb);
  *result = nullptr;
  return PYGEN_ERROR;
}

PySendResult reporting_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  Reporting& r = unbox<Reporting>(self);
  if (r.inner == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    *result = nullptr;
    return PYGEN_ERROR;
  }
  PySendResult status = PyIter_Send(r.inner, arg, result);
  if (status == PYGEN_NEXT) return status;
  return finish(r, status, result);
}

// A finished step as a Python method returns it: StopIteration(value) for the end.
PyObject* as_method_result(PySendResult status, PyObject* result) {
  if (status == PYGEN_NEXT) return result;
  if (status == PYGEN_ERROR) return nullptr;
  Ref stop = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_StopIteration, result, nullptr));
  Py_DECREF(result);
  if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
  return nullptr;
}

PyObject* reporting_send(PyObject* self, PyObject* arg) {
  PyObject* result = nullptr;
  PySendResult status = reporting_am_send(self, arg, &result);
  return as_method_result(status, result);
}

PyObject* reporting_next(PyObject* self) {
  PyObject* result = nullptr;
  PySendResult status = reporting_am_send(self, Py_None, &result);
  if (status == PYGEN_RETURN) {
    Py_DECREF(result);  // the end of iteration; no value to carry
    return nullptr;
  }
  return status == PYGEN_NEXT ? result : nullptr;
}

// throw(exc): what a task does to its coroutine to cancel it, and to wake it
// when the future it awaits ended with an exception.
PyObject* reporting_throw(PyObject* self, PyObject* args) {
  Reporting& r = unbox<Reporting>(self);
  if (r.inner == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
  static PyObject* throw_name = PyUnicode_InternFromString("throw");
  Ref method = throw_name ? Ref::steal(PyObject_GetAttr(r.inner, throw_name)) : Ref();
  PyObject* result = method ? PyObject_Call(method.get(), args, nullptr) : nullptr;
  if (result != nullptr) return result;  // the coroutine caught it and went on
  PySendResult status = PYGEN_ERROR;
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    result = v ? PyObject_GetAttrString(v, "value") : nullptr;
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    if (result != nullptr) status = PYGEN_RETURN;
  }
  // Two steps: `finish` releases and replaces `result`, which must be read after it.
  status = finish(r, status, &result);
  return as_method_result(status, result);
}

PyObject* reporting_close(PyObject* self, PyObject*) {
  Reporting& r = unbox<Reporting>(self);
  if (r.inner == nullptr) Py_RETURN_NONE;
  // Closed before it ended (a task destroyed pending): nothing is reported.
  Ref inner = Ref::steal(std::exchange(r.inner, nullptr));
  r.done = nullptr;
  return PyObject_CallMethod(inner.get(), "close", nullptr);
}

PyObject* reporting_self(PyObject* self) { return Py_NewRef(self); }

// What the coroutine shows of itself while it runs (a task's repr and stack).
PyObject* inner_attr(PyObject* self, const char* name) {
  Reporting& r = unbox<Reporting>(self);
  if (r.inner == nullptr) Py_RETURN_NONE;
  return PyObject_GetAttrString(r.inner, name);
}
PyObject* reporting_frame(PyObject* self, void*) { return inner_attr(self, "cr_frame"); }
PyObject* reporting_qualname(PyObject* self, void*) { return inner_attr(self, "__qualname__"); }

int reporting_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(unbox<Reporting>(self).inner);
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int reporting_clear(PyObject* self) {
  Py_CLEAR(unbox<Reporting>(self).inner);
  return 0;
}

const ClassDef kReporting{
    "kavro._core",
    "_ReportingCoroutine",
    nullptr,
    nullptr,
    sizeof(Boxed<Reporting>),
    nullptr,
    dealloc_boxed<Reporting>,
    {
        {"send", reporting_send, METH_O, nullptr, nullptr},
        {"throw", reporting_throw, METH_VARARGS, nullptr, nullptr},
        {"close", reporting_close, METH_NOARGS, nullptr, nullptr},
    },
    {
        {"cr_frame", reporting_frame, nullptr, nullptr},
        {"__qualname__", reporting_qualname, nullptr, nullptr},
    },
    {
        {Py_am_await, reinterpret_cast<void*>(reporting_self)},
        {Py_am_send, reinterpret_cast<void*>(reporting_am_send)},
        {Py_tp_iter, reinterpret_cast<void*>(reporting_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(reporting_next)},
        {Py_tp_traverse, reinterpret_cast<void*>(reporting_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(reporting_clear)},
    },
    Py_TPFLAGS_HAVE_GC,
};

}  // namespace

Ref task_reporting(PyObject* loop, PyObject* coro, AwaitedDone done) {
  static PyObject* create_task = PyUnicode_InternFromString("create_task");
  if (create_task == nullptr) return Ref();
  Reporting r;
  r.inner = Py_NewRef(coro);
  r.done = std::move(done);
  Ref wrapper = Ref::steal(make_instance(kReporting, std::move(r)));
  if (!wrapper) return Ref();
  return Ref::steal(PyObject_CallMethodObjArgs(loop, create_task, wrapper.get(), nullptr));
}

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
