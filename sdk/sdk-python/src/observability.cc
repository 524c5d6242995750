// The Python observability API: the span classes PySpan and PyToolSpan, the
// read-only PyRuntimeContext, and the module functions init_telemetry,
// shutdown_telemetry, log_from_python, record_worker_memory_metrics,
// create_span and create_tool_span. The behaviour lives in the core
// (telemetry/python_api.h); this file converts arguments and does the few
// things that need the interpreter: reading the Python layer's context
// variable, str() of exceptions and the exception type's name.
//
// The whole API is synchronous: every call keeps the interpreter lock until
// it returns, except shutdown_telemetry, which lets other threads run while
// it waits for the final flush. Python work (str(), attribute reads) is done before a span's
// lock is taken, so no thread ever waits for the interpreter lock while it
// holds a span lock.
#include "observability.h"
#include "registration.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binding/args.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/members.h"
#include "binding/registry.h"
#include "binding/sdk_module.h"
#include "binding/text.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace kavro::python {
namespace {

namespace b = kavro::binding;
namespace tel = kavro::telemetry;

constexpr const char* kModule = "kavro._core";

// --- small Python helpers -----------------------------------------------------

// The pending Python exception, normalised and taken off the indicator.
b::Ref fetch_exception() {
  // PyErr_Fetch hands over one owned reference for each non-null slot and clears the indicator, so
  // the three references must be released or passed on here. Normalising may replace value with a
  // real exception instance. The result owns that instance; with no exception pending it would
  // hold null.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // After a fetch the traceback is a separate object, not part of the exception. It is attached
  // before tb is released, otherwise the returned exception would lose where it was raised.
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return b::Ref::steal(value);
}

// exc_type.__name__ when it can be read as a text; failures are swallowed.
std::optional<std::string> exception_type_name(PyObject* exc_type) {
  // __exit__ receives None as the type when the with block ended normally, and None has no class
  // name worth classifying.
  if (exc_type == Py_None) return std::nullopt;
  // The lookup can run Python code of a metaclass and fail, or yield something that is not a str.
  // Both cases end in PyErr_Clear, which does nothing when no error is pending, so no exception
  // leaks into the calls that follow.
  b::Ref name = b::Ref::steal(PyObject_GetAttrString(exc_type, "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (s == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<size_t>(size));
}

// What __exit__ needs of the exception, computed with the interpreter lock
// only (before any span lock).
struct ExitInfo {
  // Decided from whether there is an exception and from its type name; the span's exit handling
  // branches on it.
  tel::ExitKind kind;
  // The exception's text; stays empty when the block ended without an exception.
  std::string text;
};

// Presence is judged by exc_value, not exc_type. For (None, None, None) no name is read and the
// text is empty; for ValueError("x") the name "ValueError" goes to classify_exit and the text is
// taken from the value. An unreadable type name still counts as an exception, just one without a
// name.
ExitInfo exit_info(PyObject* exc_type, PyObject* exc_value) {
  bool has_exception = exc_value != Py_None;
  std::optional<std::string> name = has_exception ? exception_type_name(exc_type) : std::nullopt;
  ExitInfo info{tel::classify_exit(has_exception, name), {}};
  if (has_exception) info.text = b::str_of(exc_value);
  return info;
}

// --- PyRuntimeContext -----------------------------------------------------------

using SharedContext = std::shared_ptr<const worker::RuntimeContext>;

const char kRuntimeContextDoc[] =
    "Python wrapper for the runtime context of one component execution.\n"
    "\n"
    "Provides access to the correlation ids (run_id, trace_id and span_id) for\n"
    "logging correlation and trace propagation.";

// A field of the shared context.
template <auto M>
PyObject* context_field(const SharedContext& context) {
  // Dereferences the shared pointer unchecked, so a boxed context must never be null. M is a
  // pointer to member fixed at compile time, which gives each property its own getter function
  // without handwritten code.
  return b::to_python((*context).*M);
}
using RC = worker::RuntimeContext;

// The box size, the deallocator and the getters all name SharedContext, the same type that
// make_py_runtime_context stores and py_runtime_context_of unboxes. They have to change together.
// The box holds a shared pointer, so a Python reference keeps the context alive after the
// execution has let go of it.
const b::ClassDef kRuntimeContextClass{
    kModule,
    "PyRuntimeContext",
    nullptr,
    kRuntimeContextDoc,
    sizeof(b::Boxed<SharedContext>),
    nullptr,
    b::dealloc_boxed<SharedContext>,
    {},
    {
        b::computed<context_field<&RC::run_id>>("run_id", "Get the run_id (unique identifier for this execution)"),
        b::computed<context_field<&RC::trace_id>>("trace_id",
                                                  "Get the OpenTelemetry trace_id for distributed tracing correlation"),
        b::computed<context_field<&RC::span_id>>("span_id", "Get the OpenTelemetry span_id for logging correlation"),
        b::computed<context_field<&RC::service_name>>("service_name", "Get the service name"),
        b::computed<context_field<&RC::component_name>>("component_name", "Get the component name"),
        b::computed<context_field<&RC::is_streaming>>(
            "is_streaming", "Get the is_streaming flag (whether this is a streaming SSE request)"),
        b::computed<context_field<&RC::tenant_id>>("tenant_id", "Get the tenant_id"),
    },
    {},
};

// Reduces a context to the three fields span creation takes from it; the component name, tenant
// and streaming flag are not passed on. Both an explicit runtime_context argument and a context
// found through the context variable go through here, so the two give the same information.
tel::RuntimeContextInfo info_of(const worker::RuntimeContext& ctx) {
  // get_otel_context: the same context the execution carries, or none.
  return tel::RuntimeContextInfo{ctx.service_name, ctx.otel_context, ctx.run_id};
}

// --- PySpan ------------------------------------------------------------------------

struct PySpanValue {
  // The ids lie beside the slot rather than inside it, so Python can read them without taking the
  // span lock and still after the span has ended.
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::unique_ptr<tel::SpanSlot> slot;  // released with the object: an open span ends then
};

const char kSpanDoc[] =
    "Generic wrapper for OpenTelemetry spans that can be passed to Python\n"
    "Used for all component types (tasks, workflows, agents, tools, etc.)";

const char kEnterDoc[] = "Enter the span's context: returns the span itself.";

// Refers to the value inside the Python object, so the reference is good only while self is alive.
// The method call's own reference to self ensures that here.
PySpanValue& span_of(PyObject* self) { return b::unbox<PySpanValue>(self); }

// Touches neither the slot nor the boxed value, which is why PyToolSpan can share this function
// although its box holds another type. It does not make the span the current one.
PyObject* span_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

const b::Params kSpanExit("__exit__", {"exc_type", "exc_value", "_traceback"});
// Python passes three arguments to __exit__, so the traceback has to be accepted although nothing
// here uses it. The parsed objects are borrowed from the caller and are not released.
PyObject* span_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject *exc_type = nullptr, *exc_value = nullptr, *traceback = nullptr;
    if (!b::parse(kSpanExit, args, nargs, kwnames, exc_type, exc_value, traceback)) return nullptr;
    ExitInfo info = exit_info(exc_type, exc_value);
    // finish is the closing counterpart of with: the callback sets the final status and the span
    // is ended. The lambda captures info by reference, so it has to run before this call returns.
    span_of(self).slot->finish([&](tel::Span& span) { tel::apply_span_exit(span, info.kind, info.text); });
    return Py_NewRef(Py_False);
  });
}

