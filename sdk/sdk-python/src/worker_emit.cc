// PyWorker's journal event emission: queue_event (streaming or buffered),
// the checkpoint emits (blocking, awaitable, batched) and the flush before a
// workflow answers. Each call works on a clone of the initialized worker, so
// the Python object may go away while an emit is in flight.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/asyncio.h"
#include "binding/convert.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "binding/text.h"
#include "journal/checkpoint.h"
#include "journal/producers.h"
#include "types.h"
#include "worker_state.h"

namespace kavro::python::pyworker {
namespace {

// --- event emission ------------------------------------------------------------------------------

// A clone of the stored worker; nullptr with RuntimeError set otherwise.
std::optional<worker::Worker> worker_clone(PyWorkerState& s, bool log_failures) {
  // The caller must hold the interpreter lock, because a failure is raised as a Python exception
  // here. An empty result therefore means the exception is already set, and the caller only has to
  // return nullptr. The log_failures flag decides whether the same text also goes to the worker
  // log.
  auto l = s.worker->lock();
  if (!l) {
    std::string text = "Failed to lock worker: " + l.error();
    if (log_failures) log::error(kTarget, "{}", text);
    runtime_error(text);
    return std::nullopt;
  }
  // The first star reaches the guard inside the lock result and the second the optional it
  // protects. A worker that was never stored is thus told apart from a lock that could not be
  // taken.
  if (!**l) {
    if (log_failures) log::error(kTarget, "Worker not initialized");
    runtime_error("Worker not initialized");
    return std::nullopt;
  }
  // Copies the optional out while the guard is still alive. The lock is dropped on return, so a
  // long emit on the copy does not keep other callers away from the stored worker.
  return **l;
}

// The attempt queue_event runs under (attempt_var), when known.
std::optional<journal::RunStamp> current_attempt() {
  // Finding no attempt is a normal outcome for the caller, so failures on the way are cleared
  // instead of raised. An exception left set would surface later, when queue_event returns None as
  // a success.
  PyObject* var = attempt_var();
  if (var == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // None is passed as the default because the variable is created without one, and get() would
  // raise LookupError in a context where it was never set. None then fails the tuple check below
  // and gives nullopt.
  b::Ref value = b::Ref::steal(PyObject_CallMethod(var, "get", "O", Py_None));
  if (!value || !PyTuple_Check(value.get()) || PyTuple_Size(value.get()) != 3) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string lease, invocation_id;
  // The tuple is laid out as lease id, streaming flag, invocation id. PyTuple_GetItem returns
  // borrowed references, so value has to stay alive until both strings are loaded and the flag has
  // been compared.
  if (!b::load(PyTuple_GetItem(value.get(), 0), "lease_id", lease) ||
      !b::load(PyTuple_GetItem(value.get(), 2), "invocation_id", invocation_id)) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The flag is compared by identity with the True singleton, so a merely truthy element such as
  // the integer 1 counts as false.
  return journal::RunStamp{PyTuple_GetItem(value.get(), 1) == Py_True, std::move(lease), std::move(invocation_id)};
}

// The names stand in the same order as the variables handed to b::parse in queue_event; a
// parameter added or moved here needs the same change there. Those ending in =None may be left out
// by the caller.
const b::Params kQueueEvent("queue_event", {"invocation_id", "event_type", "event_data", "content_index", "sequence",
                                            "metadata", "source_timestamp_ns", "is_streaming", "correlation_id=None",
                                            "parent_correlation_id=None"});
PyObject* queue_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string invocation_id, event_type;
    ByteArg data;
    int32_t content_index = 0;
    int64_t sequence = 0, timestamp = 0;
    b::StrMap metadata;
    StrictBool streaming;
    std::optional<std::string> correlation_id, parent_correlation_id;
    if (!b::parse(kQueueEvent, args, nargs, kwnames, invocation_id, event_type, data, content_index, sequence, metadata,
                  timestamp, streaming, correlation_id, parent_correlation_id)) {
      return nullptr;
    }
    auto& s = state_of(self);
    // Unlike the emit calls, this one uses the stored worker itself instead of a clone. The guard
    // must outlive the queue reference and the run state read below, so it is held until the event
    // is queued.
    auto l = s.worker->lock();
    if (!l) return log_and_raise("Failed to lock worker: " + l.error());
    if (!**l) return runtime_error("Worker not initialized");
    const journal::JournalEventQueue& queue = (**l)->journal_queue();
    if (streaming.value) {
      // Queued inside a handler: its own attempt's; elsewhere the run's as the worker has it now.
      std::optional<journal::RunStamp> run = current_attempt();
      if (!run) {
        const worker::WorkerState& ws = (**l)->state();
        run = journal::run_stamp(*ws.streaming_runs, *ws.run_tracking, invocation_id);
      }
      // invocation_id is moved from in this call, so the run lookup that reads it has to come
      // first. A missing correlation id is passed on as an empty string, which makes it the same
      // as one given as "".
      auto r = journal::queue_delta(queue, std::move(invocation_id), std::move(event_type), std::move(data.data),
                                    static_cast<uint32_t>(content_index), static_cast<uint64_t>(sequence),
                                    std::move(metadata), static_cast<uint64_t>(timestamp),
                                    correlation_id.value_or(""), parent_correlation_id.value_or(""), std::move(run));
      if (!r) return runtime_error("Failed to queue event (streaming): " + r.error().to_string());
    } else {
      // The buffered path takes neither content_index nor a run stamp; a content_index given by
      // the caller is parsed and then dropped.
      auto r = journal::queue_checkpoint(queue, std::move(invocation_id), std::move(event_type), std::move(data.data),
                                         static_cast<uint64_t>(sequence), std::move(metadata),
                                         static_cast<uint64_t>(timestamp), correlation_id.value_or(""),
                                         parent_correlation_id.value_or(""));
      if (!r) return runtime_error("Failed to queue event (buffered): " + r.error().to_string());
    }
    return b::none();
  });
}

