// The submodule kavro._core.eval: scorer inputs, results and trace assertions
// as Python classes, and one function per scorer. The binding converts Python
// values to JSON values and back, builds the core records, calls the core
// scorer and wraps its result; the scoring itself lives in the core. Scorers
// never raise: only argument conversion does (TypeError, OverflowError, and
// ValueError for a text UTF-8 cannot hold).
// Objects are immutable after construction; everything runs on the calling
// thread with the GIL held.
//
// The submodule is a plain module object attached to _core as an attribute;
// it is deliberately not entered in sys.modules.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "binding/args.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/json.h"
#include "binding/members.h"
#include "binding/python.h"
#include "binding/ref.h"
#include "binding/registry.h"
#include "eval/deterministic.h"
#include "eval/trace.h"
#include "eval/types.h"
#include "json/document.h"
#include "json/json.h"
#include "registration.h"
#include "util/numfmt.h"

namespace b = kavro::binding;
namespace ev = kavro::eval;
namespace json = kavro::json;
using ev::trace::TraceAssertion;

namespace {

// The submodule object is named "eval"; its classes carry the path users reach
// them by, so they print as kavro._core.eval.<Name>.
constexpr const char* kModule = "eval";
constexpr const char* kClassModule = "kavro._core.eval";

extern const b::ClassDef kScorerResult;
extern const b::ClassDef kScorerInput;
extern const b::ClassDef kTraceAssertion;

// A plain output read into a Document; `storage` holds its texts and numbers.
struct OutputDocument {
  json::Document doc;
  std::string storage;
};

// The buffers of outputs let go, handed to the next ScorerInput: a caller that
// builds, scores and drops inputs in a loop allocates nothing for them (nor
// grows them step by step, copying). Only a few, and only those of outputs up
// to about 20 KB, are kept: an input built from a spare holds at most
// kMaxSpareBytes of tokens and as much text room it does not need, and only
// kSpares inputs at a time can. Guarded by the GIL, which building and
// deallocating an input hold; never destroyed (inputs may be let go during
// exit).
class SpareDocuments {
 public:
  static std::unique_ptr<OutputDocument> take() {
    auto& spares = list();
    if (spares.empty()) return std::make_unique<OutputDocument>();
    auto d = std::move(spares.back());
    spares.pop_back();
    return d;
  }
  static void give(std::unique_ptr<OutputDocument> d) {
    auto& spares = list();
    if (spares.size() < kSpares && d->storage.capacity() <= kMaxSpareBytes && d->doc.kept_bytes() <= kMaxSpareBytes) {
      spares.push_back(std::move(d));
    }
  }

 private:
  static constexpr std::size_t kSpares = 4;
  static constexpr std::size_t kMaxSpareBytes = std::size_t{256} << 10;
  static std::vector<std::unique_ptr<OutputDocument>>& list() {
    // Room for all at once: give() runs in destructors and must not allocate.
    static auto* spares = [] {
      auto* v = new std::vector<std::unique_ptr<OutputDocument>>;
      v->reserve(kSpares);
      return v;
    }();
    return *spares;
  }
};

// A ScorerInput as Python holds it. The output is read once, at
// construction, into a Document: a plain value (built-in dicts, lists,
// texts, numbers) in one pass that runs no Python code, any other by the
// converter's rules (py_to_document_any). json_schema validates that
// directly (its integers exact at any size whatever holds them), and the
// json::Value the other scorers and `output` read is made from it on first
// use. Only an output nested deeper than a Document holds is converted into
// the Value at once.
struct PyScorerInput {
  ev::ScorerInput in;
  ev::deterministic::ExactTexts exact;  // for an output or expected value with an integer beyond int64
  std::unique_ptr<OutputDocument> output;  // set: `in.output` is made from it on first use
  bool value_made = true;

  PyScorerInput() = default;
  PyScorerInput(PyScorerInput&&) = default;
  ~PyScorerInput() {
    if (output) SpareDocuments::give(std::move(output));
  }

  // The core's input, its output value made now if it was not yet.
  const ev::ScorerInput& value() {
    if (!value_made) {
      in.output = output->doc.root().to_value();
      value_made = true;
    }
    return in;
  }
};

// --- debug forms used by the reprs ---------------------------------------------------
// A text in double quotes with `"`, `\` and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 controls U+0080..U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string debug_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "Null";
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case json::Value::value_t::string:
      return "String(" + debug_quoted(v.get_ref<const std::string&>()) + ")";
    case json::Value::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += debug_value(e);
      }
      return out + "]";
    }
    case json::Value::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(k) + ": " + debug_value(e);
      }
      return out + "}";
    }
    default:  // numbers, written as the JSON text writes them
      return "Number(" + json::write(v) + ")";
  }
}

