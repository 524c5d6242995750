// PyWorkerConfig and PyWorker: how the Python layer configures and runs a
// worker, emits journal events and checkpoints, and how each dispatched
// execution reaches its async message handler.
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
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "binding/args.h"
#include "binding/asyncio.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/loop_call.h"
#include "binding/loop_queue.h"
#include "binding/registry.h"
#include "binding/sdk_module.h"
#include "registration.h"
#include "binding/shared_ref.h"
#include "binding/text.h"
#include "journal/checkpoint.h"
#include "runtime/guarded.h"
#include "journal/producers.h"
#include "log/log.h"
#include "observability.h"
#include "types.h"
#include "worker/config.h"
#include "worker/interrupt.h"
#include "worker/worker.h"
#include "worker_binding/dispatch.h"
#include "worker_binding/entity_state.h"

namespace kavro::python {

namespace b = kavro::binding;
namespace wb = kavro::worker_binding;

namespace {

constexpr std::string_view kTarget = wb::kWorkerLogTarget;

template <class T>
using Cell = std::shared_ptr<rt::Guarded<T>>;
template <class T>
Cell<T> make_cell() {
  return std::make_shared<rt::Guarded<T>>();
}
using PyHandle = std::shared_ptr<b::SharedRef>;  // a counted handle of one Python reference

// A failure with the Python exception type chosen where it happens.
struct CallError {
  PyObject* type;
  std::string text;
  std::string to_string() const { return text; }
};
PyObject* exception_of(const CallError& e) { return e.type; }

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
  Cell<std::shared_ptr<b::LoopQueue>> loop_queue = make_cell<std::shared_ptr<b::LoopQueue>>();  // dispatch starts
  std::shared_ptr<wb::EntitySlot> entity_state_manager = std::make_shared<wb::EntitySlot>();
};

PyObject* runtime_error(std::string_view text) { return b::raise(PyExc_RuntimeError, text); }

PyObject* log_and_raise(std::string text) {
  log::error(kTarget, "{}", text);
  return runtime_error(text);
}

// --- classifying what the handler returned -------------------------------------------------

wb::HandlerReturn classify(PyObject* value) {
  wb::HandlerReturn out;
  if (value == Py_None) {
    out.kind = wb::HandlerReturn::Kind::None;
    return out;
  }
  if (const auto* one = response_value(value)) {
    out.kind = wb::HandlerReturn::Kind::One;
    out.responses.push_back(*one);
    return out;
  }
  if (!PyUnicode_Check(value) && PySequence_Check(value)) {
    Py_ssize_t n = PySequence_Size(value);
    bool all = n >= 0;
    for (Py_ssize_t i = 0; all && i < n; ++i) {
      b::Ref item = b::Ref::steal(PySequence_GetItem(value, i));
      const auto* r = item ? response_value(item.get()) : nullptr;
      if (r == nullptr) {
        all = false;
        break;
      }
      out.responses.push_back(*r);  // copies first; converted and sent afterwards
    }
    PyErr_Clear();
    if (all) {
      out.kind = wb::HandlerReturn::Kind::Sequence;
      return out;
    }
    out.responses.clear();
  }
  out.kind = wb::HandlerReturn::Kind::Invalid;
  out.invalid_text =
      fmt::format("'{}' object cannot be converted to 'PyExecuteComponentResponse'", b::type_name(value));
  return out;
}

// --- running the handler on the user's event loop --------------------------------------------
//
// A dispatch reaches Python without a runtime thread ever taking the
// interpreter lock: the pool task posts the start to the loop's LoopQueue and
// waits on a one-shot. On the loop thread, in batches, each start builds the
// request, calls the handler (a plain handler runs there, so whatever it
// blocks on never holds a runtime thread), wraps an awaitable result in a
// task and registers a done callback that answers the one-shot.

// What came back from the loop.
struct Delivery {
  enum class Kind { Value, TaskFailed, StartFailed } kind = Kind::Value;
  wb::HandlerReturn value;     // Value
  std::string text;            // TaskFailed: the exception's text; StartFailed: the whole error text
  bool not_awaitable = false;  // Value: the handler returned a plain value
};

Delivery delivered_value(wb::HandlerReturn v, bool not_awaitable = false) {
  Delivery d;
  d.value = std::move(v);
  d.not_awaitable = not_awaitable;
  return d;
}

Delivery delivered_failure(Delivery::Kind kind, std::string text) {
  Delivery d;
  d.kind = kind;
  d.text = std::move(text);
  return d;
}

PyObject* cached_attr(const char* module, const char* name) {
  b::Ref m = b::Ref::steal(PyImport_ImportModule(module));
  if (!m) return nullptr;
  return PyObject_GetAttrString(m.get(), name);
}

// On the loop, when the handler's task is done: its outcome.
Delivery delivery_of(PyObject* task) {
  b::Ref value = b::Ref::steal(PyObject_CallMethod(task, "result", nullptr));
  if (!value) return delivered_failure(Delivery::Kind::TaskFailed, b::fetch_error_text());
  return delivered_value(classify(value.get()));
}

// Resets _trace_metadata when the synchronous section ends, whichever way.
class ContextVarResetGuard {
 public:
  ContextVarResetGuard() = default;
  ~ContextVarResetGuard() {
    if (!var_ || !token_) return;
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);  // keep an error being reported
    b::Ref r = b::Ref::steal(PyObject_CallMethod(var_.get(), "reset", "O", token_.get()));
    if (!r) log::warn(kTarget, "Failed to reset _trace_metadata contextvar: {}", b::fetch_error_text());
    PyErr_Restore(t, v, tb);
  }
  void set(b::Ref var, b::Ref token) {
    var_ = std::move(var);
    token_ = std::move(token);
  }