// Holds the parsed arguments of one emit call as a single value, so that the awaitable variant can
// move them all into its coroutine. The 5000 repeats the timeout_ms default in both parameter
// tables; change the three together.
struct EmitArgs {
  std::string run_id, event_type;
  ByteArg data;
  int64_t sequence = 0;
  b::StrMap metadata;
  int64_t timestamp = 0;
  uint64_t timeout_ms = 5000;
};

// The two emit calls take the same parameters; each table names its own call.
const b::Params kEmitEventSync("emit_event_sync", {"run_id", "event_type", "event_data", "sequence_number", "metadata",
                                                   "source_timestamp_ns", "timeout_ms=5000"});
const b::Params kEmitEventAsync("emit_event_async", {"run_id", "event_type", "event_data", "sequence_number",
                                                     "metadata", "source_timestamp_ns", "timeout_ms=5000"});

// Shared by both emit calls, with params deciding which call the arguments are parsed for. The
// fields follow the order of the names in the tables. On false a Python exception is set.
bool parse_emit(const b::Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, EmitArgs& a) {
  return b::parse(params, args, nargs, kwnames, a.run_id, a.event_type, a.data, a.sequence, a.metadata, a.timestamp,
                  a.timeout_ms);
}

// Parses and clones with the interpreter lock held, waits without it, then takes it back to report
// the outcome.
PyObject* emit_event_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    EmitArgs a;
    if (!parse_emit(kEmitEventSync, args, nargs, kwnames, a)) return nullptr;
    auto w = worker_clone(state_of(self), true);
    if (!w) return nullptr;
    // Declared outside the block so that the result outlives the unlocked section. Raising needs
    // the interpreter lock, so the status is only examined after nogil has gone out of scope and
    // taken the lock back.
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

// Both parameters are taken by value, so they live in the coroutine frame. emit_event_async has
// usually returned before the emit finishes, and a reference to its locals would dangle across the
// co_await.
rt::Task<std::expected<rt::Unit, CallError>> emit_async_task(worker::Worker w, EmitArgs a) {
  Status st = co_await w.emit_checkpoint_sync(std::move(a.run_id), std::move(a.event_type), std::move(a.data.data),
                                              a.sequence, std::move(a.metadata), static_cast<uint64_t>(a.timestamp),
                                              a.timeout_ms);
  if (!st) {
    std::string text = "Failed to emit checkpoint async: " + st.error().to_string();
    log::error(kTarget, "{}", text);
    // The failure travels as a value instead of being raised here. exception_of later picks the
    // type out of it for the awaitable; storing PyExc_RuntimeError copies a pointer and touches no
    // reference count.
    co_return std::unexpected(CallError{PyExc_RuntimeError, std::move(text)});
  }
  co_return rt::Unit{};
}

// Bad arguments or a missing worker raise at the call itself, before there is an awaitable. Only
// failures of the emit are delivered through awaiting it.
PyObject* emit_event_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    EmitArgs a;
    if (!parse_emit(kEmitEventAsync, args, nargs, kwnames, a)) return nullptr;
    auto w = worker_clone(state_of(self), true);
    if (!w) return nullptr;
    return b::to_awaitable(emit_async_task(std::move(*w), std::move(a)), [](rt::Unit) { return b::none(); },
                           exception_of);
  });
}

