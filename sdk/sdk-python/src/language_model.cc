// Language models from Python: LanguageModelConfig, LanguageModel (generate,
// stream, stream_iter, list_providers), the result classes Response,
// StreamChunk and Usage, and AsyncStreamHandle.
//
// A call reads its keywords, resolves model and provider, builds the request,
// takes the provider from the object's cache (building it on first use) and
// chooses the parent trace context, all on the calling thread with the GIL:
// every error up to there is raised by the call itself. Only then does it
// hand request, provider and context to a body on the shared runtime
// (lm/model_call.h). Resolution, request building and the option parsers are
// core code; this file converts Python values and wraps results.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binding/args.h"
#include "binding/async_iter.h"
#include "binding/asyncio.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/json.h"
#include "binding/members.h"
#include "binding/python.h"
#include "binding/ref.h"
#include "binding/registry.h"
#include "binding/sdk_module.h"
#include "http/client.h"
#include "lm/model_call.h"
#include "lm/core/otel_spans.h"
#include "lm/resolution.h"
#include "observability.h"
#include "registration.h"
#include "telemetry/spans.h"
#include "util/env.h"

namespace b = kavro::binding;
namespace lm = kavro::lm;
namespace tel = kavro::telemetry;

namespace kavro::python {
namespace {

// The Python module name that all six class definitions below give as their own.
constexpr const char* kModule = "kavro._core";

// The value boxed in a LanguageModelConfig. An empty field means no default is configured, and it
// is handed to model resolution in that state. model_new copies the struct, so a LanguageModel
// keeps its own defaults from then on.
struct ConfigValue {
  std::optional<std::string> default_model;
  std::optional<std::string> default_provider;
};

// The value boxed in a LanguageModel. Each one makes its own cache, so two models with equal
// configurations do not share providers. The cache sits behind a unique_ptr, which lets the struct
// be moved into its box whether or not the cache itself can be moved.
struct ModelValue {
  ConfigValue config;
  std::unique_ptr<lm::ProviderCache> provider_cache = std::make_unique<lm::ProviderCache>();
};

using StreamState = b::AsyncIterState<lm::ChunkRecord>;
using StreamStatePtr = std::shared_ptr<StreamState>;

// Declared ahead because the functions below make instances of these classes, while the
// definitions at the end of the file take those functions' addresses. Without `extern`, each line
// would be a definition of a const object.
extern const b::ClassDef kConfigClass;
extern const b::ClassDef kModelClass;
extern const b::ClassDef kResponseClass;
extern const b::ClassDef kChunkClass;
extern const b::ClassDef kHandleClass;
extern const b::ClassDef kUsageClass;

// Functions that return bool use this as `return raise_value_error(...), false`: the comma sets
// the Python error first, drops the pointer and yields false.
PyObject* raise_value_error(std::string_view text) { return b::raise(PyExc_ValueError, text); }

// --- keywords -----------------------------------------------------------------------------

// The keyword's value (borrowed), or nullptr when absent or None. The dict is
// the binding's own collection of the call's keywords: str keys only.
PyObject* keyword(PyObject* kwargs, const char* key) {
  // A call without extra keywords may have no dict at all, and then every option counts as absent.
  if (kwargs == nullptr) return nullptr;
  PyObject* v = PyDict_GetItemString(kwargs, key);
  return v == Py_None ? nullptr : v;
}

// The convention of the three get_optional readers: true with `out` untouched when the keyword is
// absent or None, true with `out` set when it is usable, false with a Python error set otherwise.
bool get_optional_string(PyObject* kwargs, const char* key, std::optional<std::string>& out) {
  PyObject* v = keyword(kwargs, key);
  if (v == nullptr) return true;
  if (!PyUnicode_Check(v)) return raise_value_error(fmt::format("Expected `{}` to be a string", key)), false;
  // Converted into a local first, so `out` is still empty if the text cannot be held as UTF-8.
  std::string text;
  if (!b::utf8_text(v, text, key)) return false;
  out = std::move(text);
  return true;
}

bool get_optional_f32(PyObject* kwargs, const char* key, std::optional<float>& out) {
  PyObject* v = keyword(kwargs, key);
  if (v == nullptr) return true;
  double d = 0;
  if (!b::load(v, key, d)) {
    // The loader's own error is dropped so that the caller sees one ValueError naming the keyword,
    // whatever kind of value was passed.
    PyErr_Clear();
    return raise_value_error(fmt::format("Expected `{}` to be a float", key)), false;
  }
  // The value arrives as a double but the request holds a float. A number such as 1e39 is a fine
  // double yet lies above the largest float, about 3.4e38, so it is refused with the range in the
  // message rather than turned into infinity.
  std::optional<float> narrowed = lm::narrow_f32(d);
  if (!narrowed) {
    return raise_value_error(fmt::format("Expected `{}` to be a float: a finite number from {} to {} (got {})", key,
                                         -std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), d)),
           false;
  }
  out = narrowed;
  return true;
}

// Unlike its two siblings this reader serves a single keyword, so the name is fixed. Both -1 and
// 4294967296 fall just outside the range and end in the ValueError below; 0 is accepted.
bool get_optional_u32(PyObject* kwargs, std::optional<uint32_t>& out) {
  PyObject* v = keyword(kwargs, "max_tokens");
  if (v == nullptr) return true;
  // int and bool only (float and str are refused), then 0..4294967295.
  uint32_t n = 0;
  if (!b::load(v, "max_tokens", n)) {
    PyErr_Clear();
    return raise_value_error(
               fmt::format("Expected `max_tokens` to be an integer from 0 to {}", std::numeric_limits<uint32_t>::max())),
           false;
  }
  out = n;
  return true;
}

// --- prompt -------------------------------------------------------------------------------

// Looks `key` up in a dict (or subclass); nullptr with no error when absent.
bool lookup(PyObject* dict, const char* key, b::Ref& out) {
  b::Ref k = b::Ref::steal(PyUnicode_FromString(key));
  if (!k) return false;
  // The WithError variant is needed because the dict belongs to the caller: hashing or comparing
  // its keys can run Python code that raises, and that must not be mistaken for a missing key.
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (v == nullptr && PyErr_Occurred()) return false;
  // A null `v` leaves `out` empty, which callers test as "missing". A key whose value is None
  // gives a non-empty reference, so callers that treat None as absent have to check for it
  // themselves.
  out = b::Ref::borrow(v);
  return true;
}

// A text member of the prompt: a value that is no str is refused under the
// member's name; a str UTF-8 cannot hold is placed in the prompt, at `where`.
template <class Where>
bool prompt_text(PyObject* v, const char* key, std::string& out, Where&& where) {
  if (!PyUnicode_Check(v)) return b::load(v, key, out);
  return b::utf8_text_at(v, out, "prompt", where);
}

// Tool call `j` of the prompt's message `i`.
bool convert_tool_call(PyObject* item, Py_ssize_t i, Py_ssize_t j, lm::ToolCall& out) {
  // All three members must be present before any is converted, so a call with a bad `id` and no
  // `arguments` reports the missing member. A None value counts as present here and is judged by
  // the conversion.
  if (!PyDict_Check(item)) return raise_value_error("Each tool_call must be a dict"), false;
  b::Ref id, name, arguments;
  if (!lookup(item, "id", id)) return false;
  if (!id) return raise_value_error("tool_call missing 'id'"), false;
  if (!lookup(item, "name", name)) return false;
  if (!name) return raise_value_error("tool_call missing 'name'"), false;
  if (!lookup(item, "arguments", arguments)) return false;
  if (!arguments) return raise_value_error("tool_call missing 'arguments'"), false;
  // Returns a callable, so the position is formatted only when that callable is invoked. For
  // message 2 and its first tool call, at("id") yields " at [2]['tool_calls'][0]['id']".
  auto at = [i, j](const char* key) {
    return [i, j, key] { return fmt::format(" at [{}]['tool_calls'][{}]['{}']", i, j, key); };
  };
  if (!prompt_text(id.get(), "id", out.id, at("id")) || !prompt_text(name.get(), "name", out.name, at("name"))) {
    return false;
  }
  // A str is taken as it stands, as JSON text already written by the caller. Any other value is
  // serialized, so the dict {"city": "Oslo"} and its JSON text are both accepted. Serializing a
  // str here would wrap it in a second pair of quotes.
  if (PyUnicode_Check(arguments.get())) return b::utf8_text_at(arguments.get(), out.arguments, "prompt", at("arguments"));
  // The extra `()` builds the position text at once, since this function is given the finished
  // text and not a callable.
  return b::py_json_dumps(arguments.get(), out.arguments, "prompt", at("arguments")());
}

// The prompt's message `i`.
bool convert_message(PyObject* dict, Py_ssize_t i, lm::PromptMessage& out) {
  // The same deferred position text as for tool calls, one level up: for message 0, at("role")
  // yields " at [0]['role']".
  auto at = [i](const char* key) { return [i, key] { return fmt::format(" at [{}]['{}']", i, key); }; };
  b::Ref role, content, tool_calls, tool_call_id;
  if (!lookup(dict, "role", role)) return false;
  if (!role) return raise_value_error("Chat message missing 'role' field"), false;
  std::string role_text;
  if (!prompt_text(role.get(), "role", role_text, at("role"))) return false;
  // The role is settled before the other members are looked at, so an unknown role is the error
  // raised even if `content` is unusable too.
  auto parsed = lm::parse_role(role_text);
  if (!parsed) return raise_value_error(parsed.error()), false;
  out.role = *parsed;
  if (!lookup(dict, "content", content)) return false;
  // A message without `content` keeps an empty text, which suits an assistant turn that only
  // called tools. An explicit None is not the same as leaving it out: it goes to prompt_text like
  // any other value that is no str, whereas `tool_calls` and `tool_call_id` below accept None as
  // absent.
  if (content && !prompt_text(content.get(), "content", out.content, at("content"))) return false;
  if (!lookup(dict, "tool_calls", tool_calls)) return false;
  if (tool_calls && tool_calls.get() != Py_None) {
    if (!PyList_Check(tool_calls.get())) return raise_value_error("tool_calls must be a list"), false;
    std::vector<lm::ToolCall> calls;
    // The size is read on each round because serializing a call's arguments may run Python code
    // that changes this very list; a size kept from the start could then index past its end.
    for (Py_ssize_t j = 0; j < PyList_Size(tool_calls.get()); ++j) {
      b::Ref item = b::Ref::borrow(PyList_GetItem(tool_calls.get(), j));
      lm::ToolCall call;
      if (!convert_tool_call(item.get(), i, j, call)) return false;
      calls.push_back(std::move(call));
    }
    // Handed over only once every call has converted, so a faulty call never leaves a partial list
    // in the message.
    out.tool_calls = std::move(calls);
  }
  if (!lookup(dict, "tool_call_id", tool_call_id)) return false;
  if (tool_call_id && tool_call_id.get() != Py_None) {
    std::string id;
    if (!prompt_text(tool_call_id.get(), "tool_call_id", id, at("tool_call_id"))) return false;
    out.tool_call_id = std::move(id);
  }
  return true;
}

// Appends the prompt's messages to `out` in order. A plain string becomes one user message, and a
// list may mix strings and dicts: ["Hi", {"role": "assistant", "content": "Hello"}] gives a user
// message and then an assistant one. An empty list passes and adds nothing. On failure `out` may
// already hold the messages before the faulty item, so the caller has to discard it.
bool parse_prompt(PyObject* prompt, std::vector<lm::PromptMessage>& out) {
  if (PyUnicode_Check(prompt)) {
    std::string text;
    if (!b::utf8_text(prompt, text, "prompt")) return false;
    out.push_back({lm::MessageRole::User, std::move(text), {}, {}});
    return true;
  }
  // Lists and their subclasses only: a tuple or a generator is refused, since the loop below
  // relies on the list functions.
  if (!PyList_Check(prompt)) return raise_value_error("Prompt must be a string or a list of message dictionaries"), false;
  // The size is read again every round: converting an item may run Python code.
  for (Py_ssize_t i = 0; i < PyList_Size(prompt); ++i) {
    b::Ref item = b::Ref::borrow(PyList_GetItem(prompt, i));
    if (PyDict_Check(item.get())) {
      lm::PromptMessage m;
      if (!convert_message(item.get(), i, m)) return false;
      out.push_back(std::move(m));
    } else if (PyUnicode_Check(item.get())) {
      std::string text;
      if (!b::utf8_text_at(item.get(), text, "prompt", [i] { return fmt::format(" at [{}]", i); })) return false;
      out.push_back({lm::MessageRole::User, std::move(text), {}, {}});
    } else {
      return raise_value_error("Each chat message must be a dict with 'role' and 'content' or a string"), false;
    }
  }
  return true;
}

// --- parent trace context -----------------------------------------------------------------

std::shared_ptr<const lm::ParentContext> parent_of(tel::Context context) {
  return std::make_shared<lm::OtelParentContext>(std::move(context));
}

// The span the Python layer reports as current: a context, none, or false
// with a Python error set.
bool current_span_context(std::optional<tel::Context>& out) {
  // The module handle is static, so it is made on the first call and kept for later ones.
  static b::SdkModule tracing("kavro.tracing");
  b::Ref get_info = tracing.attr("get_current_span_info");
  b::Ref info = get_info ? b::Ref::steal(PyObject_CallNoArgs(get_info.get())) : b::Ref();
  // Covers both a failed attribute lookup and a failed call, because `info` stays empty in either
  // case and the Python error is already set.
  if (!info) return false;
  if (info.get() == Py_None) return true;
  std::string ids[2];
  const char* names[2] = {"trace_id", "span_id"};
  for (int i = 0; i < 2; ++i) {
    b::Ref attr = b::Ref::steal(PyObject_GetAttrString(info.get(), names[i]));
    if (!attr) return false;
    // Going through str() lets the span info carry ids of another type, as long as their text form
    // is the id.
    b::Ref text = b::Ref::steal(PyObject_Str(attr.get()));
    if (!text || !b::utf8_text(text.get(), ids[i], names[i])) return false;
  }
  // An empty id cannot form a usable header, so this counts as "no current span" and not as a
  // failure. The caller then goes on to its next source.
  if (ids[0].empty() || ids[1].empty()) return true;
  // Writes the two ids as a W3C traceparent, so that they pass through the same extraction as real
  // headers. The leading 00 is the format's version and the trailing 01 its flags, marking the
  // parent as sampled; ids A and B give "00-A-B-01".
  out = tel::extract_context_from_runtime_message({{"traceparent", fmt::format("00-{}-{}-01", ids[0], ids[1])}});
  return true;
}

// The trace headers the worker keeps for the running handler.
bool worker_trace_context(std::optional<tel::Context>& out) {
  static b::SdkModule sdk_worker("kavro.worker");
  b::Ref var = sdk_worker.attr("_trace_metadata");
  if (!var) return false;
  // Calls `get` with no arguments. If that raises, as a context variable does when it has neither
  // a value nor a default, the result is false with the error still set; choose_parent clears it.
  b::Ref value = b::Ref::steal(PyObject_CallMethod(var.get(), "get", nullptr));
  if (!value) return false;
  b::StrMap headers;
  // The headers must be a dict that loads as a string map. Anything else is treated as having no
  // worker context, and the loader's error is cleared.
  if (!PyDict_Check(value.get()) || !b::load(value.get(), "_trace_metadata", headers)) {
    PyErr_Clear();
    return false;
  }
  out = tel::extract_context_from_runtime_message(tel::Metadata(headers.begin(), headers.end()));
  return true;
}

// The SDK's Python layer (kavro.context) is not installed: the core module
// used on its own has no runtime context rather than an error.
bool is_missing_python_layer(PyObject* exc) {
  if (exc == nullptr || !PyErr_GivenExceptionMatches(exc, PyExc_ModuleNotFoundError)) return false;
  // The exception's `name` tells which module was not found. Checking it keeps other import
  // failures visible: if kavro.context exists but imports a package that does not, `name` is that
  // package, the test fails and choose_parent raises the error.
  b::Ref name = b::Ref::steal(PyObject_GetAttrString(exc, "name"));
  if (!name) {
    // This function only answers a question, so an error from its own attribute lookup must not
    // stay pending beside the exception under test.
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(name.get())) return false;
  std::optional<std::string> text = b::strict_text(name.get());
  return text && (*text == "kavro" || *text == "kavro.context");
}

// The parent of the call's span: the current span, else the runtime context
// of the execution (which decides alone when present), else the worker's
// trace headers. Only a failure to read the runtime context is raised.
bool choose_parent(std::shared_ptr<const lm::ParentContext>& out) {
  // True with `out` still null means the call simply has no parent; false means a Python error is
  // set.
  std::optional<tel::Context> found;
  if (current_span_context(found) && found) {
    out = parent_of(std::move(*found));
    return true;
  }
  // Tracing is optional, so a failure to read the current span is dropped. It has to be cleared
  // before more Python code runs, because an error left pending would surface later as if another
  // call had raised it.
  PyErr_Clear();
  auto runtime = get_runtime_context_from_contextvar();
  // Without the Python layer the search ends here with no parent, and the worker's headers are not
  // tried.
  if (!runtime && is_missing_python_layer(runtime.error().get())) return true;
  if (!runtime) {
    PyObject* exc = runtime.error().get();
    // Raises the very exception object that was caught, under its own type, so callers see the
    // original error and not a wrapped one.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    return false;
  }
  if (*runtime) {
    // A runtime context without a parent still ends the search: the call gets none, even if the
    // worker holds trace headers.
    if ((*runtime)->parent) out = parent_of(std::move(*(*runtime)->parent));
    return true;
  }
  found.reset();
  if (worker_trace_context(found) && found) out = parent_of(std::move(*found));
  // Whatever went wrong with the worker's headers costs only the parent. The error is cleared
  // because returning true with one pending would break the calling convention.
  PyErr_Clear();
  return true;
}

// --- the call -----------------------------------------------------------------------------

struct PreparedCall {
  // What prepare_call hands to a call's body. `provider` is optional only because it is filled
  // late: once prepare_call has returned true it is set, and the callers dereference it without a
  // check. `parent` may be null even then. `model` repeats the resolved name for the two streaming
  // calls, which pass it on beside the request.
  lm::GenerateRequest request;
  std::string model;
  std::optional<lm::ProviderKind> provider;
  std::shared_ptr<const lm::ParentContext> parent;
};

// Tells prepare_call which signature to bind against and at which point to check the `user`
// keyword; all else is the same for the three calls.
enum class CallKind { Generate, Stream, StreamIter };

// The options every call reads from its keywords; any other keyword is
// refused. The schema goes by two names: `response_schema`, and
// `response_schema_kw`, the name generate and stream once took alone.
constexpr std::string_view kCallOptions[] = {
    "model", "provider", "system_prompt", "temperature", "top_p", "max_tokens", "response_format",
    "response_schema", "response_schema_kw", "tools", "tool_choice", "previous_response_id", "built_in_tools", "user"};
const b::Params kGenerate("generate", {"prompt", "**kwargs"});
const b::Params kStream("stream", {"prompt", "**kwargs"});
const b::Params kStreamIter("stream_iter", {"prompt", "**kwargs"});

// Everything a call does before its body exists, in the order that decides
// which of several faults is raised.
bool prepare_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, CallKind kind,
                  PreparedCall& out) {
  const b::Params& params = kind == CallKind::Generate ? kGenerate : kind == CallKind::Stream ? kStream : kStreamIter;
  // Owns the bound arguments. `prompt` and `kwargs` are plain pointers taken from it, so it has to
  // stay in scope until the prompt has been parsed.
  b::Args bound;
  if (!bound.bind(params, args, nargs, kwnames)) return false;
  PyObject* prompt = bound[0];
  PyObject* kwargs = bound.extra_kwargs();
  // A misspelt option (max_token=) would otherwise go unnoticed and the call
  // would run with the default in its place.
  if (!b::only_known_keywords(params, kwargs, std::span(kCallOptions))) return false;
  // A reference into the Python object and not a copy, so a provider built by this call stays in
  // the object's cache for the next one.
  ModelValue& model = b::unbox<ModelValue>(self);

  std::optional<std::string> model_kw, provider_kw;
  lm::CallOptions options;
  std::optional<std::string> schema_alias;
  // The && chain stops at the first failure, so the order of the lines decides the error: with
  // both `model` and `temperature` unusable, `model` is reported. stream_iter reads `user` here,
  // while the other two calls read it after parse_options. With an unusable `user` and a `tools`
  // text that does not parse, stream_iter therefore reports `user` and generate reports the tools.
  bool ok = get_optional_string(kwargs, "model", model_kw) && get_optional_string(kwargs, "provider", provider_kw) &&
            get_optional_string(kwargs, "system_prompt", options.system_prompt) &&
            get_optional_f32(kwargs, "temperature", options.temperature) &&
            get_optional_f32(kwargs, "top_p", options.top_p) && get_optional_u32(kwargs, options.max_tokens) &&
            (kind != CallKind::StreamIter || get_optional_string(kwargs, "user", options.user)) &&
            get_optional_string(kwargs, "response_format", options.response_format) &&
            get_optional_string(kwargs, "response_schema", options.response_schema) &&
            get_optional_string(kwargs, "response_schema_kw", schema_alias) &&
            get_optional_string(kwargs, "tools", options.tools) &&
            get_optional_string(kwargs, "tool_choice", options.tool_choice) &&
            get_optional_string(kwargs, "previous_response_id", options.previous_response_id) &&
            get_optional_string(kwargs, "built_in_tools", options.built_in_tools);
  if (!ok) return false;
  if (schema_alias) {
    // Passing both names is refused even when the texts are equal, so neither silently wins over
    // the other.
    if (options.response_schema) {
      return raise_value_error("Pass the schema once: `response_schema` and `response_schema_kw` are one option"),
             false;
    }
    // Folded into the main name before parse_options runs, so everything after this point knows
    // just one schema option.
    options.response_schema = std::move(schema_alias);
  }
  auto parsed = lm::parse_options(options);
  if (!parsed) return raise_value_error(parsed.error()), false;
  if (kind != CallKind::StreamIter && !get_optional_string(kwargs, "user", options.user)) return false;

  // The call's own keywords and the configured defaults go in together, and the resolver decides
  // between them. This runs before the prompt is read, so a model that cannot be resolved is
  // reported ahead of a faulty prompt.
  auto resolved = lm::resolve_model_and_provider(model_kw, provider_kw, model.config.default_model,
                                                 model.config.default_provider);
  if (!resolved) return raise_value_error(resolved.error()), false;
  std::vector<lm::PromptMessage> messages;
  if (!parse_prompt(prompt, messages)) return false;
  out.request = lm::build_request(resolved->model, std::move(messages), options, std::move(*parsed));
  // Moved only now, because build_request above still reads the name.
  out.model = std::move(resolved->model);

  // The provider is fetched after the request is built, so a faulty option or prompt never causes
  // one to be created. It must precede the check below, which asks the provider itself what it can
  // carry.
  auto provider = model.provider_cache->get_or_init(resolved->provider);
  if (!provider) return b::raise(PyExc_ValueError, provider.error()), false;
  // An option the provider cannot carry is refused here, by the call, as the
  // provider itself would refuse it before sending.
  if (auto st = lm::refuse_uncarried_options(out.request, provider->provider()->carried_options(), resolved->provider);
      !st) {
    return b::raise(PyExc_ValueError, st.error()), false;
  }
  out.provider = std::move(*provider);
  // Last, and on the calling thread, because the current span and the context variables belong to
  // the caller's context; the call's body runs on another executor and cannot look them up there.
  return choose_parent(out.parent);
}

