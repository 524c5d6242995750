// The value classes of the worker binding. Every attribute read builds a new
// Python value (nested values are copied too), so changing what a read
// returned never changes the instance. Requests, responses, step checkpoints
// and state values are read-only; component and trigger declarations can be
// assigned attribute by attribute.
#include "types.h"

#include <algorithm>

#include <fmt/format.h>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/members.h"
#include "binding/ref.h"
#include "observability.h"

namespace kavro::binding {

// Python's own bools are matched by identity with Py_True. A NumPy scalar is recognised by the
// module and name of its type, so this code needs neither NumPy's headers nor an import of it.
// Everything else ends in a TypeError: for the int 1 the bool check fails, its type is int from
// builtins, and control falls through to type_mismatch. `out` is written only on success.
bool Loader<python::StrictBool>::load(PyObject* o, const char* name, python::StrictBool& out) {
  if (PyBool_Check(o)) {
    out.value = o == Py_True;
    return true;
  }
  // A NumPy boolean scalar: its type is numpy.bool_ (numpy.bool in NumPy 2).
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  // Either lookup may fail and leave a Python exception set. That only means the object is not a
  // NumPy boolean, so the exception is cleared and the null references are tested below instead.
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  Ref qual = Ref::steal(PyType_GetName(Py_TYPE(o)));
  PyErr_Clear();
  if (module && qual && PyUnicode_Check(module.get()) && PyUnicode_Check(qual.get())) {
    // Both pointers refer to text cached inside the str objects, so `module` and `qual` must stay
    // alive until the comparison is done. The result is null for a string that has no UTF-8 form.
    const char* m = PyUnicode_AsUTF8AndSize(module.get(), nullptr);
    const char* q = PyUnicode_AsUTF8AndSize(qual.get(), nullptr);
    if (m && q && std::string_view(m) == "numpy" && (std::string_view(q) == "bool_" || std::string_view(q) == "bool")) {
      // The truth test can run the object's own code and fail with -1. That exception is left in
      // place for the caller and is not replaced by a type mismatch.
      int t = PyObject_IsTrue(o);
      if (t < 0) return false;
      out.value = t == 1;
      return true;
    }
  }
  // A failed UTF-8 conversion above leaves an exception behind; it is dropped so that the
  // TypeError raised next is the one reported.
  PyErr_Clear();
  return detail::type_mismatch(o, name, "bool");
}

}  // namespace kavro::binding

namespace kavro::python {

namespace b = kavro::binding;
namespace wb = kavro::worker_binding;

namespace {

// worker.cc spells the same module name out for its own two classes, so a rename has to change
// both files.
constexpr const char* kModule = "kavro._core";

using b::get_value;
using b::MemberOf;

// A list of new instances of Def holding copies of the values.
template <const b::ClassDef& Def, class V>
PyObject* instances(const std::vector<V>& values) {
  // `Def` is a reference template parameter, which makes each instantiation a plain function. That
  // is what allows it to be given as a template argument to b::member and b::get_with in the class
  // tables below.
  return b::list_of(values, [](const V& v) { return b::make_instance(Def, v); });
}

// A sequence (not str) whose every item is an instance of `def`; the values are copied.
template <class V>
bool load_instances(PyObject* o, const char* name, const b::ClassDef& def, std::vector<V>& out) {
  // A str passes PySequence_Check, so it is refused by name first. Without this an empty str would
  // be accepted as an empty list, because it has no item that could fail the type check in the
  // loop.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return b::detail::type_mismatch(o, name, "Sequence");
  PyTypeObject* type = b::type_of(def);
  if (type == nullptr) return false;
  // The length is read once and may come from Python code that raises. If the sequence shrinks
  // while its items are read, PySequence_GetItem fails and so does the load; items added meanwhile
  // are not read.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return b::detail::wrap_argument_error(name);
  // Reserve by the reported length only up to a small bound: a sequence may
  // report any length (range(2**62)) and its first item may already be wrong.
  std::vector<V> values;
  // A reported length of 5 reserves 5 places; 1000 reserves 64 and push_back grows the vector from
  // there.
  values.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 64)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, possibly to an object made just for this call.
    // The value is therefore copied out before `item` goes out of scope.
    b::Ref item = b::Ref::steal(PySequence_GetItem(o, i));
    if (!item) return b::detail::wrap_argument_error(name);
    // The types are compared exactly, so an instance of a subclass is refused. This check is also
    // what makes the unbox<V> below valid: `V` and `def` are independent parameters, and each
    // caller must pair them correctly, such as kPyTriggerSpec with wb::TriggerSpec.
    if (Py_TYPE(item.get()) != type) return b::detail::type_mismatch(item.get(), name, def.name);
    values.push_back(b::unbox<V>(item.get()));
  }
  // `out` is replaced only after every item has passed, so a failure at the last item leaves the
  // caller's vector as it was.
  out = std::move(values);
  return true;
}