 private:
  b::Ref var_;
  b::Ref token_;
};

// kavro.worker._trace_metadata (borrowed), looked up until found and then
// kept for the life of the process; nullptr without the SDK's Python layer.
PyObject* trace_metadata_var() {
  static PyObject* var = nullptr;  // never released: module-level, like the module itself
  static b::SdkModule module("kavro.worker");
  if (var == nullptr) {
    if (b::Ref m = module.import()) var = PyObject_GetAttrString(m.get(), "_trace_metadata");
    if (var == nullptr) PyErr_Clear();  // no SDK layer to tell: not a failure
  }
  return var;
}

void set_trace_metadata(const wb::Metadata& headers, ContextVarResetGuard& guard) {
  PyObject* var = trace_metadata_var();
  if (var == nullptr) return;
  b::Ref dict = b::Ref::steal(b::to_python(headers));
  if (!dict) {
    PyErr_Clear();
    return;
  }
  b::Ref token = b::Ref::steal(PyObject_CallMethod(var, "set", "O", dict.get()));
  if (!token) {
    log::warn(kTarget, "Failed to update _trace_metadata with execution span: {}", b::fetch_error_text());
    return;
  }
  guard.set(b::Ref::steal(Py_NewRef(var)), std::move(token));
}

// The synchronous section, on the loop thread with the interpreter lock.
// Every outcome goes through `reply`; the runtime side logs it inside the
// dispatch's spans.
void start_on_loop(PyObject* handler, wb::ExecuteRequest request, const wb::Metadata& headers,
                   rt::OneShotSender<Delivery>& reply) {
  auto failed = [&](std::string text) { reply.send(delivered_failure(Delivery::Kind::StartFailed, std::move(text))); };
  b::Ref py_request = b::Ref::steal(make_py_request(std::move(request)));
  if (!py_request) return failed("Failed to call Python handler: " + b::fetch_error_text());

  // Set around the call and the task's creation: the task keeps a copy of the
  // context with the value in it, and the loop's own context is left as it was.
  ContextVarResetGuard reset;
  set_trace_metadata(headers, reset);

  b::Ref result = b::Ref::steal(PyObject_CallFunctionObjArgs(handler, py_request.get(), nullptr));
  if (!result) return failed("Failed to call Python handler: " + b::fetch_error_text());
  static PyObject* isawaitable = cached_attr("inspect", "isawaitable");
  if (isawaitable == nullptr) return failed("Failed to import inspect: " + b::fetch_error_text());
  b::Ref check = b::Ref::steal(PyObject_CallFunctionObjArgs(isawaitable, result.get(), nullptr));
  bool awaitable = check && check.get() == Py_True;
  PyErr_Clear();
  if (!awaitable) {
    // A plain function's result is the result itself; there is nothing to schedule.
    reply.send(delivered_value(classify(result.get()), true));
    return;
  }
  auto deliver = [reply = std::move(reply)](PyObject* task) mutable { reply.send(delivery_of(task)); };
  if (!b::await_on_this_loop(std::move(result), std::move(deliver))) {
    // `reply` went with the callback and is dropped: the runtime side reads a
    // cancelled call, so say here what failed.
    log::error(kTarget, "Failed to convert Python awaitable into a runtime future: {}", b::fetch_error_text());
  }
}

using QueueSlot = std::shared_ptr<b::LoopQueue>;