// The score as the system's texts show numbers: shortest round-trip digits,
// no exponent, no fraction when integral (1.0 -> "1").
std::string plain_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return kavro::numfmt::display(x);
}

template <class T>
std::string debug_optional(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, bool>) return *v ? "Some(true)" : "Some(false)";
  else return "Some(" + debug_quoted(*v) + ")";
}

// --- argument helpers ------------------------------------------------------------------
// A JSON argument: the conversion's TypeError or ValueError is raised as it is.
bool load_value(PyObject* o, const char* name, json::Value& out) { return b::py_to_json(o, out, name); }

// The values of a ScorerInput take a tuple as the array json.dumps makes of
// it: an output of ("a", "b") is the list a scorer compares, not its printed text.
constexpr b::Tuples kInputTuples = b::Tuples::AsArrays;

bool load_input_value(PyObject* o, const char* name, json::Value& out) {
  return b::py_to_json(o, out, name, {}, kInputTuples);
}

bool load_optional_value(PyObject* o, const char* name, std::optional<json::Value>& out,
                         b::Tuples tuples = b::Tuples::AsText) {
  if (o == nullptr || o == Py_None) {
    out.reset();
    return true;
  }
  json::Value v;
  if (!b::py_to_json(o, v, name, {}, tuples)) return false;
  out = std::move(v);
  return true;
}

// `expected` as the output is read: its Value, and when that holds an integer
// outside int64 (a nearest double there), the text with every digit.
bool load_expected(PyObject* o, PyScorerInput& boxed) {
  ev::ScorerInput& in = boxed.in;
  in.expected.reset();
  if (o == nullptr || o == Py_None) return true;
  json::Value v;
  bool beyond_int64 = false;
  if (!b::py_to_json(o, v, "expected", {}, kInputTuples, &beyond_int64)) return false;
  in.expected = std::move(v);
  if (!beyond_int64) return true;
  OutputDocument exact;
  switch (b::py_to_document_any(o, exact.doc, exact.storage, beyond_int64, "expected", kInputTuples)) {
    case b::DocumentConversion::Raised: return false;
    case b::DocumentConversion::TooLarge: return true;  // deeper than a Document holds: the Value's text
    case b::DocumentConversion::Done: break;
  }
  boxed.exact.expected = ev::deterministic::exact_text(exact.doc.root());
  return true;
}

// A sequence argument other than a str: each element goes through `each`.
template <class F>
bool load_sequence(PyObject* o, const char* name, F&& each) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return b::detail::type_mismatch(o, name, "Sequence");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return b::detail::wrap_argument_error(name);
  for (Py_ssize_t i = 0; i < n; ++i) {
    b::Ref item = b::Ref::steal(PySequence_GetItem(o, i));
    if (!item) return b::detail::wrap_argument_error(name);
    if (!each(item.get())) return false;
  }
  return true;
}

PyScorerInput* load_boxed_input(PyObject* o) {
  PyTypeObject* type = b::type_of(kScorerInput);
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(o, type)) {
    b::detail::type_mismatch(o, "input", "ScorerInput");
    return nullptr;
  }
  return &b::unbox<PyScorerInput>(o);
}

const ev::ScorerInput* load_input(PyObject* o) {
  PyScorerInput* in = load_boxed_input(o);
  return in == nullptr ? nullptr : &in->value();
}

PyObject* result_of(ev::ScorerResult r) { return b::make_instance(kScorerResult, std::move(r)); }

// --- trace events --------------------------------------------------------------------
// The text of element `i`'s str value under `key` (none when absent or not a
// str); false with ValueError set for a str UTF-8 cannot hold.
bool event_text(PyObject* dict, Py_ssize_t i, const char* key, std::optional<std::string>& out) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed, never raises
  if (v == nullptr || !PyUnicode_Check(v)) return true;
  std::string text;
  if (!b::utf8_text_at(v, text, "trace", [i, key] { return fmt::format(" at [{}]['{}']", i, key); })) return false;
  out = std::move(text);
  return true;
}