// The value inside an instance of `def`, or a TypeError naming `name`.
template <class V>
const V* instance_value(PyObject* o, const char* name, const b::ClassDef& def) {
  PyTypeObject* type = b::type_of(def);
  if (type == nullptr) return nullptr;
  if (Py_TYPE(o) != type) {
    b::detail::type_mismatch(o, name, def.name);
    return nullptr;
  }
  // The pointer leads into `o` and owns nothing. It is valid only while that object lives, so a
  // caller that keeps the value has to copy it, as response_new does.
  return &b::unbox<V>(o);
}

// --- PyStepCheckpoint ---------------------------------------------------------------------

const b::Params kStepCheckpointNew("PyStepCheckpoint", {"name", "key", "status", "attempt", "updated_at", "result"});
// parse_tuple receives the fields in the order in which kStepCheckpointNew lists the names. The
// two orders must be changed together: swapping two fields of the same type would still compile
// and would store each value under the other name.
PyObject* step_checkpoint_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    wb::StepCheckpoint v;
    std::optional<ByteArg> result;
    if (!b::parse_tuple(kStepCheckpointNew, args, kwargs, v.name, v.key, v.status, v.attempt, v.updated_at, result)) {
      return nullptr;
    }
    // ByteArg is only the conversion type, and its bytes are moved into the field. When no result
    // was loaded, the field keeps the value StepCheckpoint starts with.
    if (result) v.result = std::move(result->data);
    return b::make_instance(type, std::move(v));
  });
}

// --- PyStateTransition --------------------------------------------------------------------

const b::Params kStateTransitionNew("PyStateTransition", {"operation", "key", "old_value", "new_value", "timestamp"});
// The old and the new value are loaded and stored independently, so a transition may carry either
// one, both or neither.
PyObject* state_transition_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    wb::StateTransition v;
    std::optional<ByteArg> old_value, new_value;
    if (!b::parse_tuple(kStateTransitionNew, args, kwargs, v.operation, v.key, old_value, new_value, v.timestamp))
      return nullptr;
    if (old_value) v.old_value = std::move(old_value->data);
    if (new_value) v.new_value = std::move(new_value->data);
    return b::make_instance(type, std::move(v));
  });
}

// --- PyStateUpdate ------------------------------------------------------------------------

const b::Params kStateUpdateNew("PyStateUpdate", {"new_state", "transitions", "output_data"});
PyObject* state_update_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    ByteArg new_state;
    // The transitions arrive as a raw object because converting them needs the class definition of
    // their items, which parse_tuple is not given. Starting from None means that an argument left
    // unset is treated like an explicit None: the list stays empty.
    PyObject* transitions = Py_None;
    std::optional<ByteArg> output;
    if (!b::parse_tuple(kStateUpdateNew, args, kwargs, new_state, transitions, output)) return nullptr;
    wb::StateUpdate v;
    v.new_state = std::move(new_state.data);
    // The text "transitions" is the parameter name shown in the error, so it has to follow any
    // rename in kStateUpdateNew.
    if (transitions != Py_None && !load_instances(transitions, "transitions", kPyStateTransition, v.transitions)) {
      return nullptr;
    }
    if (output) v.output_data = std::move(output->data);
    return b::make_instance(type, std::move(v));
  });
}

// --- PyExecuteComponentRequest ------------------------------------------------------------

const b::Params kRequestNew("PyExecuteComponentRequest",
                            {"invocation_id", "service_name", "component_name", "input_data", "component_type",
                             "object_id", "method_name", "state_snapshot", "journal_position", "metadata",
                             "step_checkpoints", "flow_instance_id", "flow_step"});
