// The durable runtime context for Python: Context and its four controls,
// DeterministicUtils, and the local tool registry (ToolRegistry,
// ToolDefinition and the three functions over the process-wide registry).
//
// The controls block the calling thread until the platform answers, with the
// interpreter lock released: other threads, their handlers and event loops
// run meanwhile. Arguments are copied out of Python before the wait and the
// outcome becomes Python after it (b::without_gil).
// Every wait ends, with an error when the client's stream ends (see
// adk/runtime_client.h). Every failure is RuntimeError with the error's text.
//
// Two process-wide cells, created on first use and never released: the
// runtime service client (the first successful Context.with_runtime connects
// it; a client whose stream has ended is replaced by the next with_runtime or
// control that needs it) and the tool registry of register_tool /
// get_registered_tools / clear_tools.
#include <memory>
#include <optional>
#include <string>

#include "adk/context/context.h"
#include "adk/runtime_client.h"
#include "adk/tool.h"
#include "binding/args.h"
#include "binding/blocking.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/members.h"
#include "binding/ref.h"
#include "binding/registry.h"
#include "log/log.h"
#include "registration.h"

namespace kavro::python {

namespace b = kavro::binding;
namespace ctx = kavro::adk::context;
namespace tool = kavro::adk::tool;

namespace {

constexpr const char* kModule = "kavro._core";
constexpr std::string_view kTarget = "kavro_sdk_python::adk";

// An empty value to box, so that DeterministicUtils can use the same make_instance and dealloc
// helpers as the classes that carry state.
struct NoState {};

// Declared ahead because the definitions and the functions refer to each other: kContext lists
// context_with_runtime among its methods, and that function creates instances of kContext.
extern const b::ClassDef kContext;
extern const b::ClassDef kTaskControls;
extern const b::ClassDef kTimerControls;
extern const b::ClassDef kSignalControls;
extern const b::ClassDef kRuntimeControls;
extern const b::ClassDef kDeterministicUtils;
extern const b::ClassDef kToolRegistry;
extern const b::ClassDef kToolDefinition;

// Every error of these classes is RuntimeError with the error's display text.
PyObject* map_sdk_error(const SdkError& error) { return b::raise(PyExc_RuntimeError, error); }

// Turns a Status into a method's result: None on success, otherwise nullptr with the exception
// set.
PyObject* none_or_raise(const Status& status) {
  if (!status) return map_sdk_error(status.error());
  return b::none();
}

// Runs a control without the GIL. `call` holds copies of the control and its
// arguments, never a Python object. On the main thread the wait lets Python's
// signal handlers run, as time.sleep does.
template <class Call>
PyObject* wait_for_control(Call call) {
  std::optional<ctx::ScopedInterruptCheck> interruptible;
  // CPython runs signal handlers on the main thread only, so other threads wait without the check.
  // The object lives until this function returns and so covers the whole wait.
  if (b::on_main_thread()) interruptible.emplace(&b::python_signal_raised);
  auto status = b::without_gil(std::move(call));
  // Two layers of failure: an empty outer result means the thread could not wait and a Python
  // error is already set, while the Status inside is the control's own outcome.
  if (!status) return nullptr;
  // Must come before the status is looked at. Returning None with an exception pending makes
  // CPython raise SystemError, and a failed status would replace the handler's exception, such as
  // KeyboardInterrupt, with RuntimeError.
  if (PyErr_Occurred()) return nullptr;  // a signal handler raised during the wait
  return none_or_raise(*status);
}

// --- the process-wide runtime service client ------------------------------------------------

const std::shared_ptr<adk::SharedRuntimeClient>& shared_client() {
  // Held through a plain pointer, so no destructor runs at process exit. Callers get a reference
  // to the shared_ptr itself, which context_with_runtime copies into the state of each context.
  static const auto* shared =
      new std::shared_ptr<adk::SharedRuntimeClient>(std::make_shared<adk::SharedRuntimeClient>());  // never released
  return *shared;
}

// The client every context shares: the stored one while its stream is open;
// otherwise a new connection (blocking this thread, without the GIL), which
// replaces a client whose stream has ended. nullptr when connecting failed;
// nullopt with a Python error set when the thread could not wait.
std::optional<std::shared_ptr<adk::RuntimeServiceClient>> runtime_client() {
  adk::SharedRuntimeClient& shared = *shared_client();
  // The usual path once connected: no wait, and the GIL is not released.
  if (auto client = shared.current()) return client;
  // Capturing `shared` by reference holds for the whole wait because the cell behind it is never
  // destroyed.
  auto waited = b::without_gil([&shared] { return ctx::block_on_runtime(shared.open()); });
  if (!waited) return std::nullopt;
  auto& connected = *waited;
  if (!connected) {
    log::warn(kTarget, "Runtime service client unavailable: {}", connected.error().to_string());
    // This makes an optional that holds a null pointer, not an empty optional.
    // context_with_runtime tells them apart with !client (a Python error is set) and !*client
    // (continue without runtime).
    return nullptr;
  }
  return std::move(*connected);
}

// --- the process-wide tool registry ----------------------------------------------------------

const tool::ToolRegistry& process_registry() {
  // Created on first use and never deleted, like the client cell, so there is no destruction order
  // to consider at exit.
  static const auto* registry = new tool::ToolRegistry();
  return *registry;
}

// --- Context -------------------------------------------------------------------------------

const b::Params kContextNew("Context", {});
// Context() boxes a default ContextHandle, the same value with_runtime falls back to when it
// cannot connect.
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    if (!b::parse_tuple(kContextNew, args, kwargs)) return nullptr;
    return b::make_instance(type, ctx::ContextHandle{});
  });
}

