// PyCheckpointClient: step memoisation for Python through the coordinator's
// engine calls (Checkpoint, FindByStepKey), independent of any worker. The
// instance owns one client cell behind an async mutex; awaitables hold the
// cell, never the lock across a call, so reports run concurrently over the
// one channel.
#include <memory>
#include <optional>
#include <string>

#include "binding/args.h"
#include "binding/asyncio.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/members.h"
#include "binding/registry.h"
#include "client/coordinator_client.h"
#include "registration.h"
#include "types.h"
#include "util/env.h"
#include "worker/config.h"

namespace kavro::python {

namespace b = kavro::binding;

namespace {

// A failure with the Python exception type chosen where it happens.
struct CallError {
  // A borrowed pointer to one of CPython's built-in exception classes. Those live as long as the
  // interpreter, so no reference count is taken or released when a CallError is copied or moved
  // through the coroutines.
  PyObject* type;
  std::string text;
  std::string to_string() const { return text; }
};
// Handed to b::to_awaitable beside each coroutine, so the class picked at the failing step decides
// what Python sees: ConnectionError from connect_task, RuntimeError from the other tasks.
PyObject* exception_of(const CallError& e) { return e.type; }

template <class T>
using CallResult = std::expected<T, CallError>;

using ClientCell = rt::AsyncCell<std::optional<client::WorkerCoordinatorClient>>;

// Boxed inside the Python object. The endpoint is settled at construction, while the cell stays
// empty until a connect succeeds. The cell is held by shared_ptr so that each task can take its
// own share and keep using it even if the Python object is deallocated while an awaitable is still
// pending.
struct CheckpointClientState {
  std::string endpoint;
  std::shared_ptr<ClientCell> client = std::make_shared<ClientCell>();
};

// What Python reads after a report. report_task fills both optionals, turning an absent value into
// an empty string, so memoized is the flag that tells a hit from a miss: a miss without cached
// output shows memoized=False and b"", not None.
struct CheckpointResultValue {
  bool success = false;
  std::optional<std::string> error_message;
  bool memoized = false;
  std::optional<std::string> cached_output;
};

// Declared ahead because result_object needs the class while its table stands at the end, after
// the value type and converter it refers to. Without extern this would be a const definition
// lacking an initialiser.
extern const b::ClassDef kPyCheckpointResult;


// Both parameters are taken by value so that the coroutine frame owns them; references into the
// Python object could dangle once the caller has returned. The connection is made before the lock
// is taken, so a slow connect does not hold up reports that use an earlier client, and a failed
// one leaves that client in place.
rt::Task<CallResult<rt::Unit>> connect_task(std::string endpoint, std::shared_ptr<ClientCell> cell) {
  auto connected = co_await client::WorkerCoordinatorClient::connect(endpoint);
  if (!connected) {
    co_return std::unexpected(
        CallError{PyExc_ConnectionError, "Failed to connect to coordinator: " + connected.error().to_string()});
  }
  auto guard = co_await cell->mutex().lock();
  // A second successful connect replaces the stored client. Tasks that have already taken their
  // copy carry on with the old one.
  cell->get() = std::move(*connected);
  co_return rt::Unit{};
}

// Returns a copy of the client, made under the lock. The guard is released when this coroutine
// finishes, before the caller starts its engine call, which is what lets several reports overlap.
// Returning a reference into the cell instead would race with a reconnect that overwrites it.
rt::Task<CallResult<client::WorkerCoordinatorClient>> connected_client(std::shared_ptr<ClientCell> cell) {
  auto guard = co_await cell->mutex().lock();
  // Still empty when no connect has succeeded, including when connect was called but its awaitable
  // has not finished yet. The error travels in the coroutine's result, like a failure of the call
  // itself.
  if (!cell->get()) {
    co_return std::unexpected(
        CallError{PyExc_RuntimeError, "Checkpoint client not connected. Call connect() first."});
  }
  co_return *cell->get();
}

// One shape for the three step reports; each entry point fills just the optional fields that
// apply. Started may set payload, completed sets payload and perhaps latency_ms, failed sets
// error_message and error_type. Fields left unset reach the client as nullopt.
struct Report {
  std::string tenant_id, run_id, step_key, step_name, step_type;
  // Stays unspecified unless the entry point sets it, so a new step method must assign the type
  // before it calls report.
  api::v1::CheckpointType type = api::v1::CHECKPOINT_TYPE_UNSPECIFIED;
  std::optional<std::string> payload, error_message, error_type;
  std::optional<uint64_t> latency_ms;
};

// Shared body of the three step reports. The client copy and the Report both live in this
// coroutine's frame, so they outlast the suspended call, and the strings can be moved out because
// r is not read again afterwards.
rt::Task<CallResult<CheckpointResultValue>> report_task(std::shared_ptr<ClientCell> cell, Report r) {
  auto c = co_await connected_client(cell);
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto outcome = co_await c->checkpoint(std::move(r.tenant_id), std::move(r.run_id), std::move(r.step_key),
                                        std::move(r.step_name), std::move(r.step_type), r.type, std::move(r.payload),
                                        std::move(r.error_message), std::move(r.error_type), r.latency_ms);
  // Only a failed call turns into an exception. An answer with success=false comes back as an
  // ordinary result, so Python code has to look at success and error_message as well as catch
  // RuntimeError.
  if (!outcome) {
    co_return std::unexpected(CallError{PyExc_RuntimeError, "Checkpoint call failed: " + outcome.error().to_string()});
  }
  // The platform's answer always carries both fields; empty ones read as empty, not None.
  co_return CheckpointResultValue{outcome->success, outcome->error_message.value_or(""), outcome->memoized,
                                  outcome->cached_output.value_or("")};
}

// Two layers of result: the outer one carries a failed call, the inner optional says whether the
// step has a stored output. Nothing is reported on this path.
rt::Task<CallResult<std::optional<std::string>>> lookup_task(std::shared_ptr<ClientCell> cell, std::string tenant_id,
                                                             std::string run_id, std::string step_key) {
  auto c = co_await connected_client(cell);
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto found = co_await c->get_memoized_step(std::move(tenant_id), std::move(run_id), std::move(step_key));
  if (!found) {
    co_return std::unexpected(
        CallError{PyExc_RuntimeError, "FindByStepKey call failed: " + found.error().to_string()});
  }
  // The inner optional is passed on as it is, unlike in report_task, so that "not memoized" and
  // "memoized with empty output" remain distinct for the caller.
  co_return std::move(*found);
}

// Converter that b::to_awaitable applies to a finished report, moving the value into a new Python
// object.
PyObject* result_object(CheckpointResultValue v) {
  return b::make_instance(kPyCheckpointResult, std::move(v));
}

// Has to be defined above kPyCheckpointClient, whose initialiser calls signature() on it: objects
// in one source file are constructed in order of definition, so moving it below would read an
// unconstructed object.
const b::Params kClientNew("PyCheckpointClient", {"endpoint=None"});
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    std::optional<std::string> endpoint;
    // A null return tells CPython that an exception is pending, so this relies on parse_tuple
    // having set one before it reports false.
    if (!b::parse_tuple(kClientNew, args, kwargs, endpoint)) return nullptr;
    CheckpointClientState state;
    // Tests presence, not content: an endpoint passed by the caller wins over the environment even
    // when it is an empty string.
    if (endpoint) {
      state.endpoint = std::move(*endpoint);
    } else {
      // Set counts, also when empty; unset (or not Unicode) falls back to the local coordinator.
      state.endpoint = env::get("KAVRO_COORDINATOR_ENDPOINT").value_or(std::string(worker::kDefaultCoordinatorEndpoint));
    }
    return b::make_instance(type, std::move(state));
  });
}