rt::Task<Result<wb::HandlerReturn>> invoke_python_handler(PyHandle handler, Cell<QueueSlot> queue_cell,
                                                          wb::ExecuteRequest request, wb::Metadata headers,
                                                          const wb::CallSpans& spans) {
  auto fail_with = [&spans](std::string text) -> Result<wb::HandlerReturn> {
    auto in = spans.enter();
    log::error(kTarget, "{}", text);
    return std::unexpected(SdkError::Other(std::move(text)));
  };
  QueueSlot queue;
  {
    auto l = queue_cell->lock();
    if (!l) co_return fail_with("Failed to lock event loop locals: " + l.error());
    queue = **l;
  }
  if (!queue) co_return fail_with("Event loop not initialized. Call set_event_loop() first.");
  if (b::finalizing()) co_return fail_with("Failed to call Python handler: the interpreter is shutting down");

  auto [tx, rx] = rt::oneshot<Delivery>();
  queue->post([handler, request = std::move(request), headers = std::move(headers), tx = std::move(tx)]() mutable {
    start_on_loop(handler->get(), std::move(request), headers, tx);
  });
  std::optional<Delivery> delivered = co_await rx.wait();
  if (!delivered) co_return fail_with("Python async execution failed: CancelledError");
  switch (delivered->kind) {
    case Delivery::Kind::StartFailed:
      co_return fail_with(std::move(delivered->text));
    case Delivery::Kind::TaskFailed:
      co_return fail_with("Python async execution failed: " + delivered->text);
    case Delivery::Kind::Value:
      break;
  }
  if (delivered->not_awaitable) {
    auto in = spans.enter();
    log::warn(kTarget, "Python handler returned a non-awaitable value (unexpected for an async handler); "
                       "using it as the result");
  }
  co_return std::move(delivered->value);
}

class BoundHandler final : public wb::PythonHandler {
 public:
  BoundHandler(PyHandle handler, Cell<QueueSlot> queue) : handler_(std::move(handler)), queue_(std::move(queue)) {}
  rt::Task<Result<wb::HandlerReturn>> call(wb::ExecuteRequest request, wb::Metadata headers,
                                           const wb::CallSpans& spans) override {
    return invoke_python_handler(handler_, queue_, std::move(request), std::move(headers), spans);
  }

 private:
  PyHandle handler_;
  Cell<QueueSlot> queue_;
};

wb::BridgeSlots bridge_slots(Cell<PyHandle> handler_cell, Cell<QueueSlot> queue_cell,
                             std::shared_ptr<wb::EntitySlot> entity) {
  wb::BridgeSlots slots;
  slots.take_handler = [handler_cell, queue_cell]() -> std::expected<std::shared_ptr<wb::PythonHandler>, std::string> {
    PyHandle handler;
    {
      auto l = handler_cell->lock();
      if (!l) return std::unexpected("Failed to lock message handler: " + l.error());
      handler = **l;
    }
    if (!handler) return std::unexpected(std::string("No message handler set"));
    return std::make_shared<BoundHandler>(std::move(handler), queue_cell);
  };
  slots.entity_state_manager = std::move(entity);
  return slots;
}

// --- the cancel hook -------------------------------------------------------------------------

// Calls handler(run_id) and reports a failure; run on the handler's loop.
PyObject* cancel_call(PyObject* pair, PyObject*) {
  PyObject* handler = PyTuple_GetItem(pair, 0);
  PyObject* run_id = PyTuple_GetItem(pair, 1);
  if (handler == nullptr || run_id == nullptr) return nullptr;
  b::Ref r = b::Ref::steal(PyObject_CallFunctionObjArgs(handler, run_id, nullptr));
  if (!r) {
    std::string why = b::fetch_error_text();
    const char* id = PyUnicode_AsUTF8AndSize(run_id, nullptr);
    std::string run = id ? id : "";
    PyErr_Clear();
    log::warn(kTarget, "Cancel handler call failed for {}: {}", run, why);
  }
  return b::none();
}

PyMethodDef g_cancel_def = {"_cancel_call", cancel_call, METH_NOARGS, nullptr};

worker::CancelHook make_cancel_hook(Cell<PyHandle> cancel_cell, Cell<PyHandle> loop_cell) {
  return [cancel_cell, loop_cell](const std::string& run_key) {
    b::with_gil([&] {
      PyHandle handler, loop;
      {
        auto l = cancel_cell->lock();
        if (!l) return;
        handler = **l;
      }
      if (!handler) return;
      if (auto l = loop_cell->lock()) loop = **l;
      b::Ref pair = b::Ref::steal(Py_BuildValue("(ON)", handler->get(), b::to_python(run_key)));
      b::Ref fn = pair ? b::Ref::steal(PyCFunction_New(&g_cancel_def, pair.get())) : b::Ref();
      if (!fn) {
        log::warn(kTarget, "Cancel handler call failed for {}: {}", run_key, b::fetch_error_text());
        return;
      }
      if (!loop) {
        // Without a loop there is nowhere else to run it.
        b::Ref r = b::Ref::steal(PyObject_CallNoArgs(fn.get()));
        PyErr_Clear();
        return;
      }
      // The handler cancels asyncio tasks, which is only safe on their loop's thread.
      b::Ref r = b::Ref::steal(PyObject_CallMethod(loop->get(), "call_soon_threadsafe", "O", fn.get()));
      if (!r) log::warn(kTarget, "Cancel handler call failed for {}: {}", run_key, b::fetch_error_text());
    });
  };
}

// --- PyWorkerConfig -------------------------------------------------------------------------

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    static const b::Params params("PyWorkerConfig",
                                  {"service_name", "service_version", "service_type", "max_concurrency"}, 3);
    WorkerConfigValue v;
    if (!b::parse_tuple(params, args, kwargs, v.service_name, v.service_version, v.service_type, v.max_concurrency)) {
      return nullptr;
    }
    return b::make_instance(type, std::move(v));
  });
}