const b::Params kContextWithRuntime("with_runtime",
                                    {"tenant_id", "session_id", "run_id", "step_id", "attempt", "invocation_id=None"});
// Registered as a static method, so the first parameter carries no instance and is ignored.
PyObject* context_with_runtime(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    ctx::ContextRuntimeState state;
    // The values go straight into the state, so these outputs must stay in the order of the names
    // in kContextWithRuntime.
    if (!b::parse(kContextWithRuntime, args, nargs, kwnames, state.tenant_id, state.session_id, state.run_id,
                  state.step_id, state.attempt, state.invocation_id)) {
      return nullptr;
    }
    // Called for its effect and its outcome: it makes sure a connection exists now, while the
    // client pointer itself is not stored in the context.
    auto client = runtime_client();
    if (!client) return nullptr;
    // A failed connection does not raise here. The parsed ids are dropped and the caller gets a
    // context equal to Context().
    if (!*client) return b::make_instance(kContext, ctx::ContextHandle{});
    // The controls ask the shared client each time: one whose stream has
    // ended by then is replaced instead of failing them.
    state.shared = shared_client();
    return b::make_instance(kContext, ctx::ContextHandle::new_runtime(std::move(state)));
  });
}

// One body for runtime(), signals(), tasks() and timers(): Member picks the field of the handle
// and Def the Python class that wraps it. The two must agree, because Def's size and dealloc are
// fixed for one boxed type. Each call makes a new Python object.
template <auto Member, const b::ClassDef& Def>
PyObject* context_control(PyObject* self, PyObject*) {
  return b::guard([&] { return b::make_instance(Def, b::unbox<ctx::ContextHandle>(self).*Member); });
}

// Needs nothing from the context, so utils() works the same with or without a runtime.
PyObject* context_utils(PyObject*, PyObject*) {
  return b::guard([&] { return b::make_instance(kDeterministicUtils, NoState{}); });
}

constexpr const char kWithRuntimeDoc[] =
    "A Context for one platform invocation, carrying its ids. The first call\n"
    "connects the process's runtime service client (blocking this thread; later\n"
    "contexts share it). When the coordinator cannot be reached it logs a warning\n"
    "and returns a context without runtime, whose controls raise RuntimeError.\n"
    "Raises OverflowError for an attempt outside the 32-bit range.";

// The entries are positional and must follow ClassDef's field order. The size and the dealloc have
// to name the type context_new boxes, ContextHandle. kContextNew.signature() is read when this
// object is initialised, and initialisation follows definition order within the file, so
// kContextNew must stay above.
const b::ClassDef kContext{
    kModule,
    "Context",
    kContextNew.signature(),
    nullptr,
    sizeof(b::Boxed<ctx::ContextHandle>),
    context_new,
    b::dealloc_boxed<ctx::ContextHandle>,
    {
        b::static_method(b::fast_function(kContextWithRuntime, context_with_runtime, kWithRuntimeDoc)),
        b::noargs_method("runtime", context_control<&ctx::ContextHandle::runtime, kRuntimeControls>),
        b::noargs_method("signals", context_control<&ctx::ContextHandle::signals, kSignalControls>),
        b::noargs_method("tasks", context_control<&ctx::ContextHandle::tasks, kTaskControls>),
        b::noargs_method("timers", context_control<&ctx::ContextHandle::timers, kTimerControls>),
        b::noargs_method("utils", context_utils),
    },
    {},
    {},
};