const b::Params kSpanSetAttribute("set_attribute", {"key", "value"});
PyObject* span_set_attribute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string key, value;
    if (!b::parse(kSpanSetAttribute, args, nargs, kwnames, key, value)) return nullptr;
    // The lambda moves key and value out of the locals, so it may run at most once, and neither
    // may be used after this statement.
    span_of(self).slot->with([&](tel::Span& span) { span.set_attribute(std::move(key), std::move(value)); });
    return b::none();
  });
}

const b::Params kSpanRecordException("record_exception", {"exception"});
// The argument is loaded as text into a std::string, not kept as an exception object, so no type
// or traceback reaches the span. Recording goes through with, so the span stays open and its
// status can still be set by end or __exit__.
PyObject* span_record_exception(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string text;
    if (!b::parse(kSpanRecordException, args, nargs, kwnames, text)) return nullptr;
    span_of(self).slot->with([&](tel::Span& span) { tel::record_span_exception(span, text); });
    return b::none();
  });
}

const b::Params kSpanEnd("end", {"status"});
// Uses the same slot as __exit__, so the first of the two decides the status. With
// span.end("error") inside a with block that then finishes normally, the span stays failed,
// because the later __exit__ finds it already ended.
PyObject* span_end(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::optional<std::string> status;
    if (!b::parse(kSpanEnd, args, nargs, kwnames, status)) return nullptr;
    span_of(self).slot->finish([&](tel::Span& span) { tel::set_end_status(span, status); });
    return b::none();
  });
}