const b::ClassDef kPyWorkerConfig{
    "kavro._core",
    "PyWorkerConfig",
    "(service_name, service_version, service_type, max_concurrency=None)",
    nullptr,
    sizeof(b::Boxed<WorkerConfigValue>),
    config_new,
    b::dealloc_boxed<WorkerConfigValue>,
    {},
    {},
    {},
};

// --- PyWorker: construction and setters --------------------------------------------------------

PyObject* worker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    static const b::Params params("PyWorker", {"config"});
    PyObject* config = nullptr;
    if (!b::parse_tuple(params, args, kwargs, config)) return nullptr;
    PyTypeObject* config_type = b::type_of(kPyWorkerConfig);
    if (config_type == nullptr) return nullptr;
    if (Py_TYPE(config) != config_type) {
      b::detail::type_mismatch(config, "config", "PyWorkerConfig");
      return nullptr;
    }
    PyWorkerState state;
    state.config = b::unbox<WorkerConfigValue>(config);
    return b::make_instance(type, std::move(state));
  });
}

PyWorkerState& state_of(PyObject* self) { return b::unbox<PyWorkerState>(self); }

PyObject* set_entity_state_manager(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    static const b::Params params("set_entity_state_manager", {"manager"});
    PyObject* manager = nullptr;
    if (!b::parse(params, args, nargs, kwnames, manager)) return nullptr;
    const wb::EntityStateManager* m = entity_manager_value(manager, "manager");
    if (m == nullptr) return nullptr;
    wb::EntityStateManager handle = m->clone_arc();
    auto& slot = state_of(self).entity_state_manager;
    auto guard = slot->mutex().try_lock();
    if (!guard) return log_and_raise("Failed to set entity state manager: lock already held");
    slot->get() = std::move(handle);
    log::debug(kTarget, "Entity state manager configured for worker");
    return b::none();
  });
}

PyObject* set_message_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    static const b::Params params("set_message_handler", {"handler"});
    PyObject* handler = nullptr;
    if (!b::parse(params, args, nargs, kwnames, handler)) return nullptr;
    log::debug(kTarget, "Setting message handler for PyWorker");
    auto h = std::make_shared<b::SharedRef>(b::SharedRef::borrow(handler));
    {
      auto l = state_of(self).message_handler->lock();
      if (!l) return log_and_raise("Failed to lock message handler: " + l.error());
      **l = std::move(h);
    }
    log::debug(kTarget, "Message handler set successfully");
    return b::none();
  });
}

PyObject* set_cancel_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    static const b::Params params("set_cancel_handler", {"handler"});
    PyObject* handler = nullptr;
    if (!b::parse(params, args, nargs, kwnames, handler)) return nullptr;
    auto h = std::make_shared<b::SharedRef>(b::SharedRef::borrow(handler));
    {
      auto l = state_of(self).cancel_handler->lock();
      if (!l) return runtime_error("Failed to lock cancel handler: " + l.error());
      **l = std::move(h);
    }
    log::debug(kTarget, "Cancel handler set successfully");
    return b::none();
  });
}

PyObject* set_event_loop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    static const b::Params params("set_event_loop", {"event_loop"});
    PyObject* loop = nullptr;
    if (!b::parse(params, args, nargs, kwnames, loop)) return nullptr;
    log::debug(kTarget, "Setting Python event loop for concurrent async execution");
    // Runtime threads reach Python through this loop from now on.
    if (!b::install_exit_hook()) return nullptr;
    auto h = std::make_shared<b::SharedRef>(b::SharedRef::borrow(loop));
    std::shared_ptr<b::LoopQueue> queue = b::LoopQueue::create(loop);
    if (!queue) return nullptr;
    {
      auto l = state_of(self).event_loop->lock();
      if (!l) return log_and_raise("Failed to lock event loop locals: " + l.error());
      **l = std::move(h);
    }
    {
      auto l = state_of(self).loop_queue->lock();
      if (!l) return log_and_raise("Failed to lock event loop locals: " + l.error());
      **l = std::move(queue);
    }
    log::debug(kTarget, "Event loop set successfully");
    return b::none();
  });
}

PyObject* set_components(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    static const b::Params params("set_components", {"py_components"});
    PyObject* list = nullptr;
    if (!b::parse(params, args, nargs, kwnames, list)) return nullptr;
    std::vector<wb::ComponentDecl> decls;
    if (!load_components(list, "py_components", decls)) return nullptr;
    log::debug(kTarget, "Setting {} components for PyWorker", decls.size());
    worker::Components converted;
    converted.reserve(decls.size());
    for (auto& d : decls) converted.push_back(wb::component_info_to_proto(std::move(d)));
    auto& s = state_of(self);
    auto l = s.components->lock();
    if (!l) return log_and_raise("Failed to lock components: " + l.error());
    **l = converted;
    if (auto w = s.worker->lock()) {
      if (**w) (**w)->set_components(std::move(converted));
    }
    log::debug(kTarget, "Components set successfully");
    return b::none();
  });
}