// Arguments that map directly onto a field are parsed straight into `v`. Those that need a
// conversion, or a default when absent, go through locals first and are moved in once parsing and
// the checkpoint list have succeeded. The argument order must match kRequestNew.
PyObject* request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    wb::ExecuteRequest v;
    ByteArg input;
    std::optional<std::string> component_type;
    std::optional<ByteArg> snapshot;
    std::optional<int64_t> journal_position;
    std::optional<b::StrMap> metadata;
    PyObject* checkpoints = Py_None;
    if (!b::parse_tuple(kRequestNew, args, kwargs, v.invocation_id, v.service_name, v.component_name, input,
                        component_type, v.object_id, v.method_name, snapshot, journal_position, metadata, checkpoints,
                        v.flow_instance_id, v.flow_step)) {
      return nullptr;
    }
    // None gives an empty checkpoint list, whereas a sequence has to consist of PyStepCheckpoint
    // instances. One wrong item fails the whole constructor, and the partly filled `v` is
    // discarded.
    if (checkpoints != Py_None &&
        !load_instances(checkpoints, "step_checkpoints", kPyStepCheckpoint, v.step_checkpoints)) {
      return nullptr;
    }
    v.input_data = std::move(input.data);
    if (component_type) v.component_type = std::move(*component_type);
    if (snapshot) v.state_snapshot = std::move(snapshot->data);
    // An absent journal position becomes 0, so a reader of the attribute cannot tell it from a 0
    // that was passed.
    v.journal_position = journal_position.value_or(0);
    if (metadata) v.metadata = std::move(*metadata);
    return b::make_instance(type, std::move(v));
  });
}

// A request without a runtime context reads as None. Otherwise the wrapper is built from the
// shared pointer itself, not from a copy of the context.
PyObject* runtime_context_of(const std::shared_ptr<const worker::RuntimeContext>& ctx) {
  return ctx ? make_py_runtime_context(ctx) : b::none();
}

// --- PyExecuteComponentResponse -----------------------------------------------------------

const b::Params kResponseNew("PyExecuteComponentResponse",
                             {"invocation_id", "success", "output_data", "state_update", "error_message", "metadata",
                              "event_type", "content_index", "sequence", "attempt"});
// Follows the pattern of request_new, with the order of arguments fixed by kResponseNew. The state
// update is a single instance, not a sequence, so it goes through instance_value.
PyObject* response_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    wb::ExecuteResponse v;
    ByteArg output;
    PyObject* state_update = Py_None;
    std::optional<b::StrMap> metadata;
    std::optional<std::string> event_type;
    std::optional<int32_t> content_index, attempt;
    std::optional<int64_t> sequence;
    if (!b::parse_tuple(kResponseNew, args, kwargs, v.invocation_id, v.success, output, state_update, v.error_message,
                        metadata, event_type, content_index, sequence, attempt)) {
      return nullptr;
    }
    if (state_update != Py_None) {
      const auto* su = instance_value<wb::StateUpdate>(state_update, "state_update", kPyStateUpdate);
      if (su == nullptr) return nullptr;
      // This is a copy, not a move: `su` points into the caller's PyStateUpdate, which Python code
      // may go on using or pass to another response.
      v.state_update = *su;
    }
    v.output_data = std::move(output.data);
    if (metadata) v.metadata = std::move(*metadata);
    if (event_type) v.event_type = std::move(*event_type);
    // The three numbers fall back to 0 when absent. A response built without a sequence and one
    // built with sequence 0 therefore read the same.
    v.content_index = content_index.value_or(0);
    v.sequence = sequence.value_or(0);
    v.attempt = attempt.value_or(0);
    return b::make_instance(type, std::move(v));
  });
}

// The object returned for a present update is a real PyStateUpdate, so it passes the exact type
// check in response_new and can be handed to another response.
PyObject* state_update_of(const std::optional<wb::StateUpdate>& su) {
  return su ? b::make_instance(kPyStateUpdate, *su) : b::none();
}

// --- PyTriggerSpec and PyComponentInfo: assignable attributes -------------------------------

template <auto M, const char* Name>
int set_text(PyObject* self, PyObject* value, void*) {
  using C = typename MemberOf<decltype(M)>::Class;
  using V = typename MemberOf<decltype(M)>::Value;
  // One setter serves every convertible field, not only text: the class and the value type are
  // both derived from the member pointer `M`, so batch_window_ms and the metadata map use it as
  // well. `Name` is the attribute name passed to the conversion for its errors.
  return b::guard_int([&]() -> int {
    // Python calls a setter with a null value for `del obj.attr`. This has to be caught before the
    // conversion, which expects an object.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    // The value is converted into a local first and assigned only on success, so a refused
    // assignment leaves the attribute with its former value.
    V v{};
    if (!b::load(value, Name, v)) return -1;
    b::unbox<C>(self).*M = std::move(v);
    return 0;
  });
}