// --- the controls ----------------------------------------------------------------------------

const b::Params kTasksSpawn("spawn", {"target"});
PyObject* tasks_spawn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string target;
    if (!b::parse(kTasksSpawn, args, nargs, kwnames, target)) return nullptr;
    // `target` may be captured by reference because this frame stays blocked until the call has
    // ended. The control is copied while the GIL is still held, since the original sits inside a
    // Python object.
    return wait_for_control(
        [control = b::unbox<ctx::tasks::TaskControls>(self), &target] { return control.spawn(target); });
  });
}

const b::Params kTimersSleep("sleep", {"seconds"});
PyObject* timers_sleep(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    double seconds = 0;
    if (!b::parse(kTimersSleep, args, nargs, kwnames, seconds)) return nullptr;
    // Converted before the wait, so a duration that is refused raises at once and the timer
    // control is never called.
    auto duration = ctx::timers::duration_from_seconds(seconds);
    if (!duration) return b::raise(PyExc_RuntimeError, duration.error());
    return wait_for_control(
        [control = b::unbox<ctx::timers::TimerControls>(self), &duration] { return control.sleep(*duration); });
  });
}

const b::Params kSignalsWait("wait", {"name", "correlation=None"});
PyObject* signals_wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string name;
    std::optional<std::string> correlation;
    if (!b::parse(kSignalsWait, args, nargs, kwnames, name, correlation)) return nullptr;
    // The view points into `correlation`, which therefore has to live until the wait ends. An
    // omitted correlation stays nullopt, whereas an empty string is passed on as a present but
    // empty value.
    std::optional<std::string_view> corr;
    if (correlation) corr = *correlation;
    // `corr` is captured by value, but that copies only a pointer and a length; the text stays in
    // this frame.
    return wait_for_control(
        [control = b::unbox<ctx::signals::SignalControls>(self), &name, corr] { return control.wait(name, corr); });
  });
}

const b::Params kRuntimeCheckpoint("checkpoint", {"note=None"});
PyObject* runtime_checkpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::optional<std::string> note;
    if (!b::parse(kRuntimeCheckpoint, args, nargs, kwnames, note)) return nullptr;
    // Same pattern as in signals_wait: a view over the local string, with nullopt for no note.
    std::optional<std::string_view> n;
    if (note) n = *note;
    return wait_for_control(
        [control = b::unbox<ctx::runtime::RuntimeControls>(self), n] { return control.checkpoint(n); });
  });
}

const b::Params kRuntimeFail("fail", {"reason"});
PyObject* runtime_fail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // On success this returns None like the other controls. It raises nothing to stop the Python
  // code, which carries on after the run has been marked as failed.
  return b::guard([&]() -> PyObject* {
    std::string reason;
    if (!b::parse(kRuntimeFail, args, nargs, kwnames, reason)) return nullptr;
    return wait_for_control(
        [control = b::unbox<ctx::runtime::RuntimeControls>(self), &reason] { return control.fail(reason); });
  });
}

// Reads no instance state and does not go through wait_for_control, so the GIL stays held and no
// runtime is needed.
PyObject* utils_now(PyObject*, PyObject*) {
  return b::guard([&]() -> PyObject* {
    auto now = ctx::DeterministicUtils::now();
    if (!now) return map_sdk_error(now.error());
    return b::to_python(*now);
  });
}

PyObject* utils_rand(PyObject*, PyObject*) {
  return b::guard([&]() -> PyObject* {
    auto value = ctx::DeterministicUtils::rand();
    if (!value) return map_sdk_error(value.error());
    return b::to_python(*value);
  });
}

// The controls block the calling thread until the platform answers, with the
// interpreter lock released; each says so.
constexpr const char kSpawnDoc[] =
    "Start the durable task `target` for this run. Blocks until the platform\n"
    "accepts it; returns None. Raises RuntimeError for an empty target, in a context\n"
    "without runtime, or when the platform refuses or cannot be reached.";
constexpr const char kSleepDoc[] =
    "Sleep durably for `seconds` (a float): the platform's timer wakes the run,\n"
    "even after a restart. Blocks until it fires; returns None (at once for 0).\n"
    "Raises RuntimeError for a negative duration, in a context without runtime, or\n"
    "when the platform cannot be reached.";