// Each call starts a fresh connection attempt to the same endpoint. The endpoint is copied and the
// cell shared, so the task needs nothing from self after this returns. The unnamed second
// parameter is the null that CPython passes to methods without arguments.
PyObject* client_connect(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    auto& s = b::unbox<CheckpointClientState>(self);
    return b::to_awaitable(connect_task(s.endpoint, s.client), [](rt::Unit) { return b::none(); }, exception_of);
  });
}

// Common tail of the three step methods. Copying the shared_ptr out of the box here is what frees
// the pending awaitable from the lifetime of self.
PyObject* report(PyObject* self, Report r) {
  return b::to_awaitable(report_task(b::unbox<CheckpointClientState>(self).client, std::move(r)), result_object,
                         exception_of);
}

// The names pair by position with the output variables given to b::parse, so both lists must
// change together. No name carries a default, unlike endpoint=None above, so a step without input
// still has to pass input_payload as None.
const b::Params kClientStepStarted("step_started",
                                   {"tenant_id", "run_id", "step_key", "step_name", "step_type", "input_payload"});
// Uses CPython's vectorcall layout: args holds nargs positional values, followed by the values of
// the keywords named in kwnames.
PyObject* client_step_started(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    Report r;
    std::optional<ByteArg> payload;
    if (!b::parse(kClientStepStarted, args, nargs, kwnames, r.tenant_id, r.run_id, r.step_key, r.step_name, r.step_type,
                  payload)) {
      return nullptr;
    }
    r.type = api::v1::CHECKPOINT_TYPE_STEP_STARTED;
    // None leaves r.payload unset, whereas b"" sets it to an empty string, so the two reach the
    // client as different values.
    if (payload) r.payload = std::move(payload->data);
    return report(self, std::move(r));
  });
}