// Turns a Python sequence of 6-tuples into batch entries. It stops at the first bad item with an
// exception set, and out may then hold the items before it, so the caller must discard it. An
// empty sequence succeeds and leaves out empty.
bool load_batch(PyObject* events, std::vector<journal::BatchEntry>& out) {
  const char* name = "events";
  // A str is itself a sequence, so it is refused by name to get a clear error for the whole
  // argument. A bytes object passes this check, but its items are integers: for b"ab" the first
  // item is 97, which fails the tuple check below.
  if (PyUnicode_Check(events) || !PySequence_Check(events)) return b::detail::type_mismatch(events, name, "Sequence");
  Py_ssize_t n = PySequence_Size(events);
  if (n < 0) return b::detail::wrap_argument_error(name);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which item owns for this pass. The fields taken
    // from the tuple below are borrowed from it.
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
    // Data and metadata are loaded into the binding's own argument types first and moved into the
    // entry only once all six fields have converted.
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

// Takes the worker and entries by value for the same reason as emit_async_task, but leaves a
// failure to the awaitable without logging it.
rt::Task<std::expected<rt::Unit, CallError>> emit_batch_task(worker::Worker w, std::vector<journal::BatchEntry> entries) {
  Status st = co_await journal::emit_checkpoint_batch(w.journal_state(), std::move(entries));
  if (!st) {
    std::string text = st.error().to_string();
    // Keeps the prefix from appearing twice: an error text "timeout" becomes "Failed to emit
    // batch: timeout", while a text that already starts that way is passed on unchanged.
    if (!text.starts_with("Failed to emit batch: ")) text = "Failed to emit batch: " + text;
    co_return std::unexpected(CallError{PyExc_RuntimeError, std::move(text)});
  }
  co_return rt::Unit{};
}

const b::Params kEmitEventBatchAsync("emit_event_batch_async", {"events"});
PyObject* emit_event_batch_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* events = nullptr;
    if (!b::parse(kEmitEventBatchAsync, args, nargs, kwnames, events)) return nullptr;
    std::vector<journal::BatchEntry> entries;
    // The events are converted before the worker is looked up, so a malformed batch raises its own
    // error even when the worker is not initialized.
    if (!load_batch(events, entries)) return nullptr;
    auto w = worker_clone(state_of(self), false);
    if (!w) return nullptr;
    return b::to_awaitable(emit_batch_task(std::move(*w), std::move(entries)), [](rt::Unit) { return b::none(); },
                           exception_of);
  });
}

// Gives queued events time to leave by waiting a fixed 200ms; it does not poll the queue. The
// result is the count taken before the wait: with 3 events queued at the start it returns 3,
// however many have been sent by the end.
PyObject* flush_workflow_checkpoints(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    auto& s = state_of(self);
    uint64_t n = 0;
    {
      // The inner block releases the cell before the sleep. Held any longer, it would block
      // queue_event, which needs the same lock, for the whole wait.
      auto l = s.worker->lock();
      if (!l) return runtime_error("Failed to lock worker: " + l.error());
      if (!**l) return runtime_error("Worker not initialized");
      n = (**l)->journal_queue().get_metrics().enqueued;
    }
    // With nothing queued the response is not delayed.
    if (n == 0) return b::to_python(n);
    log::debug(kTarget, "Waiting 200ms to flush {} queued events before response", n);
    {
      // Other Python threads, including one running the event loop, can go on during the sleep.
      b::GilRelease nogil;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // This second look only feeds the debug log. A lock failure or a vanished worker is ignored
    // here and does not turn the flush into an error.
    if (auto l = s.worker->lock()) {
      if (**l) {
        auto m = (**l)->journal_queue().get_metrics();
        log::debug(kTarget, "Journal flush complete: {} still queued, {} sent total", m.enqueued, m.sent);
      }
    }
    return b::to_python(n);
  });
}
}  // namespace

PyObject* attempt_var() {
  // Context variables are looked up by object identity, not by name, so a second ContextVar of the
  // same name would not see values set through this one. Setting and reading must both go through
  // this function, with the interpreter lock held.
  static PyObject* var = nullptr;  // never released: module-level, like a module's own variable
  if (var == nullptr) {
    b::Ref make = b::module_attr("contextvars", "ContextVar");
    if (!make) return nullptr;
    // If creation fails, var stays null and the Python error stays set, so the next call tries
    // again.
    var = PyObject_CallFunction(make.get(), "s", "kavro_dispatch_attempt");
  }
  return var;
}

std::vector<b::MethodDef> emission_methods() {
  return {
      b::noargs_method("flush_workflow_checkpoints", flush_workflow_checkpoints,
                       "Flush all buffered journal events by waiting for background task\n\n"
                       "Waits 200ms for the background flush task so that queued events reach the\n"
                       "platform before the workflow completion response. Returns the number of\n"
                       "events that were initially queued."),
      b::fast_method(kQueueEvent, queue_event,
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
      b::fast_method(kEmitEventSync, emit_event_sync,
                     "Emit a checkpoint event synchronously and wait for acknowledgement\n\n"
                     "Blocks until the platform acknowledges that the event is persisted in the\n"
                     "journal; returns None or raises. Needs no Python event loop and releases the\n"
                     "interpreter lock while it waits."),
      b::fast_method(kEmitEventAsync, emit_event_async,
                     "Emit a checkpoint event asynchronously, returning a Python awaitable.\n\n"
                     "Unlike emit_event_sync no thread is blocked: the event loop stays free while\n"
                     "the platform acknowledges the event. Returns an awaitable of None."),
      b::fast_method(kEmitEventBatchAsync, emit_event_batch_async,
                     "Emit a batch of events in a single AppendBatch RPC (async).\n\n"
                     "Reduces gRPC overhead by sending multiple non-terminal events together.\n"
                     "Returns an awaitable of None.\n"
                     "Each event is a tuple: (run_id, event_type, event_data, sequence, metadata, timestamp_ns)"),
  };
}

}  // namespace kavro::python::pyworker