// Element `i` of a `trace` list, or nothing when it does not form an event
// (the caller skips it). A text UTF-8 cannot hold is no malformed event but
// refused input: nothing, with ValueError set.
std::optional<ev::TraceEvent> parse_trace_event(PyObject* o, Py_ssize_t i) {
  if (!PyDict_Check(o)) return std::nullopt;
  b::Ref keep = b::Ref::borrow(o);
  ev::TraceEvent e;
  // A present key whose value is no str refuses the event.
  for (auto [key, slot] : {std::pair{"event_type", &e.event_type}, std::pair{"event_id", &e.event_id},
                           std::pair{"correlation_id", &e.correlation_id}}) {
    PyObject* v = PyDict_GetItemString(o, key);
    if (v != nullptr && !PyUnicode_Check(v)) return std::nullopt;
    std::optional<std::string> text;
    if (!event_text(o, i, key, text)) return std::nullopt;
    if (text) *slot = std::move(*text);
  }
  if (!event_text(o, i, "parent_correlation_id", e.parent_correlation_id)) return std::nullopt;
  if (b::Ref ts = b::Ref::borrow(PyDict_GetItemString(o, "timestamp_ns"))) {
    b::Ref idx = b::Ref::steal(PyNumber_Index(ts.get()));
    if (!idx) {
      PyErr_Clear();
      return std::nullopt;
    }
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    e.timestamp_ns = v;
  }
  if (b::Ref data = b::Ref::borrow(PyDict_GetItemString(o, "data"))) {
    if (!b::py_to_json(data.get(), e.data, "trace", fmt::format(" at [{}]['data']", i), kInputTuples)) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) PyErr_Clear();
      return std::nullopt;
    }
  }
  if (!event_text(o, i, "name", e.name)) return std::nullopt;
  return e;
}

// --- ScorerInput -----------------------------------------------------------------------
const b::Params kInputNew("ScorerInput", {"output", "expected=None", "input=None", "trace=None"});
PyObject* input_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    PyObject *output = nullptr, *expected = nullptr, *input = nullptr, *trace = nullptr;
    if (!b::parse_tuple(kInputNew, args, kwargs, output, expected, input, trace)) return nullptr;
    if (trace != nullptr && trace != Py_None && !PyList_Check(trace)) {
      b::detail::type_mismatch(trace, "trace", "list");
      return nullptr;
    }
    PyScorerInput boxed;
    ev::ScorerInput& in = boxed.in;
    auto read = SpareDocuments::take();
    bool beyond_int64 = false;
    bool in_document = b::py_to_document(output, read->doc, read->storage, beyond_int64);
    if (!in_document) {
      // Not a plain value: read as py_to_json reads it, integers exact.
      const auto done = b::py_to_document_any(output, read->doc, read->storage, beyond_int64, "output", kInputTuples);
      if (done == b::DocumentConversion::Raised) return nullptr;
      in_document = done == b::DocumentConversion::Done;
    }
    if (in_document) {
      // The Value keeps such integers as py_to_json gives them (nearest
      // doubles); the scorers that compare texts read the exact text.
      boxed.value_made = beyond_int64;
      if (beyond_int64) {
        if (!load_input_value(output, "output", in.output)) return nullptr;
        boxed.exact.output = ev::deterministic::exact_text(read->doc.root());
      }
      boxed.output = std::move(read);
    } else {
      SpareDocuments::give(std::move(read));
      if (!load_input_value(output, "output", in.output)) return nullptr;
    }
    if (!load_expected(expected, boxed) || !load_optional_value(input, "input", in.input, kInputTuples)) return nullptr;
    if (trace != nullptr && trace != Py_None) {
      b::Ref keep = b::Ref::borrow(trace);
      std::vector<ev::TraceEvent> events;
      for (Py_ssize_t i = 0; i < PyList_Size(trace); ++i) {
        b::Ref item = b::Ref::borrow(PyList_GetItem(trace, i));
        if (!item) return nullptr;
        if (auto e = parse_trace_event(item.get(), i)) {
          events.push_back(std::move(*e));
        } else if (PyErr_Occurred()) {
          return nullptr;
        }
      }
      in.trace = std::move(events);
    }
    return b::make_instance(type, std::move(boxed));
  });
}

// Property converters (the JSON converters take an optional second argument,
// which a member table cannot pass).
PyObject* optional_json(const std::optional<json::Value>& v) { return b::optional_json_to_py(v); }

PyObject* input_repr(PyObject* self) {
  return b::guard([&] {
    return b::to_python("ScorerInput(output=" + debug_value(b::unbox<PyScorerInput>(self).value().output) + ")");
  });
}