const b::Params kClientStepCompleted("step_completed", {"tenant_id", "run_id", "step_key", "step_name", "step_type",
                                                        "output_payload", "latency_ms"});
PyObject* client_step_completed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    Report r;
    // Not an optional, in contrast to step_started: after a successful parse r.payload is set,
    // even when the output is empty.
    ByteArg payload;
    std::optional<int64_t> latency;
    if (!b::parse(kClientStepCompleted, args, nargs, kwnames, r.tenant_id, r.run_id, r.step_key, r.step_name,
                  r.step_type, payload, latency)) {
      return nullptr;
    }
    r.type = api::v1::CHECKPOINT_TYPE_STEP_COMPLETED;
    r.payload = std::move(payload.data);
    // None leaves the latency unset, which differs from 0. A value of -1 becomes
    // 18446744073709551615 here and is -1 again once read back as int64.
    if (latency) r.latency_ms = static_cast<uint64_t>(*latency);  // same bits on the wire's int64
    return report(self, std::move(r));
  });
}

const b::Params kClientStepFailed("step_failed", {"tenant_id", "run_id", "step_key", "step_name", "step_type",
                                                  "error_message", "error_type"});
PyObject* client_step_failed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    Report r;
    // Parsed into plain strings first because the Report fields are optionals. Both are then
    // assigned whatever their content, so an empty error_type is sent as present but empty.
    std::string error_message, error_type;
    if (!b::parse(kClientStepFailed, args, nargs, kwnames, r.tenant_id, r.run_id, r.step_key, r.step_name, r.step_type,
                  error_message, error_type)) {
      return nullptr;
    }
    r.type = api::v1::CHECKPOINT_TYPE_STEP_FAILED;
    r.error_message = std::move(error_message);
    r.error_type = std::move(error_type);
    return report(self, std::move(r));
  });
}

const b::Params kClientGetMemoizedStep("get_memoized_step", {"tenant_id", "run_id", "step_key"});
// Skips Report and report_task and yields the bare output instead of a PyCheckpointResult.
PyObject* client_get_memoized_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string tenant_id, run_id, step_key;
    if (!b::parse(kClientGetMemoizedStep, args, nargs, kwnames, tenant_id, run_id, step_key)) return nullptr;
    return b::to_awaitable(lookup_task(b::unbox<CheckpointClientState>(self).client, std::move(tenant_id),
                                       std::move(run_id), std::move(step_key)),
                           [](std::optional<std::string> data) -> PyObject* {
                             // None stands for a step that is not memoized; a memoized step with
                             // empty output gives b"". Callers should therefore compare with None
                             // rather than test truthiness.
                             if (!data) return b::none();
                             return b::bytes_of(*data);
                           },
                           exception_of);
  });
}

// Named as the converter for cached_output because the std::string there holds raw bytes, which
// need not be valid UTF-8. error_message has the same C++ type but is text, so it does without
// this.
PyObject* optional_bytes(const std::optional<std::string>& out) { return out ? b::bytes_of(*out) : b::none(); }