const b::ClassDef kSpanClass{
    kModule,
    "PySpan",
    nullptr,
    kSpanDoc,
    sizeof(b::Boxed<PySpanValue>),
    nullptr,
    b::dealloc_boxed<PySpanValue>,
    {
        b::noargs_method("__enter__", span_enter, kEnterDoc),
        b::fast_method(kSpanExit, span_exit,
                       "End the span: with an exception it is marked failed with the exception's\n"
                       "text (a WaitingForUserInputException marks a pause instead). Returns False\n"
                       "(the exception is not suppressed)."),
        b::fast_method(kSpanSetAttribute, span_set_attribute,
                       "Set a str attribute on the span (ignored once the span has ended)."),
        b::fast_method(kSpanRecordException, span_record_exception,
                       "Record an exception event with the given text on the span."),
        b::fast_method(kSpanEnd, span_end,
                       "End the span: status \"error\" (any case) marks it failed, anything else\n"
                       "(None included) successful. A span ends once; later calls change nothing."),
    },
    {
        b::member<&PySpanValue::trace_id>("trace_id"),
        b::member<&PySpanValue::span_id>("span_id"),
        b::member<&PySpanValue::parent_span_id>("parent_span_id"),
    },
    {},
};

// --- PyToolSpan ------------------------------------------------------------------

using ToolSpanValue = std::unique_ptr<tel::SpanSlot>;

const char kToolSpanDoc[] =
    "Wrapper for OpenTelemetry span that can be passed to Python\n"
    "Kept for backwards compatibility with existing tool span API";

// Dereferences twice: the box holds a unique_ptr, and that points to the slot. The pointer must
// not be null; create_tool_span_fn fills it with make_unique.
tel::SpanSlot& tool_slot(PyObject* self) { return *b::unbox<ToolSpanValue>(self); }

const b::Params kToolExit("__exit__", {"exc_type", "exc_value", "_traceback"});
// Reads the exception just as span_exit does but applies it through apply_tool_span_exit, so the
// status rules of tool spans can differ from those of PySpan. A change to one does not carry over
// to the other.
PyObject* tool_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject *exc_type = nullptr, *exc_value = nullptr, *traceback = nullptr;
    if (!b::parse(kToolExit, args, nargs, kwnames, exc_type, exc_value, traceback)) return nullptr;
    ExitInfo info = exit_info(exc_type, exc_value);
    tool_slot(self).finish([&](tel::Span& span) { tel::apply_tool_span_exit(span, info.kind, info.text); });
    return Py_NewRef(Py_False);
  });
}

const b::Params kToolRecordSuccess("record_success", {"result"});
PyObject* tool_record_success(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::optional<std::string> result;
    if (!b::parse(kToolRecordSuccess, args, nargs, kwnames, result)) return nullptr;
    // Success is recorded with the span left open; ending it is left to __exit__ or to the release
    // of the object. The result is moved, so the callback may run only once.
    tool_slot(self).with([&](tel::Span& span) { tel::record_tool_success(span, std::move(result)); });
    return b::none();
  });
}

const b::Params kToolRecordError("record_error", {"error_msg"});
PyObject* tool_record_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string message;
    if (!b::parse(kToolRecordError, args, nargs, kwnames, message)) return nullptr;
    // As with success, this records without ending, so a tool can report its failure inside the
    // with block and leave the block without raising.
    tool_slot(self).with([&](tel::Span& span) { tel::record_tool_error(span, message); });
    return b::none();
  });
}

// Has no members, unlike PySpan: Python cannot read the ids of a tool span from this object.
// __enter__ is the function PySpan uses.
const b::ClassDef kToolSpanClass{
    kModule,
    "PyToolSpan",
    nullptr,
    kToolSpanDoc,
    sizeof(b::Boxed<ToolSpanValue>),
    nullptr,
    b::dealloc_boxed<ToolSpanValue>,
    {
        b::noargs_method("__enter__", span_enter, kEnterDoc),
        b::fast_method(kToolExit, tool_exit,
                       "End the tool span, as an error when an exception is given. Returns False\n"
                       "(the exception is not suppressed)."),
        b::fast_method(kToolRecordSuccess, tool_record_success,
                       "Record the tool's result (a str or None) and mark the span successful."),
        b::fast_method(kToolRecordError, tool_record_error, "Record the tool's failure with its message."),
    },
    {},
    {},
};