// Turns an SdkError from a running call into a ValueError on its awaitable, the same type
// prepare_call uses for most faults.
b::ExceptionFor<SdkError> value_error_for = b::raise_as<&PyExc_ValueError>;

// If prepare_call fails, null is returned with the error set, so generate() itself raises and no
// awaitable exists. Later failures reach the caller through the awaitable. `call.model` is not
// passed on, since the response has a model member of its own.
PyObject* model_generate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PreparedCall call;
    if (!prepare_call(self, args, nargs, kwnames, CallKind::Generate, call)) return nullptr;
    // On the transfer thread: the request, its response and the call's end
    // happen there, and only the outcome crosses to the loop.
    return b::to_awaitable_on(
        http::transfer_executor(),
        lm::generate_call(std::move(*call.provider), std::move(call.request), std::move(call.parent)),
        [](lm::GenerateResponse r) { return b::make_instance(kResponseClass, std::move(r)); }, value_error_for);
  });
}

// Takes the vector by value so that each record can be moved, not copied, into its StreamChunk.
PyObject* chunk_list(std::vector<lm::ChunkRecord> chunks) {
  return b::list_of(chunks, [](lm::ChunkRecord& c) { return b::make_instance(kChunkClass, std::move(c)); });
}

// Follows the same path as model_generate, except that the body gathers the whole stream and
// chunk_list turns the result into one Python list. The caller sees no chunk until the stream has
// ended; model_stream_iter is the call that delivers them one by one.
PyObject* model_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PreparedCall call;
    if (!prepare_call(self, args, nargs, kwnames, CallKind::Stream, call)) return nullptr;
    return b::to_awaitable_on(http::transfer_executor(),
                              lm::collect_stream(std::move(*call.provider), std::move(call.request),
                                                 std::move(call.parent), std::move(call.model)),
                              chunk_list, value_error_for);
  });
}