PyObject* input_output(PyScorerInput& in) { return b::json_to_py(in.value().output); }
PyObject* input_expected(PyScorerInput& in) { return b::optional_json_to_py(in.in.expected); }
PyObject* input_input(PyScorerInput& in) { return b::optional_json_to_py(in.in.input); }

constexpr const char kScorerInputDoc[] =
    "Python wrapper for ScorerInput\n\n"
    "`output` is what is scored, `expected` what it should be and `input` what\n"
    "produced it (carried along): JSON values, where a tuple is the array\n"
    "json.dumps makes of it and an object of no JSON type its str(). `trace`, for\n"
    "the trace assertions, is a list of event dicts, each with the keys\n"
    "\"event_type\", \"event_id\", \"correlation_id\",\n"
    "\"parent_correlation_id\" and \"name\" (str), \"timestamp_ns\" (int) and \"data\"\n"
    "(a JSON-serialisable value); a missing key is empty, other keys are ignored,\n"
    "and an element that is not a dict or holds a key of the wrong type is skipped.\n"
    "The event types read: \"lm.call.completed\" (data \"total_tokens\"),\n"
    "\"workflow.step.completed\" (name, data \"is_memoized\"), and the failures\n"
    "\"run.failed\", \"workflow.step.failed\", \"agent.failed\", \"lm.call.failed\" and\n"
    "\"function.failed\", which no_errors() counts: {\"type\": \"error\"} is no error event.";

const b::ClassDef kScorerInput{
    kClassModule,
    "ScorerInput",
    kInputNew.signature(),
    kScorerInputDoc,
    sizeof(b::Boxed<PyScorerInput>),
    input_new,
    b::dealloc_boxed<PyScorerInput>,
    {},
    {
        b::computed<input_output>("output", "Get the output value"),
        b::computed<input_expected>("expected", "Get the expected value"),
        b::computed<input_input>("input_value", "Get the input value"),
    },
    {{Py_tp_repr, reinterpret_cast<void*>(input_repr)}},
};

// --- ScorerResult -----------------------------------------------------------------------
const b::Params kResultNew("ScorerResult", {"score", "passed=None", "label=None", "explanation=None", "metadata=None"});
PyObject* result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    ev::ScorerResult r;
    PyObject* metadata = nullptr;
    if (!b::parse_tuple(kResultNew, args, kwargs, r.score, r.passed, r.label, r.explanation, metadata)) return nullptr;
    if (!load_optional_value(metadata, "metadata", r.metadata)) return nullptr;
    return b::make_instance(type, std::move(r));
  });
}

const ev::ScorerResult& result(PyObject* self) { return b::unbox<ev::ScorerResult>(self); }

PyObject* result_repr(PyObject* self) {
  return b::guard([&] {
    const auto& r = result(self);
    return b::to_python(fmt::format("ScorerResult(score={}, passed={}, label={})", plain_number(r.score),
                                    debug_optional(r.passed), debug_optional(r.label)));
  });
}

const b::ClassDef kScorerResult{
    kClassModule,
    "ScorerResult",
    kResultNew.signature(),
    "Python wrapper for ScorerResult",
    sizeof(b::Boxed<ev::ScorerResult>),
    result_new,
    b::dealloc_boxed<ev::ScorerResult>,
    {},
    {
        b::member<&ev::ScorerResult::score>("score"),
        b::member<&ev::ScorerResult::passed>("passed"),
        b::member<&ev::ScorerResult::label>("label"),
        b::member<&ev::ScorerResult::explanation>("explanation"),
        b::member<&ev::ScorerResult::metadata, optional_json>("metadata", "Get metadata as a Python dict"),
    },
    {{Py_tp_repr, reinterpret_cast<void*>(result_repr)}},
};

// --- TraceAssertion ---------------------------------------------------------------------
PyObject* assertion_of(TraceAssertion a) { return b::make_instance(kTraceAssertion, std::move(a)); }