// --- module functions --------------------------------------------------------------

const b::Params kInitTelemetryFn("init_telemetry", {"service_name", "service_version"});
// Both arguments are converted to C++ strings before set-up begins, so a wrong argument type
// raises without having touched the process-wide pipeline.
PyObject* init_telemetry_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string service_name, service_version;
    if (!b::parse(kInitTelemetryFn, args, nargs, kwnames, service_name, service_version)) return nullptr;
    // The exporters run on threads of their own, so set-up needs no async
    // runtime to be entered here.
    if (auto status = tel::init_telemetry(service_name, service_version); !status) {
      // The outcome of the first call is kept for the process, so after a failed set-up a later
      // call raises this error again instead of retrying, even with other arguments.
      return b::raise(PyExc_RuntimeError,
                      fmt::format("Failed to initialize telemetry: {}", status.error().to_string()));
    }
    return b::none();
  });
}

PyObject* shutdown_telemetry_fn(PyObject*, PyObject*) {
  return b::guard([&]() -> PyObject* {
    {
      // The flush waits (up to its time-out) for the collector; the collector
      // may be served by this very interpreter, so it must be able to run.
      b::GilRelease nogil;
      // No Python object may be touched inside this inner block, since the interpreter lock is not
      // held there.
      tel::shutdown_telemetry();
    }
    // Stands outside the inner block so that the interpreter lock is held again before a Python
    // object is handed back.
    return b::none();
  });
}

// Guards the cell below, both when the queue is set and when it is copied out.
std::mutex g_journal_mu;
std::optional<journal::JournalEventQueue>& journal_cell() {
  // Allocated on first use and deliberately not deleted: no destructor runs at process exit, so a
  // thread still logging at that time does not meet a destroyed queue.
  static auto* cell = new std::optional<journal::JournalEventQueue>();
  return *cell;
}

uint64_t wall_clock_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count. It becomes 0, because a plain cast would wrap:
  // -1 would turn into 18446744073709551615, a time far in the future.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// Queues a streaming run's record as an SSE-only "log" journal event.
void queue_streaming_log(const tel::PythonLogRecord& record) {
  // Takes a copy of the queue and pushes after g_journal_mu has been released, so a slow push does
  // not hold up other threads fetching the queue. This relies on copies of the queue sharing the
  // same contents; otherwise the event would go into a private copy.
  std::optional<journal::JournalEventQueue> queue = global_journal_queue();
  if (!queue) {
    // run_id is dereferenced unchecked here and below, so the caller must pass a record that has
    // one. log_from_python_fn gets here only when wants_streaming accepted the record. A process
    // that has set no queue drops the event with this debug line.
    log::debug(tel::kPythonTarget, "Journal queue not initialized, skipping SSE streaming for run_id={}",
               *record.run_id);
    return;
  }
  journal::JournalEventMessage event;
  event.run_id = *record.run_id;
  event.event_type = "log";
  event.event_data = tel::streaming_log_payload(record);
  event.source_timestamp_ns = wall_clock_ns();
  // Two clocks on purpose: the source timestamp is wall time and can be compared with times from
  // elsewhere, while queued_at is monotonic, so a waiting time measured from it is not upset when
  // the system clock is adjusted.
  event.queued_at = std::chrono::steady_clock::now();
  event.is_sse_only = true;
  event.is_log_event = true;
  // The event is moved into the queue and must not be read afterwards. A failed push is only
  // logged: the Python caller gets no exception, and the record has already gone through the
  // ordinary logging path.
  if (auto pushed = queue->push(std::move(event)); pushed) {
    log::debug(tel::kPythonTarget, "Queued log for SSE streaming (queue_size={})", queue->len());
  } else {
    log::warn(tel::kPythonTarget, "Failed to queue log for SSE streaming: {}", pushed.error());
  }
}

// Names are matched to the targets of the parse call by position, so the thirteen entries here and
// the thirteen variables there must keep the same order. Several neighbours share a type, such as
// trace_id, span_id and run_id, so a swap would compile and mix up the values.
const b::Params kLogFromPythonFn("log_from_python",
                                 {"level", "message", "target=None", "module_path=None", "filename=None", "line=None",
                                  "trace_id=None", "span_id=None", "run_id=None", "is_streaming=None", "tenant_id=None",
                                  "deployment_id=None", "attributes=None"});