PyObject* set_service_metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    static const b::Params params("set_service_metadata", {"metadata"});
    b::StrMap metadata;
    if (!b::parse(params, args, nargs, kwnames, metadata)) return nullptr;
    auto& s = state_of(self);
    auto l = s.service_metadata->lock();
    if (!l) return log_and_raise("Failed to lock service metadata: " + l.error());
    **l = metadata;
    if (auto w = s.worker->lock()) {
      if (**w) (**w)->set_metadata(std::move(metadata));
    }
    return b::none();
  });
}

// --- initialize and run -------------------------------------------------------------------------

// With the interpreter lock held; false with a RuntimeError set.
bool initialize_worker(PyWorkerState& s) {
  log::debug(kTarget, "Initializing PyWorker for service: {}", s.config.service_name);
  worker::WorkerConfig config =
      worker::WorkerConfig::create(s.config.service_name, s.config.service_version, s.config.service_type);
  if (s.config.max_concurrency) config.max_concurrency = s.config.max_concurrency;
  worker::Components components;
  {
    auto l = s.components->lock();
    if (!l) return log_and_raise("Failed to lock components: " + l.error()), false;
    components = **l;
  }
  worker::Metadata metadata;
  {
    auto l = s.service_metadata->lock();
    if (!l) return log_and_raise("Failed to lock service metadata: " + l.error()), false;
    metadata = **l;
  }
  worker::Worker w = worker::Worker::create(std::move(config), std::move(components), std::move(metadata));
  set_global_journal_queue(w.journal_queue());
  log::debug(kTarget, "Global unified journal event queue configured");
  auto l = s.worker->lock();
  if (!l) return log_and_raise("Failed to lock worker: " + l.error()), false;
  **l = std::move(w);
  log::debug(kTarget, "PyWorker initialized successfully");
  return true;
}

PyObject* worker_initialize(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    if (!initialize_worker(state_of(self))) return nullptr;
    return b::none();
  });
}

// Worker::run with the shutdown broadcast in the caller's hands: the same
// Ctrl+C and SIGTERM watcher, plus whoever else holds the sender.
rt::Task<worker::RunResult> run_until_stopped(worker::Worker w, worker::MessageHandler handler,
                                              worker::ShutdownSender shutdown) {
  rt::JoinHandle<void> watcher;
  if (auto interrupts = worker::subscribe_interrupts()) {
    watcher = rt::spawn(worker::shutdown_signal_task(shutdown, std::move(interrupts)));
  }
  worker::RunResult r = co_await w.run_until(std::move(handler), shutdown);
  watcher.abort();
  co_return r;
}

rt::Task<std::expected<rt::Unit, CallError>> run_worker(Cell<std::optional<worker::Worker>> worker_cell,
                                                         Cell<PyHandle> handler_cell, Cell<PyHandle> cancel_cell,
                                                         Cell<PyHandle> loop_cell, Cell<QueueSlot> queue_cell,
                                                         std::shared_ptr<wb::EntitySlot> entity,
                                                         std::string service_name) {
  std::optional<worker::Worker> w;
  {
    auto l = worker_cell->lock();
    if (!l) {
      std::string text = "Failed to lock worker: " + l.error();
      log::error(kTarget, "{}", text);
      co_return std::unexpected(CallError{PyExc_RuntimeError, std::move(text)});
    }
    w = **l;
  }
  if (!w) {
    log::error(kTarget, "Worker not initialized");
    co_return std::unexpected(CallError{PyExc_RuntimeError, "Worker not initialized"});
  }
  w->set_cancel_hook(make_cancel_hook(cancel_cell, loop_cell));
  log::debug(kTarget, "Starting worker event loop for service: {}", service_name);
  wb::BridgeSlots slots = bridge_slots(std::move(handler_cell), std::move(queue_cell), std::move(entity));
  worker::MessageHandler handler = [slots](api::v1::RuntimeMessage message, worker::ResponseSender responses) {
    return wb::handle_runtime_message(std::move(message), std::move(responses), slots);
  };
  // The run goes on in a task of its own: cancelling this awaitable then stops
  // it the way Ctrl+C does (clean-up included) instead of tearing it down
  // half-way with its stream, heartbeat and pool still alive.
  auto [stop_tx, unused_rx] = rt::broadcast<rt::Unit>(1);
  auto run = rt::spawn(run_until_stopped(std::move(*w), std::move(handler), stop_tx));
  struct StopOnCancel {
    worker::ShutdownSender& tx;
    bool armed = true;
    ~StopOnCancel() {
      if (armed) tx.send(rt::Unit{});
    }
  } stop{stop_tx};
  std::optional<worker::RunResult> joined = co_await run.join();
  stop.armed = false;
  if (!joined) {
    std::string text = "Worker run failed: " + SdkError::Internal("the run loop ended unexpectedly").to_string();
    log::error(kTarget, "{}", text);
    co_return std::unexpected(CallError{PyExc_RuntimeError, std::move(text)});
  }
  worker::RunResult result = std::move(*joined);
  if (!result) {
    std::string text = "Worker run failed: " + SdkError::Other(result.error()).to_string();
    log::error(kTarget, "{}", text);
    co_return std::unexpected(CallError{PyExc_RuntimeError, std::move(text)});
  }
  log::debug(kTarget, "Worker event loop ended normally for service: {}", service_name);
  co_return rt::Unit{};
}