const b::Params kTaMaxTokens("max_tokens", {"max"});
PyObject* ta_max_tokens(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    uint64_t max = 0;
    if (!b::parse(kTaMaxTokens, args, nargs, kwnames, max)) return nullptr;
    return assertion_of(TraceAssertion::MaxTokens{max});
  });
}
const b::Params kTaMaxLmCalls("max_lm_calls", {"max"});
PyObject* ta_max_lm_calls(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    uint32_t max = 0;
    if (!b::parse(kTaMaxLmCalls, args, nargs, kwnames, max)) return nullptr;
    return assertion_of(TraceAssertion::MaxLmCalls{max});
  });
}
const b::Params kTaEventSequence("event_sequence", {"events"});
PyObject* ta_event_sequence(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* events_obj = nullptr;
    if (!b::parse(kTaEventSequence, args, nargs, kwnames, events_obj)) return nullptr;
    std::vector<std::string> events;
    bool ok = load_sequence(events_obj, "events", [&](PyObject* item) {
      std::string s;
      if (!b::load(item, "events", s)) return false;
      events.push_back(std::move(s));
      return true;
    });
    if (!ok) return nullptr;
    return assertion_of(TraceAssertion::EventSequence{std::move(events)});
  });
}
const b::Params kTaStepMemoized("step_memoized", {"step_name"});
PyObject* ta_step_memoized(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string step_name;
    if (!b::parse(kTaStepMemoized, args, nargs, kwnames, step_name)) return nullptr;
    return assertion_of(TraceAssertion::StepMemoized{std::move(step_name)});
  });
}
PyObject* ta_no_errors(PyObject*, PyObject*) {
  return b::guard([&] { return assertion_of(TraceAssertion::NoErrors{}); });
}
const b::Params kTaDurationUnder("duration_under", {"max_ms"});
PyObject* ta_duration_under(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    uint64_t max_ms = 0;
    if (!b::parse(kTaDurationUnder, args, nargs, kwnames, max_ms)) return nullptr;
    return assertion_of(TraceAssertion::DurationUnder{max_ms});
  });
}
const b::Params kTaEventCount("event_count", {"event_type", "min"});
PyObject* ta_event_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string event_type;
    uint32_t min = 0;
    if (!b::parse(kTaEventCount, args, nargs, kwnames, event_type, min)) return nullptr;
    return assertion_of(TraceAssertion::EventCount{std::move(event_type), min});
  });
}

std::string assertion_repr_text(const TraceAssertion& a) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, TraceAssertion::MaxTokens>) {
          return fmt::format("TraceAssertion.max_tokens({})", k.max);
        } else if constexpr (std::is_same_v<K, TraceAssertion::MaxLmCalls>) {
          return fmt::format("TraceAssertion.max_lm_calls({})", k.max);
        } else if constexpr (std::is_same_v<K, TraceAssertion::EventSequence>) {
          std::string list;
          for (std::size_t i = 0; i < k.events.size(); ++i) list += (i ? ", " : "") + debug_quoted(k.events[i]);
          return "TraceAssertion.event_sequence([" + list + "])";
        } else if constexpr (std::is_same_v<K, TraceAssertion::StepMemoized>) {
          return "TraceAssertion.step_memoized(" + debug_quoted(k.step_name) + ")";
        } else if constexpr (std::is_same_v<K, TraceAssertion::NoErrors>) {
          return "TraceAssertion.no_errors()";
        } else if constexpr (std::is_same_v<K, TraceAssertion::DurationUnder>) {
          return fmt::format("TraceAssertion.duration_under({})", k.max_ms);
        } else if constexpr (std::is_same_v<K, TraceAssertion::EventCount>) {
          return fmt::format("TraceAssertion.event_count({}, {})", debug_quoted(k.event_type), k.min);
        } else {
          return "TraceAssertion.custom(" + debug_quoted(k.name) + ")";
        }
      },
      a.kind());
}

PyObject* assertion_repr(PyObject* self) {
  return b::guard([&] { return b::to_python(assertion_repr_text(b::unbox<TraceAssertion>(self))); });
}

const b::ClassDef kTraceAssertion{
    kClassModule,
    "TraceAssertion",
    nullptr,
    "Python wrapper for TraceAssertion",
    sizeof(b::Boxed<TraceAssertion>),
    nullptr,
    b::dealloc_boxed<TraceAssertion>,
    {
        b::static_method(b::fast_function(kTaMaxTokens, ta_max_tokens, "Assert total tokens used is at most `max`")),
        b::static_method(
            b::fast_function(kTaMaxLmCalls, ta_max_lm_calls, "Assert number of LLM calls is at most `max`")),
        b::static_method(
            b::fast_function(kTaEventSequence, ta_event_sequence, "Assert events occur in the specified order")),
        b::static_method(b::fast_function(kTaStepMemoized, ta_step_memoized, "Assert a specific step was memoized")),
        b::static_method(b::noargs_function("no_errors", ta_no_errors,
                                            "Assert no error events occurred\n\n"
                                            "An error event is one whose event_type is \"run.failed\",\n"
                                            "\"workflow.step.failed\", \"agent.failed\", \"lm.call.failed\" or\n"
                                            "\"function.failed\" (see ScorerInput for the event shape).")),
        b::static_method(b::fast_function(kTaDurationUnder, ta_duration_under,
                                          "Assert total duration is under `max_ms` milliseconds")),
        b::static_method(b::fast_function(kTaEventCount, ta_event_count,
                                          "Assert a specific event type occurred at least `min` times")),
    },
    {},
    {{Py_tp_repr, reinterpret_cast<void*>(assertion_repr)}},
};