// These names are arrays because a string literal cannot be a template argument, while the address
// of a constexpr array can. Each must keep the same text as the attribute it is used for in the
// tables below.
constexpr char kTriggerId[] = "trigger_id";
constexpr char kTriggerType[] = "trigger_type";
constexpr char kEventName[] = "event_name";
constexpr char kFilterExpression[] = "filter_expression";
constexpr char kInputMapping[] = "input_mapping";
constexpr char kBatchWindowMs[] = "batch_window_ms";
constexpr char kDelayExpression[] = "delay_expression";
constexpr char kName[] = "name";
constexpr char kComponentType[] = "component_type";
constexpr char kMetadata[] = "metadata";
constexpr char kConfig[] = "config";
constexpr char kInputSchema[] = "input_schema";
constexpr char kOutputSchema[] = "output_schema";
constexpr char kDefinition[] = "definition";

// trigger_new passes the fields of a fresh TriggerSpec straight to the parser and adds no fallback
// of its own. A field the parser does not fill keeps the value TriggerSpec starts with, so the 0
// written here for batch_window_ms has to agree with that.
const b::Params kTriggerNew("PyTriggerSpec",
                            {"trigger_id=...", "trigger_type=...", "event_name=...", "filter_expression=...",
                             "input_mapping=...", "batch_window_ms=0", "delay_expression=..."});
PyObject* trigger_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    wb::TriggerSpec v;
    if (!b::parse_tuple(kTriggerNew, args, kwargs, v.trigger_id, v.trigger_type, v.event_name, v.filter_expression,
                        v.input_mapping, v.batch_window_ms, v.delay_expression)) {
      return nullptr;
    }
    return b::make_instance(type, std::move(v));
  });
}

const b::Params kComponentNew("PyComponentInfo",
                              {"name", "component_type", "metadata=None", "config=None", "input_schema=None",
                               "output_schema=None", "definition=None", "triggers=None"});
// Metadata and config are parsed as optionals so that None is accepted and leaves the field as
// ComponentDecl creates it. The schemas and the definition are parsed directly into their fields.
// Triggers are copied out of their instances, so changing a PyTriggerSpec afterwards does not
// change the component.
PyObject* component_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    wb::ComponentDecl v;
    std::optional<b::StrMap> metadata, config;
    PyObject* triggers = Py_None;
    if (!b::parse_tuple(kComponentNew, args, kwargs, v.name, v.component_type, metadata, config, v.input_schema,
                        v.output_schema, v.definition, triggers)) {
      return nullptr;
    }
    if (triggers != Py_None && !load_instances(triggers, "triggers", kPyTriggerSpec, v.triggers)) return nullptr;
    if (metadata) v.metadata = std::move(*metadata);
    if (config) v.config = std::move(*config);
    return b::make_instance(type, std::move(v));
  });
}

// Replaces the whole list. Reading the attribute gives a new list each time, so
// `c.triggers.append(t)` changes only that temporary; `c.triggers = c.triggers + [t]` is what adds
// a trigger. Unlike the constructor, this setter refuses None, which is not a sequence, with a
// TypeError. An empty list clears the triggers.
int set_triggers(PyObject* self, PyObject* value, void*) {
  return b::guard_int([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    // Loading may run the sequence's own Python code, so the component is touched only after the
    // new list is complete.
    std::vector<wb::TriggerSpec> triggers;
    if (!load_instances(value, "triggers", kPyTriggerSpec, triggers)) return -1;
    b::unbox<wb::ComponentDecl>(self).triggers = std::move(triggers);
    return 0;
  });
}

using Req = wb::ExecuteRequest;
using Resp = wb::ExecuteResponse;
using Comp = wb::ComponentDecl;
using Trig = wb::TriggerSpec;

}  // namespace