// Returns the handle directly and not an awaitable, so the result goes straight into `async for`
// without an `await`.
PyObject* model_stream_iter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PreparedCall call;
    if (!prepare_call(self, args, nargs, kwnames, CallKind::StreamIter, call)) return nullptr;
    // The lambda captures `call` by reference and moves its members out. It may therefore run only
    // once, and only before this function returns; after that `call` is gone.
    auto state = b::open_async_iter<lm::ChunkRecord>(
        lm::kStreamChannelCapacity,
        [&](rt::Sender<lm::StreamItem> tx) {
          return lm::forward_stream(std::move(*call.provider), std::move(call.request), std::move(call.parent),
                                    std::move(call.model), std::move(tx));
        },
        http::transfer_executor());
    // The handle boxes the shared pointer to the iterator state, which handle_anext takes out
    // again for each step.
    return b::make_instance(kHandleClass, std::move(state));
  });
}

// Ignores the object: the list does not depend on its configuration or on which providers its
// cache holds.
PyObject* model_list_providers(PyObject*, PyObject*) {
  return b::guard([&]() -> PyObject* {
    return b::to_python(lm::list_providers());
  });
}

// --- LanguageModelConfig and LanguageModel ------------------------------------------------

const b::Params kConfigNew("LanguageModelConfig", {"default_model=None", "default_provider=None"});
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    ConfigValue v;
    if (!b::parse_tuple(kConfigNew, args, kwargs, v.default_model, v.default_provider)) return nullptr;
    return b::make_instance(type, std::move(v));
  });
}