PyObject* worker_run(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    auto& s = state_of(self);
    log::debug(kTarget, "Starting PyWorker run for service: {}", s.config.service_name);
    bool present = false;
    {
      auto l = s.worker->lock();
      if (!l) return runtime_error("Worker mutex poisoned: " + l.error());
      present = (**l).has_value();
    }
    if (!present) {
      log::debug(kTarget, "Worker not initialized, initializing now");
      if (!initialize_worker(s)) return nullptr;
    }
    b::forget_missing_sdk_modules();  // a Python layer installed since the last run is found
    return b::to_awaitable(run_worker(s.worker, s.message_handler, s.cancel_handler, s.event_loop, s.loop_queue,
                                      s.entity_state_manager, s.config.service_name),
                           [](rt::Unit) { return b::none(); }, exception_of);
  });
}

// --- event emission ------------------------------------------------------------------------------

// A clone of the stored worker; nullptr with RuntimeError set otherwise.
std::optional<worker::Worker> worker_clone(PyWorkerState& s, bool log_failures) {
  auto l = s.worker->lock();
  if (!l) {
    std::string text = "Failed to lock worker: " + l.error();
    if (log_failures) log::error(kTarget, "{}", text);
    runtime_error(text);
    return std::nullopt;
  }
  if (!**l) {
    if (log_failures) log::error(kTarget, "Worker not initialized");
    runtime_error("Worker not initialized");
    return std::nullopt;
  }
  return **l;
}

PyObject* queue_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    static const b::Params params("queue_event",
                                  {"invocation_id", "event_type", "event_data", "content_index", "sequence",
                                   "metadata", "source_timestamp_ns", "is_streaming", "correlation_id",
                                   "parent_correlation_id"},
                                  8);
    std::string invocation_id, event_type;
    ByteArg data;
    int32_t content_index = 0;
    int64_t sequence = 0, timestamp = 0;
    b::StrMap metadata;
    StrictBool streaming;
    std::optional<std::string> correlation_id, parent_correlation_id;
    if (!b::parse(params, args, nargs, kwnames, invocation_id, event_type, data, content_index, sequence, metadata,
                  timestamp, streaming, correlation_id, parent_correlation_id)) {
      return nullptr;
    }
    auto& s = state_of(self);
    auto l = s.worker->lock();
    if (!l) return log_and_raise("Failed to lock worker: " + l.error());
    if (!**l) return runtime_error("Worker not initialized");
    const journal::JournalEventQueue& queue = (**l)->journal_queue();
    if (streaming.value) {
      auto r = journal::queue_delta(queue, std::move(invocation_id), std::move(event_type), std::move(data.data),
                                    static_cast<uint32_t>(content_index), static_cast<uint64_t>(sequence),
                                    std::move(metadata), static_cast<uint64_t>(timestamp),
                                    correlation_id.value_or(""), parent_correlation_id.value_or(""));
      if (!r) return runtime_error("Failed to queue event (streaming): " + r.error().to_string());
    } else {
      auto r = journal::queue_checkpoint(queue, std::move(invocation_id), std::move(event_type), std::move(data.data),
                                         static_cast<uint64_t>(sequence), std::move(metadata),
                                         static_cast<uint64_t>(timestamp), correlation_id.value_or(""),
                                         parent_correlation_id.value_or(""));
      if (!r) return runtime_error("Failed to queue event (buffered): " + r.error().to_string());
    }
    return b::none();
  });
}

struct EmitArgs {
  std::string run_id, event_type;
  ByteArg data;
  int64_t sequence = 0;
  b::StrMap metadata;
  int64_t timestamp = 0;
  uint64_t timeout_ms = 5000;
};

bool parse_emit(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, EmitArgs& a) {
  static const b::Params sync_params("emit_event_sync", {"run_id", "event_type", "event_data", "sequence_number",
                                                         "metadata", "source_timestamp_ns", "timeout_ms"},
                                     6);
  static const b::Params async_params("emit_event_async", {"run_id", "event_type", "event_data", "sequence_number",
                                                           "metadata", "source_timestamp_ns", "timeout_ms"},
                                      6);
  const b::Params& params = std::string_view(name) == "emit_event_sync" ? sync_params : async_params;
  return b::parse(params, args, nargs, kwnames, a.run_id, a.event_type, a.data, a.sequence, a.metadata, a.timestamp,
                  a.timeout_ms);
}