// --- scorer functions ---------------------------------------------------------------------
const b::Params kExactMatch("exact_match", {"input", "case_sensitive=None"});
PyObject* exact_match(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* input_obj = nullptr;
    ev::ExactMatchConfig config;
    if (!b::parse(kExactMatch, args, nargs, kwnames, input_obj, config.case_sensitive)) return nullptr;
    PyScorerInput* in = load_boxed_input(input_obj);
    if (in == nullptr) return nullptr;
    return result_of(ev::deterministic::exact_match(in->value(), config, in->exact));
  });
}

const b::Params kContains("contains", {"input", "pattern", "case_sensitive=None"});
PyObject* contains(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* input_obj = nullptr;
    ev::ContainsConfig config;
    if (!b::parse(kContains, args, nargs, kwnames, input_obj, config.pattern, config.case_sensitive)) return nullptr;
    PyScorerInput* in = load_boxed_input(input_obj);
    if (in == nullptr) return nullptr;
    return result_of(ev::deterministic::contains(in->value(), config, in->exact));
  });
}

const b::Params kJsonValid("json_valid", {"input"});
PyObject* json_valid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* input_obj = nullptr;
    if (!b::parse(kJsonValid, args, nargs, kwnames, input_obj)) return nullptr;
    const ev::ScorerInput* in = load_input(input_obj);
    if (in == nullptr) return nullptr;
    return result_of(ev::deterministic::json_valid(*in));
  });
}

const b::Params kRegexMatch("regex_match", {"input", "pattern"});
PyObject* regex_match(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* input_obj = nullptr;
    ev::RegexConfig config;
    if (!b::parse(kRegexMatch, args, nargs, kwnames, input_obj, config.pattern)) return nullptr;
    PyScorerInput* in = load_boxed_input(input_obj);
    if (in == nullptr) return nullptr;
    return result_of(ev::deterministic::regex_match(in->value(), config, in->exact));
  });
}

const b::Params kLevenshtein("levenshtein", {"input", "threshold=None"});
PyObject* levenshtein(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* input_obj = nullptr;
    ev::LevenshteinConfig config;
    if (!b::parse(kLevenshtein, args, nargs, kwnames, input_obj, config.threshold)) return nullptr;
    PyScorerInput* in = load_boxed_input(input_obj);
    if (in == nullptr) return nullptr;
    return result_of(ev::deterministic::levenshtein(in->value(), config, in->exact));
  });
}