PyObject* log_from_python_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    tel::PythonLogRecord r;
    std::optional<b::StrMap> attributes;
    if (!b::parse(kLogFromPythonFn, args, nargs, kwnames, r.level, r.message, r.target, r.module_path, r.filename,
                  r.line, r.trace_id, r.span_id, r.run_id, r.is_streaming, r.tenant_id, r.deployment_id, attributes)) {
      return nullptr;
    }
    // Filled only when a mapping was given, so a record without attributes stays distinct from one
    // with an empty dict: None leaves the field unset, {} sets it to an empty map.
    if (attributes) r.attributes.emplace(attributes->begin(), attributes->end());
    // The record's trace context stays attached for the streaming events too.
    std::optional<tel::ContextScope> scope;
    // Without usable ids the scope stays empty and the record is logged under whatever context is
    // already current. With them, the current context is extended by a span built from the ids,
    // and the scope lives until the function returns because it is declared outside this block.
    if (auto ctx = tel::python_log_span_context(r)) {
      scope.emplace(tel::Context::current().with_span(std::make_shared<tel::Span>(*ctx)));
    }
    tel::log_from_python(r);
    // Runs after the ordinary logging, so a full or unset queue cannot keep the record from being
    // logged.
    if (tel::wants_streaming(r)) queue_streaming_log(r);
    return b::none();
  });
}

const b::Params kRecordWorkerMemoryMetricsFn("record_worker_memory_metrics",
                                             {"language", "phase", "component_name", "component_type", "snapshot"});
// Works in two phases: the dict is turned into C++ pairs, then the pairs are recorded in one call.
// With {"rss": 1024, "heap": "x"} the first pair is stored, the second fails to load, and the
// function returns before recording anything.
PyObject* record_worker_memory_metrics_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string language, phase, component_name, component_type;
    PyObject* snapshot_obj = nullptr;
    if (!b::parse(kRecordWorkerMemoryMetricsFn, args, nargs, kwnames, language, phase, component_name, component_type,
                  snapshot_obj)) {
      return nullptr;
    }
    // The whole snapshot is converted first: one bad entry records nothing.
    if (!PyDict_Check(snapshot_obj)) return b::detail::type_mismatch(snapshot_obj, "snapshot", "dict"), nullptr;
    std::vector<std::pair<std::string, uint64_t>> snapshot;
    // The cursor of PyDict_Next must start at 0 and is otherwise opaque. The key and value it
    // yields are borrowed, so they are not released, and the dict must not be changed while the
    // loop runs.
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(snapshot_obj, &pos, &key, &value)) {
      std::string kind;
      uint64_t bytes = 0;
      if (!b::load(key, "snapshot", kind) || !b::load(value, "snapshot", bytes)) return nullptr;
      // Pairs keep the dict's own order. An empty dict leaves the vector empty and is not an
      // error; the recording call is still made.
      snapshot.emplace_back(std::move(kind), bytes);
    }
    tel::record_worker_memory_metrics(language, phase, component_name, component_type, snapshot);
    return b::none();
  });
}

const b::Params kCreateSpanFn("create_span", {"name", "component_type", "runtime_context=None", "attributes=None",
                                              "parent_trace_id=None", "parent_span_id=None"});