PyObject* emit_event_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    EmitArgs a;
    if (!parse_emit("emit_event_sync", args, nargs, kwnames, a)) return nullptr;
    auto w = worker_clone(state_of(self), true);
    if (!w) return nullptr;
    Status st;
    {
      b::GilRelease nogil;
      st = w->emit_checkpoint_sync_blocking(std::move(a.run_id), std::move(a.event_type), std::move(a.data.data),
                                            a.sequence, std::move(a.metadata), static_cast<uint64_t>(a.timestamp),
                                            a.timeout_ms);
    }
    if (!st) return log_and_raise("Failed to emit checkpoint sync: " + st.error().to_string());
    return b::none();
  });
}

rt::Task<std::expected<rt::Unit, CallError>> emit_async_task(worker::Worker w, EmitArgs a) {
  Status st = co_await w.emit_checkpoint_sync(std::move(a.run_id), std::move(a.event_type), std::move(a.data.data),
                                              a.sequence, std::move(a.metadata), static_cast<uint64_t>(a.timestamp),
                                              a.timeout_ms);
  if (!st) {
    std::string text = "Failed to emit checkpoint async: " + st.error().to_string();
    log::error(kTarget, "{}", text);
    co_return std::unexpected(CallError{PyExc_RuntimeError, std::move(text)});
  }
  co_return rt::Unit{};
}

PyObject* emit_event_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    EmitArgs a;
    if (!parse_emit("emit_event_async", args, nargs, kwnames, a)) return nullptr;
    auto w = worker_clone(state_of(self), true);
    if (!w) return nullptr;
    return b::to_awaitable(emit_async_task(std::move(*w), std::move(a)), [](rt::Unit) { return b::none(); },
                           exception_of);
  });
}

bool load_batch(PyObject* events, std::vector<journal::BatchEntry>& out) {
  const char* name = "events";
  if (PyUnicode_Check(events) || !PySequence_Check(events)) return b::detail::type_mismatch(events, name, "Sequence");
  Py_ssize_t n = PySequence_Size(events);
  if (n < 0) return b::detail::wrap_argument_error(name);
  for (Py_ssize_t i = 0; i < n; ++i) {
    b::Ref item = b::Ref::steal(PySequence_GetItem(events, i));
    if (!item) return b::detail::wrap_argument_error(name);
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 6) {
      b::raise(PyExc_TypeError,
               fmt::format("argument '{}': expected a tuple (run_id, event_type, event_data, sequence, metadata, "
                           "timestamp_ns), got '{}'",
                           name, b::type_name(item.get())));
      return false;
    }
    journal::BatchEntry e;
    ByteArg data;
    b::StrMap metadata;
    if (!b::load(PyTuple_GetItem(item.get(), 0), name, e.run_id) ||
        !b::load(PyTuple_GetItem(item.get(), 1), name, e.event_type) ||
        !b::load(PyTuple_GetItem(item.get(), 2), name, data) ||
        !b::load(PyTuple_GetItem(item.get(), 3), name, e.sequence) ||
        !b::load(PyTuple_GetItem(item.get(), 4), name, metadata) ||
        !b::load(PyTuple_GetItem(item.get(), 5), name, e.timestamp_ns)) {
      return false;
    }
    e.event_data = std::move(data.data);
    e.metadata = std::move(metadata);
    out.push_back(std::move(e));
  }
  return true;
}

rt::Task<std::expected<rt::Unit, CallError>> emit_batch_task(worker::Worker w, std::vector<journal::BatchEntry> entries) {
  Status st = co_await journal::emit_checkpoint_batch(w.journal_state(), std::move(entries));
  if (!st) {
    std::string text = st.error().to_string();
    if (!text.starts_with("Failed to emit batch: ")) text = "Failed to emit batch: " + text;
    co_return std::unexpected(CallError{PyExc_RuntimeError, std::move(text)});
  }
  co_return rt::Unit{};
}

PyObject* emit_event_batch_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    static const b::Params params("emit_event_batch_async", {"events"});
    PyObject* events = nullptr;
    if (!b::parse(params, args, nargs, kwnames, events)) return nullptr;
    std::vector<journal::BatchEntry> entries;
    if (!load_batch(events, entries)) return nullptr;
    auto w = worker_clone(state_of(self), false);
    if (!w) return nullptr;
    return b::to_awaitable(emit_batch_task(std::move(*w), std::move(entries)), [](rt::Unit) { return b::none(); },
                           exception_of);
  });
}

PyObject* flush_workflow_checkpoints(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    auto& s = state_of(self);
    uint64_t n = 0;
    {
      auto l = s.worker->lock();
      if (!l) return runtime_error("Failed to lock worker: " + l.error());
      if (!**l) return runtime_error("Worker not initialized");
      n = (**l)->journal_queue().get_metrics().enqueued;
    }
    if (n == 0) return b::to_python(n);
    log::debug(kTarget, "Waiting 200ms to flush {} queued events before response", n);
    {
      b::GilRelease nogil;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (auto l = s.worker->lock()) {
      if (**l) {
        auto m = (**l)->journal_queue().get_metrics();
        log::debug(kTarget, "Journal flush complete: {} still queued, {} sent total", m.enqueued, m.sent);
      }
    }
    return b::to_python(n);
  });
}