// The schemas validated against last, as recorded and compiled. Scorers are
// usually called many times with one schema: a schema that is, item for item,
// one recorded here (checked on every call, so a dict changed in place is seen)
// reuses that entry's compiled form without being converted or written out
// again. The compiled schema is held weakly, so what the schema cache lets go
// (it bounds entries and bytes) is not kept alive here; a record is at most
// kMaxPrintBytes. Process-wide and guarded by the GIL, which every call holds
// and which no step between reading and updating an entry lets go.
class RecentSchemas {
 public:
  // The compiled schema for `schema`, or nothing with a Python exception set.
  std::optional<ev::SchemaHandle> get(PyObject* schema) {
    for (Entry& e : entries_) {
      if (!e.print.matches(schema)) continue;
      if (auto compiled = e.compiled.lock()) {
        e.last_used = ++clock_;
        return ev::SchemaHandle(std::move(compiled));
      }
    }
    // A schema is read as it stands (its integers exact at any size) and
    // compiled from that text: a plain one without running Python code, any
    // other as py_to_json reads it. Only one nested deeper than a Document
    // holds goes through py_to_json itself.
    json::Value value;
    bool plain = false;
    bool read = false;
    ev::SchemaHandle handle = std::unexpected(std::string());
    {
      json::Document doc;
      std::string storage;
      bool beyond_int64 = false;
      plain = b::py_to_document(schema, doc, storage, beyond_int64);
      read = plain;
      if (!plain) {
        const auto done = b::py_to_document_any(schema, doc, storage, beyond_int64, "schema");
        if (done == b::DocumentConversion::Raised) return std::nullopt;
        read = done == b::DocumentConversion::Done;
      }
      if (read) {
        std::string text;
        json::write_to(text, doc.root());
        handle = ev::compile_json_schema_text(text);
      }
    }
    if (!read) {
      if (!load_value(schema, "schema", value)) return std::nullopt;
      handle = ev::compile_json_schema(value);
    }
    if (handle) {
      // Converting may have run Python code (__index__, __str__) that changed
      // the schema: the record is kept only if it is what was converted (the
      // plain reading runs none; a schema read otherwise holds what no
      // record takes).
      Entry& slot = *std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.last_used < b.last_used; });
      if (slot.print.record(schema, kMaxPrintBytes) && (plain || (!read && b::py_matches_json(schema, value)))) {
        slot.compiled = *handle;
        slot.last_used = ++clock_;
      } else {
        slot = Entry{};
      }
    }
    return handle;
  }

  static RecentSchemas& shared() {
    static auto* recent = new RecentSchemas;  // never destroyed: scorers may run during exit
    return *recent;
  }

 private:
  // About 32 bytes a value: a 20 KB schema (1,500 values and more) fits.
  static constexpr std::size_t kMaxPrintBytes = std::size_t{512} << 10;
  struct Entry {
    b::PyJsonPrint print;
    std::weak_ptr<const ev::CompiledSchema> compiled;
    uint64_t last_used = 0;
  };
  std::array<Entry, 4> entries_;
  uint64_t clock_ = 0;
};

const b::Params kJsonSchema("json_schema", {"input", "schema"});
PyObject* json_schema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject *input_obj = nullptr, *schema = nullptr;
    if (!b::parse(kJsonSchema, args, nargs, kwnames, input_obj, schema)) return nullptr;
    PyScorerInput* in = load_boxed_input(input_obj);
    if (in == nullptr) return nullptr;
    auto handle = RecentSchemas::shared().get(schema);
    if (!handle) return nullptr;
    if (in->output) return result_of(ev::deterministic::json_schema(in->output->doc.root(), *handle));
    return result_of(ev::deterministic::json_schema(in->value(), *handle));
  });
}

const b::Params kNumericRange("numeric_range", {"input", "min=None", "max=None", "inclusive=None"});
PyObject* numeric_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* input_obj = nullptr;
    ev::NumericRangeConfig config;
    if (!b::parse(kNumericRange, args, nargs, kwnames, input_obj, config.min, config.max, config.inclusive))
      return nullptr;
    const ev::ScorerInput* in = load_input(input_obj);
    if (in == nullptr) return nullptr;
    return result_of(ev::deterministic::numeric_range(*in, config));
  });
}

const b::Params kTraceScorer("trace_scorer", {"input", "assertions"});
PyObject* trace_scorer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject *input_obj = nullptr, *assertions_obj = nullptr;
    if (!b::parse(kTraceScorer, args, nargs, kwnames, input_obj, assertions_obj)) return nullptr;
    const ev::ScorerInput* in = load_input(input_obj);
    if (in == nullptr) return nullptr;
    PyTypeObject* type = b::type_of(kTraceAssertion);
    if (type == nullptr) return nullptr;
    std::vector<TraceAssertion> assertions;
    bool ok = load_sequence(assertions_obj, "assertions", [&](PyObject* item) {
      if (!PyObject_TypeCheck(item, type)) return b::detail::type_mismatch(item, "assertions", "TraceAssertion");
      assertions.push_back(b::unbox<TraceAssertion>(item));
      return true;
    });
    if (!ok) return nullptr;
    return result_of(ev::trace::trace_score(*in, assertions));
  });
}

