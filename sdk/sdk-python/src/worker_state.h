// What the files of PyWorker share: the state a PyWorker object holds and
// the entry points each concern file adds to the class table. worker.cc holds
// the classes and their setters, worker_dispatch.cc how a dispatched
// execution reaches the Python handler (and the run itself),
// worker_emit.cc the journal event emission.
//
// PyWorker keeps everything handed over from Python in shared cells (locks
// that remember a failed holder) so that the run awaitable and the dispatch
// bridge can hold the same values while the Python object lives on. The
// cells hold counted handles, not bare Python references: copying a handle
// needs no interpreter lock, so the bridge never waits for the interpreter
// while it holds a cell.
//
// Lock order: the interpreter lock first, then a cell; nothing here waits for
// the interpreter lock while holding a cell.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/class.h"
#include "binding/errors.h"
#include "binding/loop_queue.h"
#include "binding/python.h"
#include "binding/shared_ref.h"
#include "log/log.h"
#include "runtime/guarded.h"
#include "worker/worker.h"
#include "worker_binding/dispatch.h"
#include "worker_binding/entity_state.h"

namespace kavro::python::pyworker {

namespace b = kavro::binding;
namespace wb = kavro::worker_binding;

inline constexpr std::string_view kTarget = wb::kWorkerLogTarget;

template <class T>
using Cell = std::shared_ptr<rt::Guarded<T>>;
template <class T>
Cell<T> make_cell() {
  return std::make_shared<rt::Guarded<T>>();
}
using PyHandle = std::shared_ptr<b::SharedRef>;  // a counted handle of one Python reference
using QueueSlot = std::shared_ptr<b::LoopQueue>;

// A failure with the Python exception type chosen where it happens.
struct CallError {
  PyObject* type;
  std::string text;
  std::string to_string() const { return text; }
};
inline PyObject* exception_of(const CallError& e) { return e.type; }

struct WorkerConfigValue {
  std::string service_name;
  std::string service_version;
  std::string service_type;
  std::optional<uint32_t> max_concurrency;
};

struct PyWorkerState {
  WorkerConfigValue config;
  Cell<std::optional<worker::Worker>> worker = make_cell<std::optional<worker::Worker>>();
  Cell<PyHandle> message_handler = make_cell<PyHandle>();
  Cell<PyHandle> cancel_handler = make_cell<PyHandle>();
  Cell<worker::Components> components = make_cell<worker::Components>();
  Cell<worker::Metadata> service_metadata = make_cell<worker::Metadata>();
  Cell<PyHandle> event_loop = make_cell<PyHandle>();
  Cell<QueueSlot> loop_queue = make_cell<QueueSlot>();  // dispatch starts
  // The loop was taken by run() (no set_event_loop): the next run() takes
  // its own running loop again. Touched with the interpreter lock only.
  bool loop_from_run = false;
  // The number of the run() in progress, 0 for none: taken with the
  // interpreter lock when run() starts one, given back by that run once it
  // has ended or its awaitable was cancelled, so a second run() beside it is
  // refused.
  std::shared_ptr<std::atomic<uint64_t>> running = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<wb::EntitySlot> entity_state_manager = std::make_shared<wb::EntitySlot>();
};

inline PyObject* runtime_error(std::string_view text) { return b::raise(PyExc_RuntimeError, text); }

inline PyObject* log_and_raise(std::string text) {
  log::error(kTarget, "{}", text);
  return runtime_error(text);
}

inline PyWorkerState& state_of(PyObject* self) { return b::unbox<PyWorkerState>(self); }

// A context variable (contextvars) holding (lease id, is_streaming) of the
// dispatch whose handler runs in that context, or None: the handler's task
// keeps the value it had when the task was created, so events it queues are
// its own attempt's even while another attempt of the run is running.
// Borrowed, made on first use; nullptr with a Python error when it cannot be.
PyObject* attempt_var();

// worker_dispatch.cc: initialize and run, in this order in the class table.
std::vector<b::MethodDef> run_methods();
// worker_emit.cc: flush_workflow_checkpoints, queue_event and the three emit
// calls, in this order in the class table.
std::vector<b::MethodDef> emission_methods();

}  // namespace kavro::python::pyworker