constexpr const char kWaitDoc[] =
    "Wait durably for the signal `name` (with `correlation`, when given). Blocks\n"
    "until it arrives; returns None. Raises RuntimeError in a context without runtime\n"
    "or when the platform cannot be reached.";
constexpr const char kCheckpointDoc[] =
    "Record a checkpoint of this run with an optional `note`. Blocks until the\n"
    "platform confirms it; returns None. Raises RuntimeError in a context without\n"
    "runtime or when the platform cannot be reached.";
constexpr const char kFailDoc[] =
    "Mark this run as failed with `reason`. Blocks until the platform confirms it;\n"
    "returns None. Raises RuntimeError in a context without runtime or when the\n"
    "platform cannot be reached.";
constexpr const char kNowDoc[] =
    "The current Unix time in milliseconds (an int). Raises RuntimeError for a\n"
    "clock set before 1970.";
constexpr const char kRandDoc[] =
    "Not available yet: always raises RuntimeError \"Internal error: rand() not\n"
    "wired to deterministic runtime\". Use a random source of your own meanwhile.";

// Builds the definition of a class that Python code gets from a Context method. The null entries
// are the constructor signature, the class docstring and the constructor; instances are made in
// C++ by context_control and context_utils. T must be the type those functions box for the class.
template <class T>
b::ClassDef control_class(const char* name, std::vector<b::MethodDef> methods) {
  return b::ClassDef{kModule, name, nullptr, nullptr, sizeof(b::Boxed<T>), nullptr, b::dealloc_boxed<T>,
                     std::move(methods), {}, {}};
}

// Each Params object has to stay above the class definition that uses it, because objects in this
// file are initialised in the order they are defined.
const b::ClassDef kTaskControls =
    control_class<ctx::tasks::TaskControls>("TaskControls", {b::fast_method(kTasksSpawn, tasks_spawn, kSpawnDoc)});
const b::ClassDef kTimerControls =
    control_class<ctx::timers::TimerControls>("TimerControls", {b::fast_method(kTimersSleep, timers_sleep, kSleepDoc)});
const b::ClassDef kSignalControls =
    control_class<ctx::signals::SignalControls>("SignalControls", {b::fast_method(kSignalsWait, signals_wait, kWaitDoc)});
const b::ClassDef kRuntimeControls = control_class<ctx::runtime::RuntimeControls>(
    "RuntimeControls",
    {b::fast_method(kRuntimeCheckpoint, runtime_checkpoint, kCheckpointDoc),
     b::fast_method(kRuntimeFail, runtime_fail, kFailDoc)});
const b::ClassDef kDeterministicUtils = control_class<NoState>(
    "DeterministicUtils",
    {b::noargs_method("now", utils_now, kNowDoc), b::noargs_method("rand", utils_rand, kRandDoc)});

// --- the tool registry ------------------------------------------------------------------------

bool load_definition(const b::Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     tool::ToolDefinition& out) {
  // Shared by ToolRegistry.register and register_tool, whose Params differ only in the function
  // name. The outputs follow the order of the four names. None of these has a default, so a caller
  // passes None explicitly for a missing description or schema.
  return b::parse(params, args, nargs, kwnames, out.name, out.description, out.input_schema, out.output_schema);
}

// Used as the docstring of both ToolRegistry.register and register_tool, so the wording has to fit
// either one.
constexpr const char kRegisterDoc[] =
    "Register a tool. The first registration of a name wins; later ones change\n"
    "nothing. description, input_schema and output_schema (JSON schema text, kept\n"
    "as given) may be None.";

// Takes the definition by value so that it can be moved into the registry. The handle that comes
// back is dropped: Python sees None, and gets no sign of whether the name was already registered.
PyObject* register_into(const tool::ToolRegistry& registry, tool::ToolDefinition definition) {
  auto handle = registry.register_tool(std::move(definition));
  if (!handle) return map_sdk_error(handle.error());
  return b::none();
}

PyObject* list_of(const tool::ToolRegistry& registry) {
  auto tools = registry.list();
  if (!tools) return map_sdk_error(tools.error());
  // Each definition is moved out of `tools`, a local result that is not used afterwards, into a
  // Python object of its own.
  return b::list_of(*tools,
                    [](tool::ToolDefinition& def) { return b::make_instance(kToolDefinition, std::move(def)); });
}

const b::Params kRegistryNew("ToolRegistry", {});
PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    if (!b::parse_tuple(kRegistryNew, args, kwargs)) return nullptr;
    // Every ToolRegistry() starts from a fresh registry, not from the one process_registry()
    // returns.
    return b::make_instance(type, tool::ToolRegistry());
  });
}