const b::MethodDef kFunctions[] = {
    b::fast_function(kExactMatch, exact_match,
                     "Check if output exactly matches expected value.\n\n"
                     "Args:\n"
                     "    input: The ScorerInput; its expected value is the reference.\n"
                     "    case_sensitive: Compare case-sensitively (default: True).\n\n"
                     "Returns:\n"
                     "    ScorerResult with score 1.0 on a match, else 0.0."),
    b::fast_function(kContains, contains,
                     "Check if output contains a specific pattern.\n\n"
                     "Args:\n"
                     "    input: The ScorerInput whose output is searched.\n"
                     "    pattern: The text to look for.\n"
                     "    case_sensitive: Search case-sensitively (default: True).\n\n"
                     "Returns:\n"
                     "    ScorerResult with score 1.0 when the pattern is found, else 0.0."),
    b::fast_function(kJsonValid, json_valid,
                     "Check if output is valid JSON.\n\n"
                     "A string output is read as JSON text (a name repeated in an object, the\n"
                     "last one counting, and numbers of any size are JSON; nesting is taken to\n"
                     "1,024 levels); any other output is JSON already. json_schema reads a\n"
                     "string output the same way.\n\n"
                     "Args:\n"
                     "    input: The ScorerInput whose output is checked.\n\n"
                     "Returns:\n"
                     "    ScorerResult with score 1.0 when the output is valid JSON, else 0.0."),
    b::fast_function(kRegexMatch, regex_match,
                     "Check if output matches a regex pattern.\n\n"
                     "Args:\n"
                     "    input: The ScorerInput whose output is matched.\n"
                     "    pattern: The regular expression.\n\n"
                     "Returns:\n"
                     "    ScorerResult with score 1.0 on a match, else 0.0."),
    b::fast_function(kLevenshtein, levenshtein,
                     "Calculate Levenshtein similarity between output and expected.\n\n"
                     "Args:\n"
                     "    input: The ScorerInput; its expected value is the reference.\n"
                     "    threshold: The similarity needed to pass (default: 0.0).\n\n"
                     "Returns:\n"
                     "    ScorerResult whose score is the similarity from 0.0 to 1.0. Texts too long\n"
                     "    to compare (the shorter one's length in 64-character blocks times the longer\n"
                     "    one's over 67,108,864: any two of up to 65,536 characters each are compared)\n"
                     "    give the label \"input_error\" at once."),
    b::fast_function(kJsonSchema, json_schema,
                     "Validate output against a JSON Schema.\n\n"
                     "String outputs are parsed as JSON before validation; a string that is not\n"
                     "JSON gives the label \"parse_error\" and a malformed schema gives\n"
                     "\"config_error\". When the score is 0.0, metadata[\"errors\"] carries the\n"
                     "full list of validation errors.\n\n"
                     "Args:\n"
                     "    input: The ScorerInput whose output is validated.\n"
                     "    schema: The JSON Schema, as a dict.\n\n"
                     "Returns:\n"
                     "    ScorerResult with score 1.0 when the output is valid, else 0.0."),
    b::fast_function(kNumericRange, numeric_range,
                     "Check whether output's numeric value falls within `[min, max]`.\n\n"
                     "Numbers and numeric strings are accepted; a non-numeric output gives the\n"
                     "label \"parse_error\" and missing both bounds gives \"config_error\".\n\n"
                     "Args:\n"
                     "    input: The ScorerInput whose output is checked.\n"
                     "    min: The lower bound (optional).\n"
                     "    max: The upper bound (optional).\n"
                     "    inclusive: Whether the bounds belong to the range (default: True).\n\n"
                     "Returns:\n"
                     "    ScorerResult with score 1.0 when the value is in range, else 0.0."),
    b::fast_function(kTraceScorer, trace_scorer,
                     "Score a trace against multiple assertions.\n\n"
                     "Args:\n"
                     "    input: The ScorerInput carrying the trace.\n"
                     "    assertions: A list of TraceAssertion, checked in order.\n\n"
                     "Returns:\n"
                     "    ScorerResult whose score is the share of assertions that passed."),
};

}  // namespace

namespace kavro::python {

// Builds the submodule and attaches it to `module` as `eval` (and to __all__).
bool register_eval(PyObject* module) {
  b::Ref sub = b::Ref::steal(b::new_submodule(
      kModule,
      "Evaluation: deterministic scorers (exact_match, contains, regex_match,\n"
      "levenshtein, json_valid, json_schema, numeric_range) that turn a ScorerInput\n"
      "into a ScorerResult, and trace_scorer with TraceAssertion checks of a run's\n"
      "trace events."));
  if (!sub) return false;
  for (const b::ClassDef* def : {&kScorerResult, &kScorerInput, &kTraceAssertion}) {
    if (!b::add_class(sub.get(), *def)) return false;
  }
  for (const b::MethodDef& f : kFunctions) {
    if (!b::add_function(sub.get(), f)) return false;
  }
  return b::add_submodule(module, kModule, sub.release());
}

}  // namespace kavro::python