// LM_MODEL takes precedence, and LM_DEFAULT_MODEL is read only when the first gives no value.
// Variables that are not set leave their field empty without an error here; a model or provider
// that is still lacking shows up when a call tries to resolve it.
PyObject* config_from_environment(PyObject*, PyObject*) {
  return b::guard([&]() -> PyObject* {
    ConfigValue v;
    v.default_model = env::get("LM_MODEL");
    if (!v.default_model) v.default_model = env::get("LM_DEFAULT_MODEL");
    v.default_provider = env::get("LM_PROVIDER");
    return b::make_instance(kConfigClass, std::move(v));
  });
}

const b::Params kModelNew("LanguageModel", {"config=None"});
PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    // Starts as None so that LanguageModel() and LanguageModel(None) both keep the empty default
    // configuration.
    PyObject* config = Py_None;
    if (!b::parse_tuple(kModelNew, args, kwargs, config)) return nullptr;
    ModelValue v;
    if (config != Py_None) {
      PyTypeObject* config_type = b::type_of(kConfigClass);
      if (config_type == nullptr) return nullptr;
      // unbox reads the object's memory as a boxed ConfigValue, so the type has to be established
      // first. The comparison is exact: an instance of a subclass is refused as well.
      if (Py_TYPE(config) != config_type)
        return b::detail::type_mismatch(config, "config", "LanguageModelConfig"), nullptr;
      // Copies the two strings, so the model does not need the config object to stay alive.
      v.config = b::unbox<ConfigValue>(config);
    }
    return b::make_instance(type, std::move(v));
  });
}