const b::Params kRegistryRegister("register", {"name", "description", "input_schema", "output_schema"});
PyObject* registry_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    tool::ToolDefinition def;
    // Parsing fills a local definition first, so a bad argument returns before the registry is
    // touched.
    if (!load_definition(kRegistryRegister, args, nargs, kwnames, def)) return nullptr;
    return register_into(b::unbox<tool::ToolRegistry>(self), std::move(def));
  });
}

PyObject* registry_list(PyObject* self, PyObject*) {
  // Runs with the GIL held, unlike the controls; the same goes for register and clear.
  return b::guard([&] { return list_of(b::unbox<tool::ToolRegistry>(self)); });
}

PyObject* registry_clear(PyObject* self, PyObject*) {
  return b::guard([&] { return none_or_raise(b::unbox<tool::ToolRegistry>(self).clear()); });
}

constexpr const char kRegistryDoc[] =
    "A registry of tool definitions of its own, independent of the process-wide one\n"
    "that register_tool() fills. Its methods raise RuntimeError only when the\n"
    "registry's lock is poisoned.";
constexpr const char kRegistryListDoc[] = "The registered tools: a list of ToolDefinition, in no set order.";
constexpr const char kRegistryClearDoc[] = "Remove every registered tool. Returns None.";

const b::ClassDef kToolRegistry{
    kModule,
    "ToolRegistry",
    kRegistryNew.signature(),
    kRegistryDoc,
    sizeof(b::Boxed<tool::ToolRegistry>),
    registry_new,
    b::dealloc_boxed<tool::ToolRegistry>,
    {
        b::fast_method(kRegistryRegister, registry_register, kRegisterDoc),
        b::noargs_method("list", registry_list, kRegistryListDoc),
        b::noargs_method("clear", registry_clear, kRegistryClearDoc),
    },
    {},
    {},
};

// Has no constructor entry; list_of is what makes the instances. member<> leaves the setter null,
// so the four properties are read-only, and each read converts the field to a new Python value.
const b::ClassDef kToolDefinition{
    kModule,
    "ToolDefinition",
    nullptr,
    nullptr,
    sizeof(b::Boxed<tool::ToolDefinition>),
    nullptr,
    b::dealloc_boxed<tool::ToolDefinition>,
    {},
    {
        b::member<&tool::ToolDefinition::name>("name"),
        b::member<&tool::ToolDefinition::description>("description"),
        b::member<&tool::ToolDefinition::input_schema>("input_schema"),
        b::member<&tool::ToolDefinition::output_schema>("output_schema"),
    },
    {},
};

// --- module functions over the process-wide registry ------------------------------------------

const b::Params kFnRegisterTool("register_tool", {"name", "description", "input_schema", "output_schema"});
// The first parameter is the module that add_function bound to the function object; it is not
// needed here.
PyObject* fn_register_tool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    tool::ToolDefinition def;
    if (!load_definition(kFnRegisterTool, args, nargs, kwnames, def)) return nullptr;
    return register_into(process_registry(), std::move(def));
  });
}

PyObject* fn_get_registered_tools(PyObject*, PyObject*) {
  // Builds a new list on each call, so changing the list in Python does not change the registry.
  return b::guard([&] { return list_of(process_registry()); });
}

PyObject* fn_clear_tools(PyObject*, PyObject*) {
  return b::guard([&] { return none_or_raise(process_registry().clear()); });
}

}  // namespace

// The order here is the order of the names in the module's __all__, from Context to clear_tools.
// The chain stops at the first failure and returns false with that step's Python exception
// pending; names added before it remain on the module.
bool register_adk(PyObject* module) {
  return b::add_class(module, kContext) && b::add_class(module, kToolRegistry) &&
         b::add_class(module, kToolDefinition) && b::add_class(module, kRuntimeControls) &&
         b::add_class(module, kSignalControls) && b::add_class(module, kTaskControls) &&
         b::add_class(module, kTimerControls) && b::add_class(module, kDeterministicUtils) &&
         b::add_function(module, b::fast_function(kFnRegisterTool, fn_register_tool, kRegisterDoc)) &&
         b::add_function(module, b::noargs_function("get_registered_tools", fn_get_registered_tools,
                                                    "The tools of the process-wide registry, as a list of "
                                                    "ToolDefinition.")) &&
         b::add_function(module, b::noargs_function("clear_tools", fn_clear_tools,
                                                    "Remove every tool of the process-wide registry."));
}

}  // namespace kavro::python
