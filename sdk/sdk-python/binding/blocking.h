// Waiting from a plain Python thread.
//
// without_gil(fn) runs fn with the GIL released and returns with it held:
// other Python threads, and the event loops running on them, go on meanwhile.
// fn must not touch Python: copy what it needs out of Python objects before,
// convert its result after.
//
//   auto status = without_gil([control = unbox<Controls>(self), name] { return control.wait(name); });
//   if (!status) return nullptr;  // Python error set, fn never ran
//
// block_on(task, gil) runs a core task to completion. With Gil::Release it
// waits as without_gil does (the task may then need the GIL itself); with
// Gil::Hold the interpreter stays blocked, so the task must not need the GIL.
//
// The shutdown trap: a daemon thread may still be waiting when the
// interpreter finalises. It must not take the GIL back then (CPython ends
// such a thread inside our frames), so both install the exit hook before they
// let go of the GIL and a wait that ends after it parks the thread for good
// (restore_thread_or_park, asyncio.h). A runtime thread never lets go here:
// it cannot block on its own runtime, and those waits fail at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/asyncio.h"
#include "binding/python.h"
#include "runtime/runtime.h"

namespace kavro::binding {

enum class Gil { Release, Hold };

// fn's value, or nullopt with a Python error set when the exit hook could not
// be installed (fn did not run then).
template <class F>
std::optional<std::invoke_result_t<F&>> without_gil(F&& fn) {
  if (rt::Runtime::on_runtime_thread()) return fn();
  if (!install_exit_hook()) return std::nullopt;
  PyThreadState* saved = PyEval_SaveThread();
  std::optional<std::invoke_result_t<F&>> out;
  try {
    out.emplace(fn());
  } catch (...) {
    restore_thread_or_park(saved);
    throw;
  }
  restore_thread_or_park(saved);
  return out;
}

// From a Python thread with the GIL: `fn` hands values to runtime tasks (a
// one-shot's send), with the GIL released, and the tasks it wakes are carried
// on from this thread while the thread they live on waits idle
// (rt::run_continuations_here): a handler's reply then goes out from here
// without waking a second thread. `fn` must not touch Python.
template <class F>
void hand_over(F&& fn) {
  auto carried = [&fn] { rt::run_continuations_here([&fn] { fn(); }); return true; };
  if (!without_gil(carried)) {
    PyErr_Clear();  // no exit hook: handed over with the GIL held, the usual way
    fn();
  }
}

// Whether the calling thread is the interpreter's main thread, where Python
// runs its signal handlers. With the GIL; false when it cannot tell.
inline bool on_main_thread() {
  PyObject* threading = PyImport_ImportModule("threading");
  if (!threading) {
    PyErr_Clear();
    return false;
  }
  PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
  PyObject* current = main ? PyObject_CallMethod(threading, "current_thread", nullptr) : nullptr;
  const bool same = main && current && main == current;
  if (!main || !current) PyErr_Clear();
  Py_XDECREF(current);
  Py_XDECREF(main);
  Py_DECREF(threading);
  return same;
}

// For a thread that let go of the GIL to wait: takes it, runs Python's
// signal handlers and lets go again. True when a handler raised; its
// exception (KeyboardInterrupt for Ctrl+C) stays set for when the thread has
// the GIL back.
inline bool python_signal_raised() {
  PyGILState_STATE gil = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(gil);
  return raised;
}

// The task's value, or the text of the internal failure that ended it.
template <class T>
std::expected<rt::ValueOf<T>, std::string> block_on(rt::Task<T> task, Gil gil) {
  auto wait = [&task] { return rt::block_on_checked(std::move(task)); };
  std::optional<decltype(wait())> waited;
  if (gil == Gil::Release) {
    waited = without_gil(wait);
    if (!waited) {
      PyErr_Clear();
      return std::unexpected(std::string("cannot install the interpreter exit hook"));
    }
  } else {
    waited.emplace(wait());
  }
  auto& done = *waited;
  if (done) return std::move(*done);
  switch (done.error().kind) {
    case rt::BlockOnError::Kind::OnRuntimeThread:
      return std::unexpected(std::string("cannot block a thread of the async runtime"));
    case rt::BlockOnError::Kind::Aborted:
      return std::unexpected(std::string("task was aborted"));
    case rt::BlockOnError::Kind::Failed:
      break;
  }
  return std::unexpected(done.error().text("unknown internal failure"));
}

}  // namespace kavro::binding