// The box size, the constructor and the deallocator must all name the same value type, otherwise
// an instance would be allocated or destroyed as something else. The signature is read while this
// file's globals are initialised, in the order they are written, so the matching Params object has
// to stay above its class definition.
const b::ClassDef kPyStepCheckpoint{
    kModule,
    "PyStepCheckpoint",
    kStepCheckpointNew.signature(),
    nullptr,
    sizeof(b::Boxed<wb::StepCheckpoint>),
    step_checkpoint_new,
    b::dealloc_boxed<wb::StepCheckpoint>,
    {},
    {
        b::member<&wb::StepCheckpoint::name>("name"),
        b::member<&wb::StepCheckpoint::key>("key"),
        b::member<&wb::StepCheckpoint::status>("status"),
        b::member<&wb::StepCheckpoint::attempt>("attempt"),
        b::member<&wb::StepCheckpoint::updated_at>("updated_at"),
        b::bytes_member<&wb::StepCheckpoint::result>("result"),
    },
    {},
};

const b::ClassDef kPyStateTransition{
    kModule,
    "PyStateTransition",
    kStateTransitionNew.signature(),
    nullptr,
    sizeof(b::Boxed<wb::StateTransition>),
    state_transition_new,
    b::dealloc_boxed<wb::StateTransition>,
    {},
    {
        b::member<&wb::StateTransition::operation>("operation"),
        b::member<&wb::StateTransition::key>("key"),
        b::bytes_member<&wb::StateTransition::old_value>("old_value"),
        b::bytes_member<&wb::StateTransition::new_value>("new_value"),
        b::member<&wb::StateTransition::timestamp>("timestamp"),
    },
    {},
};

// The second template argument of b::member supplies the conversion for a field that holds
// instances. It must name the class definition that belongs to the element type.
const b::ClassDef kPyStateUpdate{
    kModule,
    "PyStateUpdate",
    kStateUpdateNew.signature(),
    nullptr,
    sizeof(b::Boxed<wb::StateUpdate>),
    state_update_new,
    b::dealloc_boxed<wb::StateUpdate>,
    {},
    {
        b::bytes_member<&wb::StateUpdate::new_state>("new_state"),
        b::member<&wb::StateUpdate::transitions, instances<kPyStateTransition, wb::StateTransition>>("transitions"),
        b::bytes_member<&wb::StateUpdate::output_data>("output_data"),
    },
    {},
};

// runtime_context, session_id, user_id, attempt and is_streaming are readable but have no
// constructor parameter. A request built from Python shows the initial values of ExecuteRequest
// for them; only make_py_request can carry others.
const b::ClassDef kPyExecuteComponentRequest{
    kModule,
    "PyExecuteComponentRequest",
    kRequestNew.signature(),
    nullptr,
    sizeof(b::Boxed<Req>),
    request_new,
    b::dealloc_boxed<Req>,
    {},
    {
        b::member<&Req::invocation_id>("invocation_id"),
        b::member<&Req::service_name>("service_name"),
        b::member<&Req::component_name>("component_name"),
        b::bytes_member<&Req::input_data>("input_data"),
        b::member<&Req::component_type>("component_type"),
        b::member<&Req::object_id>("object_id"),
        b::member<&Req::method_name>("method_name"),
        b::bytes_member<&Req::state_snapshot>("state_snapshot"),
        b::member<&Req::journal_position>("journal_position"),
        b::member<&Req::flow_instance_id>("flow_instance_id"),
        b::member<&Req::flow_step>("flow_step"),
        b::member<&Req::metadata>("metadata"),
        b::member<&Req::step_checkpoints, instances<kPyStepCheckpoint, wb::StepCheckpoint>>("step_checkpoints"),
        b::member<&Req::runtime_context, runtime_context_of>("runtime_context"),
        b::member<&Req::session_id>("session_id"),
        b::member<&Req::user_id>("user_id"),
        b::member<&Req::attempt>("attempt"),
        b::member<&Req::is_streaming>("is_streaming"),
    },
    {},
};

// Each attribute here has a constructor parameter of the same name, so a field added to one list
// normally belongs in the other and in response_new.
const b::ClassDef kPyExecuteComponentResponse{
    kModule,
    "PyExecuteComponentResponse",
    kResponseNew.signature(),
    nullptr,
    sizeof(b::Boxed<Resp>),
    response_new,
    b::dealloc_boxed<Resp>,
    {},
    {
        b::member<&Resp::invocation_id>("invocation_id"),
        b::member<&Resp::success>("success"),
        b::bytes_member<&Resp::output_data>("output_data"),
        b::member<&Resp::state_update, state_update_of>("state_update"),
        b::member<&Resp::error_message>("error_message"),
        b::member<&Resp::metadata>("metadata"),
        b::member<&Resp::event_type>("event_type"),
        b::member<&Resp::content_index>("content_index"),
        b::member<&Resp::sequence>("sequence"),
        b::member<&Resp::attempt>("attempt"),
    },
    {},
};