// --- Response, StreamChunk, Usage ---------------------------------------------------------

// Model answers keep the whole unsigned 64-bit range as exact ints.
PyObject* exact_json(const std::optional<json::Value>& v) { return b::optional_json_to_py(v, b::Unsigned::Exact); }

PyObject* usage_of(const std::optional<lm::Usage>& usage) {
  return usage ? b::make_instance(kUsageClass, *usage) : b::none();
}

// Gives None when the model reported no tool calls member and a list otherwise, which may be
// empty. `arguments` stays JSON text and is not parsed into a dict, so it can go back into a
// prompt's `tool_calls` unchanged.
PyObject* tool_calls_of(const std::optional<std::vector<lm::ToolCall>>& calls) {
  if (!calls) return b::none();
  return b::list_of(*calls, [](const lm::ToolCall& c) -> PyObject* {
    b::Ref d = b::Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (auto [key, value] :
         {std::pair{"id", &c.id}, std::pair{"name", &c.name}, std::pair{"arguments", &c.arguments}}) {
      b::Ref s = b::Ref::steal(b::to_python(*value));
      // PyDict_SetItemString takes a reference of its own, so `s` releases its one at the end of
      // each round. On failure `d` is released too, and no half-filled dict escapes.
      if (!s || PyDict_SetItemString(d.get(), key, s.get()) != 0) return nullptr;
    }
    // Hands the only reference to the list being built; returning d.get() would leave a pointer to
    // a dict that the Ref has just released.
    return d.release();
  });
}