// The size, client_new and the deallocator must all agree on CheckpointClientState as the boxed
// type. Changing one alone would corrupt memory or destroy the wrong object.
const b::ClassDef kPyCheckpointClient{
    "kavro._core",
    "PyCheckpointClient",
    kClientNew.signature(),
    "Python-accessible checkpoint client for step-level memoization\n\n"
    "This client provides checkpoint calls that can return memoized results,\n"
    "enabling durable step execution with replay support.\n\n"
    "Every method returns an awaitable: an asyncio future of the running event loop\n"
    "(call it from a coroutine), whose work starts at the call.",
    sizeof(b::Boxed<CheckpointClientState>),
    client_new,
    b::dealloc_boxed<CheckpointClientState>,
    {
        b::noargs_method("connect", client_connect,
                         "Connect to the Worker Coordinator\n\nThis must be called before making checkpoint calls.\n"
                         "Returns an awaitable of None."),
        b::fast_method(kClientStepStarted, client_step_started,
                       "Send a step started checkpoint and check for memoized result\n\n"
                       "Args:\n"
                       "    tenant_id: The tenant that owns the run (required for engine lookups)\n"
                       "    run_id: The run this step belongs to\n"
                       "    step_key: Unique key of the step (e.g. \"step:greet:0\")\n"
                       "    step_name: Name of the step\n"
                       "    step_type: Type of step (e.g. \"function\", \"activity\", \"llm_call\")\n"
                       "    input_payload: The step's input as bytes, or None\n\n"
                       "Returns:\n"
                       "    An awaitable of a PyCheckpointResult, with memoized=True and cached_output if step was\n"
                       "    memoized"),
        b::fast_method(kClientStepCompleted, client_step_completed,
                       "Send a step completed checkpoint\n\n"
                       "Args:\n"
                       "    tenant_id: The tenant that owns the run (required for engine lookups)\n"
                       "    run_id: The run this step belongs to\n"
                       "    step_key: Unique key of the step (e.g. \"step:greet:0\")\n"
                       "    step_name: Name of the step\n"
                       "    step_type: Type of step (e.g. \"function\", \"activity\", \"llm_call\")\n"
                       "    output_payload: The step's output as bytes\n"
                       "    latency_ms: The step's execution latency in milliseconds, or None\n\n"
                       "Returns:\n"
                       "    An awaitable of a PyCheckpointResult"),
        b::fast_method(kClientStepFailed, client_step_failed,
                       "Send a step failed checkpoint\n\n"
                       "Args:\n"
                       "    tenant_id: The tenant that owns the run (required for engine lookups)\n"
                       "    run_id: The run this step belongs to\n"
                       "    step_key: Unique key of the step (e.g. \"step:greet:0\")\n"
                       "    step_name: Name of the step\n"
                       "    step_type: Type of step (e.g. \"function\", \"activity\", \"llm_call\")\n"
                       "    error_message: What went wrong\n"
                       "    error_type: The error's type or class name\n\n"
                       "Returns:\n"
                       "    An awaitable of a PyCheckpointResult"),
        b::fast_method(kClientGetMemoizedStep, client_get_memoized_step,
                       "Check if a step result is memoized without sending a full checkpoint.\n\n"
                       "Args:\n"
                       "    tenant_id: The tenant that owns the run (required for engine lookups)\n"
                       "    run_id: The run this step belongs to\n"
                       "    step_key: Unique key of the step (e.g. \"step:greet:0\")\n\n"
                       "Returns:\n"
                       "    An awaitable of the cached output bytes if memoized, None otherwise"),
    },
    {},
    {},
};

using R = CheckpointResultValue;

// The two nullptr entries stand where the client class gives its signature and constructor: Python
// code is given no way to build a result, and instances come from result_object. The members have
// to name fields of the same type that is boxed.
const b::ClassDef kPyCheckpointResult{
    "kavro._core",
    "PyCheckpointResult",
    nullptr,
    "Result of a checkpoint operation exposed to Python",
    sizeof(b::Boxed<CheckpointResultValue>),
    nullptr,
    b::dealloc_boxed<CheckpointResultValue>,
    {},
    {
        b::member<&R::success>("success", "Whether the checkpoint was processed successfully"),
        b::member<&R::error_message>("error_message", "Error message if the checkpoint failed"),
        b::member<&R::memoized>("memoized", "Whether the step was already memoized (for STEP_STARTED checkpoints)"),
        b::member<&R::cached_output, optional_bytes>("cached_output", "Cached output if memoized (as bytes)"),
    },
    {},
};

}  // namespace

// Stops at the first failure, so the result class is not added if the client class could not be,
// and the caller gets false in either case.
bool register_checkpoint_client(PyObject* module) {
  return b::add_class(module, kPyCheckpointClient) && b::add_class(module, kPyCheckpointResult);
}

}  // namespace kavro::python