// Settles the runtime context first, from the argument or else from the context variable, and
// leaves the choice of parent to create_python_span, which receives the context and the explicit
// parent ids together in one request.
PyObject* create_span_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    tel::PythonSpanRequest req;
    // Starts as None so that leaving the argument out and passing None take the same path. The
    // reference is borrowed.
    PyObject* runtime_context = Py_None;
    std::optional<b::StrMap> attributes;
    if (!b::parse(kCreateSpanFn, args, nargs, kwnames, req.name, req.component_type, runtime_context, attributes,
                  req.parent_trace_id, req.parent_span_id)) {
      return nullptr;
    }
    if (runtime_context != Py_None) {
      // An explicit argument must be a real PyRuntimeContext. An object that merely has the same
      // attributes is refused here, although it is accepted when it comes from the context
      // variable.
      const worker::RuntimeContext* ctx = py_runtime_context_of(runtime_context);
      if (ctx == nullptr)
        return b::detail::type_mismatch(runtime_context, "runtime_context", "PyRuntimeContext"), nullptr;
      req.runtime_context = info_of(*ctx);
    }
    if (attributes) req.attributes.insert(attributes->begin(), attributes->end());
    if (!req.runtime_context) {
      // Read before the explicit ids are looked at; a failure only warns.
      auto found = get_runtime_context_from_contextvar();
      if (found) {
        // found has two layers: the expected says whether the lookup worked, the optional inside
        // says whether there was a context. The inner optional is moved as it is, possibly empty,
        // into a field of its own, so create_python_span can tell this source from an explicit
        // argument.
        req.from_contextvar = std::move(*found);
      } else {
        // The exception was already taken off the indicator by the lookup, so the span can be
        // created with no Python error pending. The line is built completely and written in one
        // call to the C stream, not to sys.stderr, so a replaced sys.stderr does not receive it.
        std::string text = fmt::format("Warning: Failed to get runtime_context from contextvar: {}\n",
                                       b::describe_exception(found.error().get()));
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
      }
    }
    tel::PythonSpan span = tel::create_python_span(std::move(req));
    // The initialisers follow the field order of PySpanValue; the ids come first and a swap among
    // them could compile unnoticed. The slot takes ownership of the span, so if no instance can be
    // made, the span is released along with the value.
    return b::make_instance(kSpanClass, PySpanValue{std::move(span.trace_id), std::move(span.span_id),
                                                    std::move(span.parent_span_id),
                                                    std::make_unique<tel::SpanSlot>(std::move(span.span))});
  });
}

const b::Params kCreateToolSpanFn("create_tool_span", {"tool_name", "tool_call_id", "tool_description", "arguments"});
// Looks up no runtime context and takes no parent ids, unlike create_span_fn, so it has no warning
// path either. The optional texts are moved on to the core, while the tool name is passed as it
// is.
PyObject* create_tool_span_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string tool_name;
    std::optional<std::string> call_id, description, arguments;
    if (!b::parse(kCreateToolSpanFn, args, nargs, kwnames, tool_name, call_id, description, arguments)) return nullptr;
    auto span = tel::create_tool_execution_span(tool_name, std::move(call_id), std::move(description),
                                               std::move(arguments));
    return b::make_instance(kToolSpanClass, std::make_unique<tel::SpanSlot>(std::move(span)));
  });
}

// Registration walks this table from top to bottom, so its order is that of steps 22 to 27 and
// thereby that of the names in __all__. A new function belongs at its place in that sequence.
const b::MethodDef kFunctions[] = {
    b::fast_function(kInitTelemetryFn, init_telemetry_fn,
                     "Initialize SDK telemetry early from Python.\n"
                     "\n"
                     "Sets up the OpenTelemetry pipeline once per process, so that start-up logs\n"
                     "already flow through it; later calls return the outcome of the first."),
    b::noargs_function("shutdown_telemetry", shutdown_telemetry_fn, "Flush and shut down SDK telemetry from Python."),
    b::fast_function(kLogFromPythonFn, log_from_python_fn,
                     "Forward a Python log record into the structured logging facility for OpenTelemetry export.\n"
                     "\n"
                     "Records of streaming runs are also sent to the journal for real-time SSE delivery."),
    b::fast_function(kRecordWorkerMemoryMetricsFn, record_worker_memory_metrics_fn,
                     "Record opt-in worker memory snapshots as OTEL gauge samples."),
    b::fast_function(kCreateSpanFn, create_span_fn,
                     "Create a generic span for any component type (task, workflow, agent, etc.)\n"
                     "\n"
                     "This is the main span creation function for Python instrumentation. With a\n"
                     "runtime context the span becomes a child of that execution's span; without one\n"
                     "the runtime context of the Python context variable is used.\n"
                     "\n"
                     "That variable is read through the SDK's Python layer (kavro.context). Without\n"
                     "that layer, every call without a runtime context, parent ids or not, writes\n"
                     "\"Warning: Failed to get runtime_context from contextvar: ModuleNotFoundError: ...\"\n"
                     "to standard error and makes the span without one. Pass runtime_context (or run\n"
                     "with the SDK installed) to avoid it."),
    b::fast_function(kCreateToolSpanFn, create_tool_span_fn,
                     "Create a span for tool execution following OpenTelemetry Gen AI semantic conventions"),
};

}  // namespace