// A member of a completed chunk's completion, converted by F; None on the
// other chunks.
template <auto M, auto F>
PyObject* of_completion(const lm::ChunkRecord& c) {
  // M names the completion's field and F turns it into a Python object. With <&CC::usage,
  // usage_of>, a chunk without a completion gives None, and one with a completion gives its Usage,
  // or None again if the provider sent none.
  return c.completion ? F((*c.completion).*M) : b::none();
}
// Gives the general to_python one fixed signature, so that it can serve as the F argument of
// of_completion.
PyObject* text_of(const std::optional<std::string>& text) { return b::to_python(text); }

// A chunk without a block type answers False for every kind, so is_text and is_thinking can both
// be False on the same chunk.
PyObject* chunk_is(PyObject* self, std::string_view kind) {
  const auto& block = b::unbox<lm::ChunkRecord>(self).block_type;
  return b::to_python(block.has_value() && *block == kind);
}
PyObject* chunk_is_thinking(PyObject* self, PyObject*) {
  return b::guard([&] { return chunk_is(self, "thinking"); });
}
PyObject* chunk_is_text(PyObject* self, PyObject*) {
  return b::guard([&] { return chunk_is(self, "text"); });
}

// --- AsyncStreamHandle --------------------------------------------------------------------

PyObject* handle_aiter(PyObject* self) {
  // The handle is its own iterator. Starting a second `async for` on it continues with the same
  // state and does not start the request again.
  return b::guard([&] { return b::aiter_self(self); });
}

// Takes one step of the stream: the next record is moved into a StreamChunk, and a stream that
// fails raises ValueError, as the awaitables of the other two calls do.
PyObject* handle_anext(PyObject* self) {
  return b::guard([&]() -> PyObject* {
    return b::anext(b::unbox<StreamStatePtr>(self),
                    [](lm::ChunkRecord c) { return b::make_instance(kChunkClass, std::move(c)); }, PyExc_ValueError);
  });
}

using R = lm::GenerateResponse;
using C = lm::ChunkRecord;
using CC = lm::ChunkCompletion;
using U = lm::Usage;