// Every entry names its field twice, once for reading and once for writing, plus the name used in
// errors. Nothing checks that the three agree, so a copied entry has to be changed in all places.
const b::ClassDef kPyTriggerSpec{
    kModule,
    "PyTriggerSpec",
    kTriggerNew.signature(),
    nullptr,
    sizeof(b::Boxed<Trig>),
    trigger_new,
    b::dealloc_boxed<Trig>,
    {},
    {
        {"trigger_id", get_value<&Trig::trigger_id>, set_text<&Trig::trigger_id, kTriggerId>, nullptr},
        {"trigger_type", get_value<&Trig::trigger_type>, set_text<&Trig::trigger_type, kTriggerType>, nullptr},
        {"event_name", get_value<&Trig::event_name>, set_text<&Trig::event_name, kEventName>, nullptr},
        {"filter_expression", get_value<&Trig::filter_expression>,
         set_text<&Trig::filter_expression, kFilterExpression>, nullptr},
        {"input_mapping", get_value<&Trig::input_mapping>, set_text<&Trig::input_mapping, kInputMapping>, nullptr},
        {"batch_window_ms", get_value<&Trig::batch_window_ms>, set_text<&Trig::batch_window_ms, kBatchWindowMs>,
         nullptr},
        {"delay_expression", get_value<&Trig::delay_expression>, set_text<&Trig::delay_expression, kDelayExpression>,
         nullptr},
    },
    {},
};

// The triggers entry has its own getter and setter because its items are class instances, which
// need a class definition to be wrapped and checked; the generic pair has no place for one.
const b::ClassDef kPyComponentInfo{
    kModule,
    "PyComponentInfo",
    kComponentNew.signature(),
    nullptr,
    sizeof(b::Boxed<Comp>),
    component_new,
    b::dealloc_boxed<Comp>,
    {},
    {
        {"name", get_value<&Comp::name>, set_text<&Comp::name, kName>, nullptr},
        {"component_type", get_value<&Comp::component_type>, set_text<&Comp::component_type, kComponentType>, nullptr},
        {"metadata", get_value<&Comp::metadata>, set_text<&Comp::metadata, kMetadata>, nullptr},
        {"config", get_value<&Comp::config>, set_text<&Comp::config, kConfig>, nullptr},
        {"input_schema", get_value<&Comp::input_schema>, set_text<&Comp::input_schema, kInputSchema>, nullptr},
        {"output_schema", get_value<&Comp::output_schema>, set_text<&Comp::output_schema, kOutputSchema>, nullptr},
        {"definition", get_value<&Comp::definition>, set_text<&Comp::definition, kDefinition>, nullptr},
        {"triggers", b::get_with<&wb::ComponentDecl::triggers, instances<kPyTriggerSpec, wb::TriggerSpec>>,
         set_triggers, nullptr},
    },
    {},
};

// Bypasses the Python constructor, so all fields of the request arrive as given, including those
// the constructor does not accept.
PyObject* make_py_request(wb::ExecuteRequest request) { return b::make_instance(kPyExecuteComponentRequest, std::move(request)); }

// A quiet counterpart to instance_value: every null result comes without raising an exception. A
// failed type lookup is cleared for that reason, and the caller cannot tell it from an object of
// another class. The returned pointer leads into `object` and is valid only while that object is
// alive.
const wb::ExecuteResponse* response_value(PyObject* object) {
  PyTypeObject* type = b::type_of(kPyExecuteComponentResponse);
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (Py_TYPE(object) != type) return nullptr;
  return &b::unbox<wb::ExecuteResponse>(object);
}

// Items must be exactly PyComponentInfo. On success the former content of `out` is replaced, not
// extended; on failure it is unchanged.
bool load_components(PyObject* object, const char* name, std::vector<wb::ComponentDecl>& out) {
  return load_instances(object, name, kPyComponentInfo, out);
}

}  // namespace kavro::python