// Lets other parts of the extension wrap a context for Python. The pointer must not be null, since
// the property getters dereference it without a check. The wrapper shares ownership and copies no
// context data.
PyObject* make_py_runtime_context(std::shared_ptr<const worker::RuntimeContext> context) {
  return b::guard([&]() -> PyObject* {
    return b::make_instance(kRuntimeContextClass, SharedContext(std::move(context)));
  });
}

// Returns a borrowed pointer that is good only while object keeps its context alive; the caller
// must hold a reference meanwhile. A null result means "not a PyRuntimeContext" and leaves no
// Python error set, so a caller that wants one must raise it.
const worker::RuntimeContext* py_runtime_context_of(PyObject* object) {
  PyTypeObject* type = b::type_of(kRuntimeContextClass);
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (Py_TYPE(object) != type) return nullptr;  // the class cannot be subclassed
  return b::unbox<SharedContext>(object).get();
}

// Has three outcomes: a context; an empty optional when there is nothing to use, because the
// current context or its _runtime_context is None or the attribute cannot be read; and the Python
// exception itself when the module, the getter or a look-alike's field fails. The indicator is
// clear in each case.
std::expected<std::optional<tel::RuntimeContextInfo>, b::Ref> get_runtime_context_from_contextvar() {
  using Out = std::expected<std::optional<tel::RuntimeContextInfo>, b::Ref>;
  // Call this only straight after a failed Python call, while its exception is still pending: it
  // moves that exception from the indicator into the result.
  auto failure = [] { return Out(std::unexpect, fetch_exception()); };
  static b::SdkModule context("kavro.context");
  b::Ref getter = context.attr("get_current_context");
  if (!getter) return failure();
  b::Ref current = b::Ref::steal(PyObject_CallNoArgs(getter.get()));
  if (!current) return failure();
  if (current.get() == Py_None) return std::nullopt;
  // A current context without this attribute counts as having no runtime context, not as a
  // failure, so the caller prints no warning for it.
  b::Ref value = b::Ref::steal(PyObject_GetAttrString(current.get(), "_runtime_context"));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (value.get() == Py_None) return std::nullopt;
  // The info is built before value goes out of scope, which matters because ctx points into the
  // object that value keeps alive.
  if (const worker::RuntimeContext* ctx = py_runtime_context_of(value.get())) return info_of(*ctx);
  // A look-alike of the Python layer's own gives names, never a parent.
  tel::RuntimeContextInfo info;
  // Both fields must load, or neither is used. An object with service_name "svc" but no run_id
  // gives the AttributeError back, and the "svc" already read is dropped with info. The trace
  // context is left at its default.
  for (auto [attr, out] : {std::pair{"service_name", &info.service_name}, std::pair{"run_id", &info.run_id}}) {
    b::Ref text = b::Ref::steal(PyObject_GetAttrString(value.get(), attr));
    if (!text || !b::load(text.get(), attr, *out)) return failure();
  }
  return info;
}

// The first queue wins: a later call returns false, leaves the stored queue in place and drops the
// one passed in. Check and store happen under one lock, so of two threads racing here exactly one
// gets true.
bool set_global_journal_queue(journal::JournalEventQueue queue) {
  std::lock_guard lock(g_journal_mu);
  auto& cell = journal_cell();
  if (cell) return false;
  cell.emplace(std::move(queue));
  return true;
}

std::optional<journal::JournalEventQueue> global_journal_queue() {
  std::lock_guard lock(g_journal_mu);
  // The copy is made while the lock is still held, since the return value is built before lock is
  // destroyed. Before a queue has been set, the result is empty.
  return journal_cell();
}

// Module body steps 19-21 and 22-27 (see module.cc).
bool register_observability_classes(PyObject* m) {
  namespace b = kavro::binding;
  // The order gives steps 19 to 21, and && stops at the first class that fails.
  return b::add_class(m, kavro::python::kSpanClass) && b::add_class(m, kavro::python::kToolSpanClass) &&
         b::add_class(m, kavro::python::kRuntimeContextClass);
}

bool register_observability_functions(PyObject* m) {
  for (const auto& def : kavro::python::kFunctions) {
    // Functions added before a failure stay in the module object, but that object is then dropped
    // by init_module, so Python does not see a half-filled module.
    if (!kavro::binding::add_function(m, def)) return false;
  }
  return true;
}

}  // namespace kavro::python