const b::ClassDef kPyWorker{
    "kavro._core",
    "PyWorker",
    "(config)",
    nullptr,
    sizeof(b::Boxed<PyWorkerState>),
    worker_new,
    b::dealloc_boxed<PyWorkerState>,
    {
        b::fast_method("set_entity_state_manager", set_entity_state_manager, "($self, manager)",
                       "Set entity state manager for database persistence"),
        b::fast_method("set_message_handler", set_message_handler, "($self, handler)",
                       "Set the message handler callback"),
        b::fast_method("set_cancel_handler", set_cancel_handler, "($self, handler)",
                       "Set the cancel handler callback. Invoked with a run_id (str) when a\n"
                       "CancelExecution arrives so the Python layer can cancel the matching\n"
                       "in-flight asyncio.Task."),
        b::fast_method("set_components", set_components, "($self, py_components)", "Set components for the worker"),
        b::fast_method("set_service_metadata", set_service_metadata, "($self, metadata)",
                       "Set service-level metadata"),
        b::noargs_method("flush_workflow_checkpoints", flush_workflow_checkpoints, "($self)",
                         "Flush all buffered journal events by waiting for background task\n\n"
                         "Waits 200ms for the background flush task so that queued events reach the\n"
                         "platform before the workflow completion response. Returns the number of\n"
                         "events that were initially queued."),
        b::fast_method("queue_event", queue_event,
                       "($self, invocation_id, event_type, event_data, content_index, sequence, metadata, "
                       "source_timestamp_ns, is_streaming, correlation_id=None, parent_correlation_id=None)",
                       "Queue a journal event through the unified event emission API\n\n"
                       "With is_streaming True the event is delivered immediately as a streaming\n"
                       "delta; otherwise it is buffered and delivered as a checkpoint.\n\n"
                       "Args:\n"
                       "    invocation_id: The run the event belongs to\n"
                       "    event_type: The event's type, e.g. \"lm.stream.delta\"\n"
                       "    event_data: The JSON payload as bytes\n"
                       "    content_index: Index of a parallel content block (streaming only)\n"
                       "    sequence: The producer's sequence number\n"
                       "    metadata: Event metadata\n"
                       "    source_timestamp_ns: When the event happened, in nanoseconds\n"
                       "    is_streaming: Selects streaming or buffered delivery\n"
                       "    correlation_id: Optional correlation id\n"
                       "    parent_correlation_id: Optional parent correlation id"),
        b::fast_method("emit_event_sync", emit_event_sync,
                       "($self, run_id, event_type, event_data, sequence_number, metadata, source_timestamp_ns, "
                       "timeout_ms=5000)",
                       "Emit a checkpoint event synchronously and wait for acknowledgement\n\n"
                       "Blocks until the platform acknowledges that the event is persisted in the\n"
                       "journal; returns None or raises. Needs no Python event loop and releases the\n"
                       "interpreter lock while it waits."),
        b::fast_method("emit_event_async", emit_event_async,
                       "($self, run_id, event_type, event_data, sequence_number, metadata, source_timestamp_ns, "
                       "timeout_ms=5000)",
                       "Emit a checkpoint event asynchronously, returning a Python awaitable.\n\n"
                       "Unlike emit_event_sync no thread is blocked: the event loop stays free while\n"
                       "the platform acknowledges the event."),
        b::fast_method("emit_event_batch_async", emit_event_batch_async, "($self, events)",
                       "Emit a batch of events in a single AppendBatch RPC (async).\n\n"
                       "Reduces gRPC overhead by sending multiple non-terminal events together.\n"
                       "Each event is a tuple: (run_id, event_type, event_data, sequence, metadata, timestamp_ns)"),
        b::fast_method("set_event_loop", set_event_loop, "($self, event_loop)",
                       "Set the Python event loop for concurrent async execution\n\n"
                       "The loop is stored so that Python async handlers run concurrently on that\n"
                       "same loop, without a thread per request."),
        b::noargs_method("initialize", worker_initialize, "($self)", "Initialize the worker with components"),
        b::noargs_method("run", worker_run, "($self)", "Run the worker"),
    },
    {},
    {},
};

}  // namespace

bool register_worker_binding(PyObject* module) {
  return b::add_class(module, kPyWorkerConfig) && b::add_class(module, kPyWorker) &&
         b::add_class(module, kPyExecuteComponentRequest) && b::add_class(module, kPyExecuteComponentResponse) &&
         b::add_class(module, kPyComponentInfo) && b::add_class(module, kPyTriggerSpec) &&
         b::add_class(module, kPyStepCheckpoint) && b::add_class(module, kPyStateTransition) &&
         b::add_class(module, kPyStateUpdate) && b::add_class(module, kEntityStateManager);
}

}  // namespace kavro::python