constexpr const char* kStreamIterDoc =
    "Stream generation with true async iteration.\n\n"
    "Returns an async iterator that yields chunks one at a time as they arrive,\n"
    "enabling real-time token-by-token streaming.\n\n"
    "Usage (the text arrives in \"delta\" chunks; the last chunk, \"completed\", repeats\n"
    "the whole text with the usage and carries the tool calls the model asked for):\n"
    "```python\n"
    "async for chunk in lm.stream_iter(prompt=\"Hello\"):\n"
    "    if chunk.chunk_type == \"delta\":\n"
    "        print(chunk.text, end=\"\", flush=True)\n"
    "```";

constexpr const char* kGenerateDoc =
    "Ask the model for one whole answer.\n\n"
    "prompt is a text (one user message) or a list of texts and message dicts. A\n"
    "message dict has \"role\" (\"system\", \"user\" or \"assistant\"; there is no\n"
    "\"tool\" role) and \"content\" (a text); an assistant turn that called tools\n"
    "adds \"tool_calls\" ([{\"id\", \"name\", \"arguments\"}]), and a tool's result is\n"
    "a user message with \"tool_call_id\":\n"
    "    {\"role\": \"user\", \"content\": \"18 C\", \"tool_call_id\": \"call_1\"}\n"
    "Every system message reaches the model, with system_prompt first.\n\n"
    "Keywords, all optional (structured ones are JSON text):\n"
    "  model, provider: \"provider/model\" picks the provider; a bare model name\n"
    "    needs provider= (or the configuration's default provider).\n"
    "  system_prompt; temperature, top_p (finite floats); max_tokens (an int from 0\n"
    "    to 4294967295).\n"
    "  response_format: \"text\", \"json\" or \"json_schema\"; response_schema (also\n"
    "    taken as response_schema_kw): the JSON Schema, or {\"name\", \"schema\",\n"
    "    \"strict\"}.\n"
    "  tools: a list of functions, each {\"name\", \"description\", \"parameters\" (a\n"
    "    JSON Schema), \"strict\"}, or as OpenAI writes them, {\"type\": \"function\",\n"
    "    \"function\": {...}}.\n"
    "  tool_choice: \"auto\", \"none\", \"required\", a function's name, or\n"
    "    {\"type\": \"function\", \"function\": {\"name\": ...}}.\n"
    "  previous_response_id: continue an earlier response (openai only).\n"
    "  built_in_tools: hosted tools, [\"web_search\"] (openai, anthropic, google),\n"
    "    \"code_interpreter\" and \"file_search\" (openai), \"web_fetch\" (anthropic).\n"
    "  user: an end user's id.\n"
    "A provider refuses (ValueError) previous_response_id or a hosted tool it cannot\n"
    "carry. Where an API has no place for them these are not sent: user (sent by\n"
    "Chat Completions services and azure only), a tool's strict (anthropic,\n"
    "google), a schema's name and strict (google), temperature and top_p for\n"
    "reasoning models (o1, o3, o4, gpt-5; a warning is logged).\n\n"
    "Returns an awaitable of a Response. Raises ValueError at the call for a prompt,\n"
    "option or model it cannot use and TypeError for an unknown keyword; the awaitable\n"
    "raises ValueError when the provider fails (HTTP error, time-out, unreadable\n"
    "answer).";

constexpr const char* kStreamDoc =
    "Stream the answer and return all of its chunks at once.\n\n"
    "Takes the prompt and keywords of generate(). Returns an awaitable of the list\n"
    "of StreamChunk in arrival order: \"content_block_start\", \"delta\" (the text\n"
    "as it came), \"content_block_stop\", and last \"completed\" with the whole text,\n"
    "the usage and the tool calls the model asked for (chunk.tool_calls). Raises as\n"
    "generate() does; a stream that breaks off raises ValueError. stream_iter()\n"
    "hands out each chunk as it arrives.";

// Neither default is exposed as an attribute, so Python code can set them through the constructor
// or from_environment but cannot read them back.
const b::ClassDef kConfigClass{
    kModule,
    "LanguageModelConfig",
    kConfigNew.signature(),
    "Python wrapper for language model configuration.",
    sizeof(b::Boxed<ConfigValue>),
    config_new,
    b::dealloc_boxed<ConfigValue>,
    {b::static_method(b::noargs_function("from_environment", config_from_environment))},
    {},
    {},
};

const b::ClassDef kModelClass{
    kModule,
    "LanguageModel",
    kModelNew.signature(),
    "Python wrapper for the simplified LanguageModel API.\n\n"
    "generate() and stream() return awaitables: asyncio futures of the running event\n"
    "loop whose work starts at the call, so they are called inside a running loop\n"
    "(in an async function: asyncio.run(lm.generate(...)) has no loop yet);\n"
    "cancelling the future cancels the call.",
    sizeof(b::Boxed<ModelValue>),
    model_new,
    b::dealloc_boxed<ModelValue>,
    {
        b::fast_method(kGenerate, model_generate, kGenerateDoc),
        b::fast_method(kStream, model_stream, kStreamDoc),
        b::fast_method(kStreamIter, model_stream_iter, kStreamIterDoc),
        b::noargs_method("list_providers", model_list_providers),
    },
    {},
    {},
};

