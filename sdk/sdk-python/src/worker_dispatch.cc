// How a dispatched execution reaches the Python message handler, the cancel
// hook that hands a cancelled run to the Python cancel handler on its loop,
// and PyWorker.initialize/run: the run builds the worker's message handler
// from these and drives the worker until it stops. Owns nothing beyond the
// coroutines of one run; the state is the PyWorker's (worker_state.h).
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "binding/asyncio.h"
#include "binding/blocking.h"
#include "binding/convert.h"
#include "binding/gil.h"
#include "binding/loop_call.h"
#include "binding/ref.h"
#include "binding/sdk_module.h"
#include "binding/text.h"
#include "observability.h"
#include "runtime/fork.h"
#include "types.h"
#include "worker/interrupt.h"
#include "worker_state.h"

namespace kavro::python::pyworker {
namespace {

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

// What a handler's call returned is to be awaited (a coroutine, or anything
// inspect.isawaitable accepts). With the GIL; leaves no exception set.
bool is_awaitable_result(PyObject* value) {
  if (b::is_coroutine(value)) return true;
  static PyObject* isawaitable = b::module_attr("inspect", "isawaitable").release();
  if (isawaitable == nullptr) {
    PyErr_Clear();
    return false;
  }
  b::Ref check = b::Ref::steal(PyObject_CallFunctionObjArgs(isawaitable, value, nullptr));
  PyErr_Clear();
  return check && check.get() == Py_True;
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
  enum class Kind { Value, TaskFailed, StartFailed, Cancelled } kind = Kind::Value;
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

// On the loop, when the handler's task is done: its outcome.
Delivery delivery_of(PyObject* task) {
  // Stopped by a cancel (the cancel handler's, or CancelledError raised
  // inside); whether that was the platform's doing is the caller's to say.
  b::Ref cancelled = b::Ref::steal(PyObject_CallMethod(task, "cancelled", nullptr));
  if (cancelled && PyObject_IsTrue(cancelled.get()) == 1) return delivered_failure(Delivery::Kind::Cancelled, "");
  PyErr_Clear();
  b::Ref value = b::Ref::steal(PyObject_CallMethod(task, "result", nullptr));
  if (!value) return delivered_failure(Delivery::Kind::TaskFailed, b::fetch_error_text());
  return delivered_value(classify(value.get()));
}

// A dispatch's handler task as its cancel sees it. `cancelled` and `task`
// are touched only on the loop thread with the GIL: the start and the cancel
// are both jobs of the loop's queue, so whichever runs first, a cancelled
// dispatch never runs on.
struct CancelSide final : worker::DispatchCancel::Stopper, std::enable_shared_from_this<CancelSide> {
  explicit CancelSide(std::weak_ptr<b::LoopQueue> q) : queue(std::move(q)) {}
  std::weak_ptr<b::LoopQueue> queue;
  bool cancelled = false;
  b::SharedRef task;  // the handler's task while it runs

  // The cancelling thread: the cancel itself runs on the loop.
  void stop() override {
    if (auto q = queue.lock()) q->post([self = shared_from_this()] { self->cancel(); });
  }
  void cancel() {
    cancelled = true;
    if (!task) return;
    b::Ref r = b::Ref::steal(PyObject_CallMethod(task.get(), "cancel", nullptr));
    if (!r) PyErr_Clear();
  }
  // On the loop with the GIL: the task is done.
  void done() { Py_XDECREF(task.take()); }
};

// kavro.worker._trace_metadata (borrowed), looked up until found and then
// kept for the life of the process; nullptr without the SDK's Python layer.
PyObject* trace_metadata_var() {
  static PyObject* var = nullptr;  // never released: module-level, like the module itself
  static b::SdkModule module("kavro.worker");
  if (var == nullptr) {
    var = module.attr("_trace_metadata").release();
    if (var == nullptr) PyErr_Clear();  // no SDK layer to tell: not a failure
  }
  return var;
}

// Both set in the dispatch's own context (see start_on_loop), which goes
// with the call: nothing to reset.
void set_trace_metadata(const wb::Metadata& headers) {
  PyObject* var = trace_metadata_var();
  if (var == nullptr) return;
  b::Ref dict = b::Ref::steal(b::to_python(headers));
  if (!dict) {
    PyErr_Clear();
    return;
  }
  b::Ref token = b::Ref::steal(PyObject_CallMethod(var, "set", "O", dict.get()));
  if (!token) log::warn(kTarget, "Failed to update _trace_metadata with execution span: {}", b::fetch_error_text());
}

void set_attempt(const std::string& lease_id, const std::string& invocation_id) {
  PyObject* var = attempt_var();
  if (var == nullptr) {
    PyErr_Clear();
    return;
  }
  b::Ref lease = b::Ref::steal(b::to_python(lease_id));
  b::Ref id = b::Ref::steal(b::to_python(invocation_id));
  b::Ref value = lease && id ? b::Ref::steal(PyTuple_Pack(3, lease.get(), Py_True, id.get())) : b::Ref();
  // "(O)": a lone tuple would be the arguments.
  b::Ref token = value ? b::Ref::steal(PyObject_CallMethod(var, "set", "(O)", value.get())) : b::Ref();
  if (!token) PyErr_Clear();
}

// The synchronous section, on the loop thread with the interpreter lock.
// Every outcome goes through `reply`; the runtime side logs it inside the
// dispatch's spans.
void start_on_loop(PyObject* handler, wb::ExecuteRequest request, const wb::Metadata& headers,
                   rt::OneShotSender<Delivery>& reply, std::weak_ptr<b::LoopQueue> queue,
                   std::shared_ptr<CancelSide> side) {
  auto failed = [&](std::string text) { reply.send(delivered_failure(Delivery::Kind::StartFailed, std::move(text))); };
  if (side && side->cancelled) {
    // Cancelled while it waited for the loop: the handler is never called.
    reply.send(delivered_failure(Delivery::Kind::TaskFailed, "CancelledError"));
    return;
  }
  const std::string lease_id = request.lease_id;
  const bool is_streaming = request.is_streaming;
  const std::string invocation_id = is_streaming ? request.invocation_id : std::string();
  b::Ref py_request = b::Ref::steal(make_py_request(std::move(request)));
  if (!py_request) return failed("Failed to call Python handler: " + b::fetch_error_text());

  // The synchronous section runs in a context of its own, a copy of the
  // loop's taken now (as the loop gives each of its callbacks): what the
  // handler sets there (a plain handler's ContextVar.set) never reaches a
  // later run, and the handler's task starts from it, values set here
  // included. Only a streaming dispatch's events go out live under a lease;
  // others cost nothing for it.
  b::Ref task;
  auto section = [&] {
    if (is_streaming) set_attempt(lease_id, invocation_id);
    set_trace_metadata(headers);
    b::Ref result = b::Ref::steal(PyObject_CallFunctionObjArgs(handler, py_request.get(), nullptr));
    if (!result) return failed("Failed to call Python handler: " + b::fetch_error_text());
    if (!is_awaitable_result(result.get())) {
      // A plain function's result is the result itself; there is nothing to schedule.
      Delivery value = delivered_value(classify(result.get()), true);
      b::hand_over([&] { reply.send(std::move(value)); });
      return;
    }
    task = b::wrap_on_this_loop(result.get());
    if (!task) failed("Failed to convert Python awaitable into a runtime future: " + b::fetch_error_text());
  };
  if (!b::in_context_copy(section)) return failed("Failed to call Python handler: " + b::fetch_error_text());
  if (!task) return;  // answered inside
  if (side && task) side->task = b::SharedRef::borrow(task.get());
  auto deliver = [reply = std::move(reply), queue = std::move(queue), side](PyObject* done) mutable {
    if (side) side->done();
    Delivery outcome = delivery_of(done);
    auto send = [&] { b::hand_over([&] { reply.send(std::move(outcome)); }); };
    // The next dispatch this reply lets start is taken up right here.
    if (auto q = queue.lock()) {
      q->run_here(send);
    } else {
      send();
    }
  };
  // Added outside the dispatch's context: the callback, and a next dispatch
  // it starts, run in a copy of the loop's own.
  if (!b::when_done(task.get(), std::move(deliver))) {
    // `reply` is dropped: the runtime side reads a cancelled call, so say
    // here what failed.
    log::error(kTarget, "Failed to convert Python awaitable into a runtime future: {}", b::fetch_error_text());
  }
}

using QueueSlot = std::shared_ptr<b::LoopQueue>;

rt::Task<Result<wb::HandlerReturn>> invoke_python_handler(PyHandle handler, Cell<QueueSlot> queue_cell,
                                                          wb::ExecuteRequest request, wb::Metadata headers,
                                                          const wb::CallSpans& spans, worker::DispatchCancelRef cancel) {
  auto fail_with = [&spans](std::string text) -> Result<wb::HandlerReturn> {
    // A handler's exception text is the user's: bounded (the cut marked), as
    // span attributes are, before it is logged here and again by the pool.
    text = wb::span_payload_preview(text).first;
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
  // Its loop has closed under the run: nothing posted there would ever run.
  if (queue->loop_gone()) co_return fail_with("Failed to call Python handler: the worker's event loop is closed");
  if (b::finalizing()) co_return fail_with("Failed to call Python handler: the interpreter is shutting down");

  // A cancel cancels the handler's task on its loop (CancelledError inside
  // it); this call, and so the dispatch's pool slot, ends when the task has.
  std::shared_ptr<CancelSide> side;
  if (cancel) {
    side = std::make_shared<CancelSide>(queue);
    if (!cancel->set_stopper(side)) co_return std::unexpected(SdkError::Other("cancelled"));
  }
  const std::string invocation_id = request.invocation_id;
  auto [tx, rx] = rt::oneshot<Delivery>();
  queue->post([handler, request = std::move(request), headers = std::move(headers), tx = std::move(tx),
               weak = std::weak_ptr<b::LoopQueue>(queue), side]() mutable {
    start_on_loop(handler->get(), std::move(request), headers, tx, std::move(weak), std::move(side));
  });
  std::optional<Delivery> delivered = co_await rx.wait();
  // Its end is the expected one: nothing to report.
  if (cancel && cancel->requested()) co_return std::unexpected(SdkError::Other("cancelled"));
  if (!delivered) co_return fail_with("Python async execution failed: CancelledError");
  switch (delivered->kind) {
    case Delivery::Kind::StartFailed:
      co_return fail_with(std::move(delivered->text));
    case Delivery::Kind::TaskFailed:
      co_return fail_with("Python async execution failed: " + delivered->text);
    case Delivery::Kind::Cancelled: {
      // A CancelledError the platform did not ask for (the handler raised it,
      // or cancelled its own task) is a failure of the handler.
      if (!cancel || !cancel->platform_cancelled()) {
        co_return fail_with(fmt::format(
            "Python async execution failed: CancelledError in invocation {}, which the platform did not cancel",
            invocation_id));
      }
      // Like a run the worker cancels itself: no reply, no error.
      auto in = spans.enter();
      log::info(kTarget, "Python handler of invocation {} was cancelled", invocation_id);
      co_return wb::HandlerReturn{};
    }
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
  rt::Task<Result<wb::HandlerReturn>> call(wb::ExecuteRequest request, wb::Metadata headers, const wb::CallSpans& spans,
                                           worker::DispatchCancelRef cancel) override {
    return invoke_python_handler(handler_, queue_, std::move(request), std::move(headers), spans, std::move(cancel));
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

void warn_cancel_handler_failed(const std::string& run_key, std::string why) {
  log::warn(kTarget, "Cancel handler call failed for {}: {}", run_key, why);
}

// With the GIL: handler(run_key), a failure logged. On the handler's loop
// (`on_loop`), an awaitable it returns (an `async def` handler's coroutine)
// runs as a task of that loop, held until it ends; its failure is logged
// too. Without a loop nothing could await it: it is closed, and that said.
void call_cancel_handler_here(PyObject* handler, const std::string& run_key, bool on_loop) {
  b::Ref id = b::Ref::steal(b::to_python(run_key));
  b::Ref r = id ? b::Ref::steal(PyObject_CallFunctionObjArgs(handler, id.get(), nullptr)) : b::Ref();
  if (!r) return warn_cancel_handler_failed(run_key, b::fetch_error_text());
  if (!is_awaitable_result(r.get())) return;
  if (!on_loop) {
    if (b::is_coroutine(r.get())) {
      b::Ref closed = b::Ref::steal(PyObject_CallMethod(r.get(), "close", nullptr));
      if (!closed) PyErr_Clear();
    }
    return warn_cancel_handler_failed(run_key,
                                      "it returned an awaitable and the worker has no event loop to run it on");
  }
  b::Ref task = b::wrap_on_this_loop(r.get());
  if (!task) return warn_cancel_handler_failed(run_key, b::fetch_error_text());
  // The loop keeps only a weak reference to a task: this one is held by its
  // own done callback, which lets go of it when it runs.
  auto held = std::make_shared<b::SharedRef>(b::SharedRef::borrow(task.get()));
  bool added = b::when_done(task.get(), [held, run_key](PyObject* done) {
    b::Ref cancelled = b::Ref::steal(PyObject_CallMethod(done, "cancelled", nullptr));
    if (cancelled && PyObject_IsTrue(cancelled.get()) == 1) return;
    PyErr_Clear();
    b::Ref value = b::Ref::steal(PyObject_CallMethod(done, "result", nullptr));
    if (!value) warn_cancel_handler_failed(run_key, b::fetch_error_text());
  });
  if (!added) warn_cancel_handler_failed(run_key, b::fetch_error_text());
}

// In a context of its own, as a dispatch's start is (what it sets stays there).
void call_cancel_handler(PyObject* handler, const std::string& run_key, bool on_loop) {
  auto call = [&] { call_cancel_handler_here(handler, run_key, on_loop); };
  if (!b::in_context_copy(call)) warn_cancel_handler_failed(run_key, b::fetch_error_text());
}

// Takes the cancel only when a Python cancel handler is set (or its cell is
// broken); without one the worker drops the running handler itself. The hook
// runs on the connection's main loop, which must never wait for the
// interpreter (a handler may hold the GIL for seconds): the call is handed to
// the handler's loop, which is also the only thread where cancelling its
// asyncio tasks is safe.
worker::CancelHook make_cancel_hook(Cell<PyHandle> cancel_cell, Cell<QueueSlot> queue_cell) {
  return [cancel_cell, queue_cell](const std::string& run_key) {
    PyHandle handler;
    {
      auto l = cancel_cell->lock();
      if (!l) return true;  // a broken cell does nothing
      handler = **l;
    }
    if (!handler) return false;
    QueueSlot queue;
    if (auto l = queue_cell->lock()) queue = **l;
    if (queue) {
      queue->post([handler, run_key] { call_cancel_handler(handler->get(), run_key, true); });
      return true;
    }
    // Without a loop no handler runs; the call still leaves the main loop.
    asio::post(rt::Runtime::get().blocking_pool(),
               [handler, run_key] { b::with_gil([&] { call_cancel_handler(handler->get(), run_key, false); }); });
    return true;
  };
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

// The PyWorker's one run in progress: held by that run, which gives it back
// as it ends or as its awaitable is cancelled (or by run() until the run has
// started). Only the holder's own number is given back, never a later run's.
class RunClaim {
 public:
  RunClaim() = default;
  // False when a run is in progress already.
  bool take(std::shared_ptr<std::atomic<uint64_t>> slot) {
    static std::atomic<uint64_t> next{1};
    // A claim carries the fork generation it was taken in: one inherited
    // from a parent process belongs to a run that does not exist here.
    const uint64_t generation = rt::fork_generation();
    const uint64_t mine = (generation << kGenerationShift) | (next.fetch_add(1) & kCounterMask);
    uint64_t held = slot->load();
    if (held != 0 && (held >> kGenerationShift) == generation) return false;
    if (!slot->compare_exchange_strong(held, mine)) return false;
    slot_ = std::move(slot);
    mine_ = mine;
    return true;
  }
  static constexpr int kGenerationShift = 48;
  static constexpr uint64_t kCounterMask = (uint64_t{1} << kGenerationShift) - 1;
  RunClaim(RunClaim&& o) noexcept : slot_(std::move(o.slot_)), mine_(std::exchange(o.mine_, 0)) {}
  RunClaim& operator=(RunClaim&&) = delete;
  ~RunClaim() { give_back(slot_, mine_); }
  // Any thread.
  static void give_back(const std::shared_ptr<std::atomic<uint64_t>>& slot, uint64_t mine) {
    if (!slot || mine == 0) return;
    (void)slot->compare_exchange_strong(mine, 0);
  }
  const std::shared_ptr<std::atomic<uint64_t>>& slot() const { return slot_; }
  uint64_t number() const { return mine_; }

 private:
  std::shared_ptr<std::atomic<uint64_t>> slot_;
  uint64_t mine_ = 0;
};

rt::Task<std::expected<rt::Unit, CallError>> run_worker(RunClaim claim_given, Cell<std::optional<worker::Worker>> worker_cell,
                                                        Cell<PyHandle> handler_cell, Cell<PyHandle> cancel_cell,
                                                        Cell<QueueSlot> queue_cell,
                                                        std::shared_ptr<wb::EntitySlot> entity,
                                                        std::string service_name, std::stop_token stop) {
  // A local of the body: let go of before the outcome reaches the awaitable,
  // so `await w.run()` can be followed by another run() at once.
  RunClaim claim(std::move(claim_given));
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
  w->set_cancel_hook(make_cancel_hook(cancel_cell, queue_cell));
  log::debug(kTarget, "Starting worker event loop for service: {}", service_name);
  wb::BridgeSlots slots = bridge_slots(std::move(handler_cell), std::move(queue_cell), std::move(entity));
  worker::MessageHandler handler = [slots](api::v1::RuntimeMessage message, worker::ResponseSender responses,
                                           worker::DispatchCancelRef cancel) {
    return wb::handle_runtime_message(std::move(message), std::move(responses), slots, std::move(cancel));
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
  } stop_on_cancel{stop_tx};
  // The awaitable's stop: requested with its cancellation, and also when
  // nothing holds it any more (dropped unawaited, or its loop closed), so a
  // worker nobody can reach does not serve on.
  // A cancelled run stops gracefully after its awaitable is done: the worker
  // is free for the next run() from then on, as it was before it took one.
  std::stop_callback stop_when_abandoned(stop, [tx = stop_tx, slot = claim.slot(), n = claim.number()]() mutable {
    RunClaim::give_back(slot, n);
    tx.send(rt::Unit{});
  });
  std::optional<worker::RunResult> joined = co_await run.join();
  stop_on_cancel.armed = false;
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

// Without set_event_loop() the handlers run on the loop that run() is called
// on, and so on for each later run (its own running loop); a loop given by
// set_event_loop() stays. False with asyncio's RuntimeError set when no loop
// runs, or a RuntimeError of a broken cell.
bool take_running_loop_unless_set(PyWorkerState& s) {
  QueueSlot current;
  {
    auto l = s.loop_queue->lock();
    if (!l) return log_and_raise("Failed to lock event loop locals: " + l.error()), false;
    current = **l;
  }
  if (current && !s.loop_from_run) {
    // A loop that has closed (the set-up's asyncio.run, a fixture's loop)
    // would take every run and answer none.
    b::Ref closed = b::Ref::steal(PyObject_CallMethod(current->loop(), "is_closed", nullptr));
    if (!closed) PyErr_Clear();  // not asyncio's loop: only its reader tells
    if (!current->loop_gone() && !(closed && PyObject_IsTrue(closed.get()) == 1)) return true;
    return runtime_error(fmt::format("The event loop given to set_event_loop() is closed ({}): give the worker the "
                                     "loop run() runs on, or none, before run()",
                                     b::str_of(current->loop()))),
           false;
  }
  QueueSlot queue = b::running_loop_queue();
  if (!queue) return false;
  if (queue == current) return true;
  auto loop = std::make_shared<b::SharedRef>(b::SharedRef::borrow(queue->loop()));
  {
    auto l = s.event_loop->lock();
    if (!l) return log_and_raise("Failed to lock event loop locals: " + l.error()), false;
    **l = std::move(loop);
  }
  {
    auto l = s.loop_queue->lock();
    if (!l) return log_and_raise("Failed to lock event loop locals: " + l.error()), false;
    **l = std::move(queue);
  }
  s.loop_from_run = true;
  log::debug(kTarget, "No event loop was set: the worker's handlers run on the loop run() was called on");
  return true;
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
    // One run at a time: a second would register under the same worker id
    // with a pool of its own.
    RunClaim claim;
    if (!claim.take(s.running)) {
      return runtime_error("The worker is already running: run() was called while an earlier run() is in progress");
    }
    if (!present) {
      log::debug(kTarget, "Worker not initialized, initializing now");
      if (!initialize_worker(s)) return nullptr;
    }
    // A worker that could not answer its runs must not register and take them.
    if (!b::require_running_loop()) return nullptr;
    {
      auto l = s.message_handler->lock();
      if (!l) return log_and_raise("Failed to lock message handler: " + l.error());
      if (!**l) return runtime_error("No message handler set: call set_message_handler() before run()");
    }
    if (!take_running_loop_unless_set(s)) return nullptr;
    b::forget_missing_sdk_modules();  // a Python layer installed since the last run is found
    auto make = [&](std::stop_token stop) {
      return run_worker(std::move(claim), s.worker, s.message_handler, s.cancel_handler, s.loop_queue, s.entity_state_manager,
                        s.config.service_name, std::move(stop));
    };
    return b::to_awaitable_stoppable<rt::Unit, CallError>(
        make, [](rt::Unit) { return b::none(); }, exception_of, b::WhenAbandoned::Stop);
  });
}

}  // namespace

std::vector<b::MethodDef> run_methods() {
  return {
      b::noargs_method("initialize", worker_initialize, "Initialize the worker with components"),
      b::noargs_method("run", worker_run,
                       "Run the worker\n\n"
                       "Returns an awaitable of None, a future of the running event loop; the\n"
                       "worker starts at the call (it registers with the coordinator and takes\n"
                       "runs), so call it inside a running loop and await the future or keep it:\n"
                       "a run whose future nobody holds any more (dropped without being awaited,\n"
                       "its loop closed) is stopped as a cancelled one is, gracefully. The future\n"
                       "resolves to None once the worker stopped (Ctrl+C, SIGTERM, cancellation,\n"
                       "replaced by another instance). Raises RuntimeError at the call without a\n"
                       "message handler or without a running loop, when the loop given to\n"
                       "set_event_loop() has closed, or while another run() of this worker is in\n"
                       "progress; the future raises RuntimeError\n"
                       "when the worker gives up connecting, with the last attempt's cause. Without\n"
                       "set_event_loop() the handlers run on the loop run() is called on."),
  };
}

}  // namespace kavro::python::pyworker