// No constructor is given, since instances come from model_generate. `text` and `content` read the
// same field, so the two names cannot differ.
const b::ClassDef kResponseClass{
    kModule,
    "Response",
    nullptr,
    "Python wrapper around the core generate response.",
    sizeof(b::Boxed<R>),
    nullptr,
    b::dealloc_boxed<R>,
    {},
    {
        b::member<&R::id>("id"),
        b::member<&R::model>("model"),
        b::member<&R::text>("text"),
        b::member<&R::text>("content"),
        b::member<&R::created>("created"),
        b::member<&R::usage, usage_of>("usage"),
        b::member<&R::finish_reason>("finish_reason"),
        b::member<&R::tool_calls, tool_calls_of>("tool_calls"),
        b::member<&R::object, exact_json>("object"),
        b::member<&R::raw, exact_json>("raw"),
    },
    {},
};

// The plain members are read straight from the record. The five computed ones live in its
// completion, so they go through of_completion and give None on chunks that have none.
const b::ClassDef kChunkClass{
    kModule,
    "StreamChunk",
    nullptr,
    "Wrapper for streaming chunks.\n\n"
    "Chunk types:\n"
    "- \"content_block_start\": Start of a content block (text or thinking)\n"
    "- \"delta\": Incremental content within a block\n"
    "- \"content_block_stop\": End of a content block\n"
    "- \"completed\": Final response with full text, usage, tool calls, and metadata",
    sizeof(b::Boxed<C>),
    nullptr,
    b::dealloc_boxed<C>,
    {
        b::noargs_method("is_thinking", chunk_is_thinking, "Check if this is a thinking block"),
        b::noargs_method("is_text", chunk_is_text, "Check if this is a text block"),
    },
    {
        b::member<&C::chunk_type>(
            "chunk_type", "Type of chunk: \"content_block_start\", \"delta\", \"content_block_stop\", \"completed\""),
        b::member<&C::text>("text", "Content text (for delta and completed chunks)"),
        b::member<&C::text>("content", "Alias for text (backwards compatibility)"),
        b::member<&C::model>("model", "Model name"),
        b::member<&C::block_type>("block_type", "Block type: \"text\" or \"thinking\" (for start/delta chunks)"),
        b::member<&C::index>("index", "Content block index (0-indexed)"),
        b::member<&C::finished>("finished", "Whether this is the final chunk (completed)"),
        b::computed<of_completion<&CC::finish_reason, text_of>>("finish_reason", "Finish reason (for completed chunks)"),
        b::computed<of_completion<&CC::usage, usage_of>>("usage", "Token usage (for completed chunks)"),
        b::computed<of_completion<&CC::tool_calls, tool_calls_of>>(
            "tool_calls",
            "Tool calls the model asked for (for completed chunks), as in Response.tool_calls: a list of\n"
            "dicts with \"id\", \"name\" and \"arguments\" (JSON text), or None"),
        b::computed<of_completion<&CC::object, exact_json>>(
            "object", "Parsed JSON object (for completed chunks with JSON response)"),
        b::computed<of_completion<&CC::raw, exact_json>>("raw", "Raw API response (for completed chunks)"),
    },
    {},
};

// The box holds only a shared pointer, so deallocating the handle drops one share of the state.
// The async protocol is supplied through type slots and not the method list, and a slot stores a
// void pointer, hence the casts.
const b::ClassDef kHandleClass{
    kModule, "AsyncStreamHandle", nullptr,
    "Async iterator for streaming LLM responses.\n\n"
    "This class implements the Python async iterator protocol (`__aiter__` and `__anext__`),\n"
    "enabling true token-by-token streaming instead of collecting all chunks before returning.\n\n"
    "Usage (print the \"delta\" chunks: the last one, \"completed\", repeats the whole text):\n"
    "```python\n"
    "async for chunk in lm.stream_iter(...):\n"
    "    if chunk.chunk_type == \"delta\":\n"
    "        print(chunk.text, end=\"\", flush=True)\n"
    "```",
    sizeof(b::Boxed<StreamStatePtr>), nullptr, b::dealloc_boxed<StreamStatePtr>, {}, {},
    {
        {Py_am_aiter, reinterpret_cast<void*>(handle_aiter)},
        {Py_am_anext, reinterpret_cast<void*>(handle_anext)},
    },
};

// The prompt/completion names and the input/output names are aliases over the same two fields.
// `total_tokens` is a field of its own and is not summed here, so it shows whatever the core
// recorded.
const b::ClassDef kUsageClass{
    kModule,
    "Usage",
    nullptr,
    "Python wrapper around token usage information.",
    sizeof(b::Boxed<U>),
    nullptr,
    b::dealloc_boxed<U>,
    {},
    {
        b::member<&U::input_tokens>("prompt_tokens"),
        b::member<&U::input_tokens>("input_tokens"),
        b::member<&U::output_tokens>("completion_tokens"),
        b::member<&U::output_tokens>("output_tokens"),
        b::member<&U::total_tokens>("total_tokens"),
        b::member<&U::cached_tokens>(
            "cached_tokens", "Input tokens served from the prompt cache (cache hits). Subset of\n`prompt_tokens`."),
        b::member<&U::cache_creation_tokens>("cache_creation_tokens",
                                             "Input tokens written to the prompt cache on this request (cache "
                                             "writes).\nAnthropic-style providers only."),
    },
    {},
};

}  // namespace

// Module body step 11 (see module.cc).
bool register_language_model(PyObject* module) {
  // Adds the classes in this order and stops at the first failure, returning false; nothing here
  // takes back those already added. A new class in this file needs an entry in this list to appear
  // in the module.
  for (const b::ClassDef* def : {&kConfigClass, &kModelClass, &kResponseClass, &kChunkClass, &kHandleClass, &kUsageClass}) {
    if (!b::add_class(module, *def)) return false;
  }
  return true;
}

}  // namespace kavro::python
