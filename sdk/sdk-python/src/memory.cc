// The memory classes: KavroMemoryRuntime (built from the environment; save,
// search and forget as awaitables) and the read-only views of what those
// answer, KavroMemoryRecord and KavroMemorySearchResult. Arguments are
// checked and converted at the call, before any awaitable exists; the
// operations run on the shared runtime and hold their own reference to the
// memory runtime, so the Python object may go away while they run.
//
// Exceptions: a configuration failure of from_env is ValueError, every other
// core error RuntimeError, both with the error's text; bad scope texts, bad
// metadata JSON and a half-given scope pair are ValueError at the call.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binding/args.h"
#include "binding/asyncio.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/members.h"
#include "binding/ref.h"
#include "binding/registry.h"
#include "http/client.h"
#include "json/json.h"
#include "memory_service/config.h"
#include "memory_service/memory_service.h"
#include "registration.h"
#include "util/numfmt.h"
#include "util/utf8.h"

namespace kavro::python {

namespace b = kavro::binding;
namespace ms = kavro::memory_service;
namespace mc = kavro::memory_service::config;

namespace {

constexpr const char* kModule = "kavro._core";

// What Python sees of a record: the scope as its text, the metadata as
// compact JSON text, no vector.
struct RecordView {
  // Plain strings, owned by the view, so a record is readable without the runtime that produced
  // it.
  std::string id, tenant_id, deployment_id, scope, scope_id, kind, content, metadata_json, embedding_model;
  uint32_t embedding_dim = 0;
  // These three may be unset, which Python sees as None; the strings above have no such state and
  // are at worst empty.
  std::optional<std::string> source_session_id, source_run_id, source_event_id;
  std::string created_at, updated_at;
};

// Holds the whole record by value, so a result depends neither on the list it came in nor on the
// service's own data. Score and distance are carried over unchanged.
struct SearchResultView {
  RecordView record;
  float score = 0;
  float distance = 0;
};

// The methods follow `runtime` without a null test, so a null handle must never be boxed. from_env
// is the only place here that makes a box.
struct RuntimeBox {
  mc::RuntimeHandle runtime;
};

// The functions below make instances of these classes, while the definitions further down name
// those functions, so one side has to be declared first. A const object needs `extern` for that;
// the unnamed namespace still keeps it local to this source.
extern const b::ClassDef kRecord;
extern const b::ClassDef kSearchResult;
extern const b::ClassDef kRuntime;

// Takes the record by value and moves its strings out, so callers with a record they no longer
// need should pass it with std::move. A new field has to be added in three places: RecordView,
// here, and the member list of kRecord.
RecordView view_of(ms::MemoryRecord r) {
  RecordView v;
  v.id = std::move(r.id);
  v.tenant_id = std::move(r.tenant_id);
  v.deployment_id = std::move(r.deployment_id);
  // The scope is the one field that changes its form, from the enum to its text.
  v.scope = std::string(ms::scope_text(r.scope));
  v.scope_id = std::move(r.scope_id);
  v.kind = std::move(r.kind);
  v.content = std::move(r.content);
  v.metadata_json = std::move(r.metadata);
  v.embedding_model = std::move(r.embedding_model);
  v.embedding_dim = r.embedding_dim;
  v.source_session_id = std::move(r.source_session_id);
  v.source_run_id = std::move(r.source_run_id);
  v.source_event_id = std::move(r.source_event_id);
  v.created_at = std::move(r.created_at);
  v.updated_at = std::move(r.updated_at);
  return v;
}

// Lenient scope text of user input: trimmed, ASCII lower-cased; "global" and
// "shared" mean the app scope.
bool parse_native_memory_scope(std::string_view text, ms::MemoryScope& out) {
  // A copy is needed because the lower-casing below writes into it, and `text` is only a view of
  // the caller's string.
  std::string v(utf8::trim(text));
  for (char& c : v) {
    // Works on A to Z alone, without the locale, so the bytes of multi-byte UTF-8 characters stay
    // intact. " Global " is trimmed, becomes "global" and then selects App.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v == "session") out = ms::MemoryScope::Session;
  else if (v == "user") out = ms::MemoryScope::User;
  else if (v == "app" || v == "global" || v == "shared") out = ms::MemoryScope::App;
  else {
    // The message shows the text after trimming and lower-casing: "Team " is reported as `team`.
    // `out` is not touched on this path.
    b::raise(PyExc_ValueError, fmt::format("invalid memory scope `{}`; expected session, user, or app", v));
    return false;
  }
  return true;
}

// Goes by the stage at which the build failed, not by the error's text. Only from_env uses it;
// save, search and forget use py_runtime_error.
PyObject* py_config_error(const mc::MemoryBuildError& e) {
  return e.stage == mc::MemoryBuildError::Stage::Configuration ? PyExc_ValueError : PyExc_RuntimeError;
}
PyObject* py_runtime_error(const SdkError&) { return PyExc_RuntimeError; }

// (scope, scope_id) pairs, in order; the first bad scope text raises.
bool load_scope_filters(PyObject* o, std::vector<ms::MemoryScopeFilter>& out) {
  constexpr const char* kName = "scope_filters";
  // A str is itself a sequence of str, so it has to be ruled out by name, or its characters would
  // be read as the items. Objects that are iterable but not sequences, such as generators, are
  // refused as well.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return b::detail::type_mismatch(o, kName, "Sequence[tuple[str, str]]");
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return b::detail::wrap_argument_error(kName);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference; the Ref takes it over, so it is released on
    // every way out of the loop. If the sequence has shrunk since its size was read, the call
    // fails and the next line reports it.
    b::Ref item = b::Ref::steal(PySequence_GetItem(o, i));
    if (!item) return b::detail::wrap_argument_error(kName);
    // The str check matters here too: "ab" has length 2 and would otherwise pass as the pair ("a",
    // "b").
    if (PyUnicode_Check(item.get()) || !PySequence_Check(item.get()) || PySequence_Size(item.get()) != 2) {
      // PySequence_Size may have failed with an exception of its own. It is cleared so that the
      // type mismatch raised next is the one Python sees.
      PyErr_Clear();
      return b::detail::type_mismatch(item.get(), kName, "tuple[str, str]");
    }
    b::Ref scope = b::Ref::steal(PySequence_GetItem(item.get(), 0));
    b::Ref scope_id = b::Ref::steal(PySequence_GetItem(item.get(), 1));
    if (!scope || !scope_id) return b::detail::wrap_argument_error(kName);
    std::string scope_text;
    ms::MemoryScopeFilter f;
    if (!b::load(scope.get(), kName, scope_text) || !b::load(scope_id.get(), kName, f.scope_id)) return false;
    // Only the scope is normalised. The pair ("User ", " u1") gives the User scope with the id "
    // u1", its blank kept.
    if (!parse_native_memory_scope(scope_text, f.scope)) return false;
    // Pairs are added as they come, with no check for duplicates, and an empty sequence is
    // accepted and adds none. After a failure `out` may hold the earlier pairs, which is harmless
    // because the caller then drops the whole request.
    out.push_back(std::move(f));
  }
  return true;
}

// --- KavroMemoryRecord and KavroMemorySearchResult ----------------------------------

PyObject* record_repr(PyObject* self) {
  // Shows only the four fields that identify a record; content and metadata are left out because
  // they may be long.
  return b::guard([&] {
    const auto& r = b::unbox<RecordView>(self);
    return b::to_python(
        fmt::format("KavroMemoryRecord(id='{}', scope='{}', scope_id='{}', kind='{}')", r.id, r.scope, r.scope_id, r.kind));
  });
}

// The getter behind `record`. It makes a new Python object on every read, so `r.record is
// r.record` is False, and a record taken from a result stays usable after the result is gone.
PyObject* record_of(const RecordView& record) { return b::make_instance(kRecord, record); }

PyObject* result_repr(PyObject* self) {
  return b::guard([&] {
    const auto& r = b::unbox<SearchResultView>(self);
    // The score is shortened to four decimals for display only; the `score` attribute gives the
    // stored value.
    return b::to_python(fmt::format("KavroMemorySearchResult(id='{}', score={})", r.record.id, numfmt::fixed(r.score, 4)));
  });
}

// --- KavroMemoryRuntime ----------------------------------------------------------------

PyObject* runtime_from_env(PyObject*, PyObject*) {
  return b::guard([&]() -> PyObject* {
    // Building the runtime may fail in two ways, which py_config_error tells apart. The Python
    // object is made in the converter, after the build has ended, since making it needs the GIL.
    return b::to_awaitable(mc::build_runtime_from_env(),
                           [](mc::RuntimeHandle runtime) { return b::make_instance(kRuntime, RuntimeBox{runtime}); },
                           py_config_error);
  });
}

// A runtime can exist without a service, which is how memory that is not available shows itself.
// unavailable_reason is the attribute to read in that case.
PyObject* runtime_is_available(const RuntimeBox& box) { return b::to_python(box.runtime->service() != nullptr); }
PyObject* runtime_unavailable_reason(const RuntimeBox& box) { return b::to_python(box.runtime->unavailable_reason()); }
PyObject* runtime_provider_name(const RuntimeBox& box) { return b::to_python(box.runtime->provider_name()); }

PyObject* runtime_repr(PyObject* self) {
  return b::guard([&] {
    // A reference into the box is enough here, without a handle of its own: `self` stays alive for
    // the length of the call and nothing runs after it.
    const auto& rt = *b::unbox<RuntimeBox>(self).runtime;
    auto name = rt.provider_name();
    // The output keeps this exact notation, with Some("x") or None for the provider and lower-case
    // true or false, for example KavroMemoryRuntime(available=true, provider=Some("x")).
    std::string provider = name ? fmt::format("Some(\"{}\")", *name) : std::string("None");
    return b::to_python(fmt::format("KavroMemoryRuntime(available={}, provider={})",
                                    rt.service() != nullptr ? "true" : "false", provider));
  });
}

// The names here and the targets in the parse call below are matched by position. Inserting or
// moving one means doing the same in both lists.
const b::Params kRuntimeSave("save", {"tenant_id", "deployment_id", "scope", "scope_id", "content", "kind=None",
                                      "metadata_json=None", "memory_id=None", "source_session_id=None",
                                      "source_run_id=None", "source_event_id=None"});
PyObject* runtime_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    // parse fills the request directly wherever the types agree. Scope, kind and metadata go
    // through locals because they need a check or a default first.
    ms::SaveMemoryRequest req;
    std::string scope;
    std::optional<std::string> kind, metadata;
    if (!b::parse(kRuntimeSave, args, nargs, kwnames, req.tenant_id, req.deployment_id, scope, req.scope_id,
                  req.content, kind, metadata, req.memory_id, req.source_session_id, req.source_run_id,
                  req.source_event_id)) {
      return nullptr;
    }
    if (!parse_native_memory_scope(scope, req.scope)) return nullptr;
    // Text that is empty or all blanks counts as not given, so the request keeps its own default
    // metadata. Anything else has to be readable, or the call raises before a task exists.
    if (metadata && !utf8::trim(*metadata).empty()) {
      auto parsed = ms::read_metadata(*metadata);
      if (!parsed)
        return b::raise(PyExc_ValueError, fmt::format("invalid metadata_json: {}", parsed.error().message()));
      req.metadata = std::move(*parsed);
    }
    // Only an absent kind becomes "custom"; an empty string is passed on as it was given.
    req.kind = kind ? std::move(*kind) : std::string("custom");
    return b::to_awaitable(mc::MemoryRuntime::save_memory(b::unbox<RuntimeBox>(self).runtime, std::move(req)),
                           [](std::optional<ms::MemoryRecord> record) -> PyObject* {
                             // No record is a normal outcome and not an error, so it becomes None
                             // instead of an exception.
                             if (!record) return b::none();
                             return b::make_instance(kRecord, view_of(std::move(*record)));
                           },
                           py_runtime_error);
  });
}

const b::Params kRuntimeSearch("search", {"tenant_id", "deployment_id", "query", "scope_filters", "kinds=None",
                                          "limit=10", "min_score=None"});
PyObject* runtime_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    ms::SearchMemoryRequest req;
    // A raw object, because the pairs need the checks of load_scope_filters. The parameter has no
    // default, so it is set once parse has succeeded.
    PyObject* filters = nullptr;
    std::optional<std::vector<std::string>> kinds;
    // The default stands here and again as text in "limit=10" above; the two have to agree, since
    // a call without a limit uses this one.
    uint32_t limit = 10;
    if (!b::parse(kRuntimeSearch, args, nargs, kwnames, req.tenant_id, req.deployment_id, req.query, filters, kinds,
                  limit, req.min_score)) {
      return nullptr;
    }
    if (!load_scope_filters(filters, req.scope_filters)) return nullptr;
    // With kinds=None the request keeps its default, while an empty list is passed on as a list.
    if (kinds) req.kinds = std::move(*kinds);
    req.limit = limit;
    // On the transfer thread: the query's embedding request and its response
    // happen there, the ranking runs on the blocking pool, and only the
    // outcome crosses to the loop.
    return b::to_awaitable_on(
        http::transfer_executor(), mc::MemoryRuntime::search_memory(b::unbox<RuntimeBox>(self).runtime, std::move(req)),
        [](std::vector<ms::MemorySearchResult> results) {
          // The results arrive by value, so each record can be moved out of its element instead of
          // being copied. Score and distance are separate members and remain readable whatever the
          // order.
          return b::list_of(results, [](ms::MemorySearchResult& r) {
            return b::make_instance(kSearchResult, SearchResultView{view_of(std::move(r.record)), r.score, r.distance});
          });
        },
        py_runtime_error);
  });
}

const b::Params kRuntimeForget("forget", {"tenant_id", "deployment_id", "memory_id=None", "scope=None", "scope_id=None",
                                          "source_run_id=None"});
PyObject* runtime_forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    ms::DeleteMemoryRequest req;
    // Held as optionals, not written into the request at once, because the two are valid only as a
    // pair.
    std::optional<std::string> scope, scope_id;
    if (!b::parse(kRuntimeForget, args, nargs, kwnames, req.tenant_id, req.deployment_id, req.memory_id, scope,
                  scope_id, req.source_run_id)) {
      return nullptr;
    }
    // True when exactly one of the two is given: scope="user" alone compares true with false and
    // raises. Ignoring the lone half instead would drop a restriction and forget more than the
    // caller asked for.
    if (scope.has_value() != scope_id.has_value()) {
      return b::raise(PyExc_ValueError, "scope and scope_id must be provided together");
    }
    // After the check above a scope implies a scope_id, which is why scope_id can be dereferenced
    // without a test of its own. Without a scope the filter stays unset and does not narrow the
    // selection.
    if (scope) {
      ms::MemoryScopeFilter f;
      if (!parse_native_memory_scope(*scope, f.scope)) return nullptr;
      f.scope_id = std::move(*scope_id);
      req.scope_filter = std::move(f);
    }
    // The count is unsigned and 64 bits wide, and to_python turns it into a Python int; 0 is an
    // ordinary answer.
    return b::to_awaitable(mc::MemoryRuntime::delete_memory(b::unbox<RuntimeBox>(self).runtime, std::move(req)),
                           [](uint64_t count) { return b::to_python(count); }, py_runtime_error);
  });
}

using R = RecordView;
using S = SearchResultView;

// The null entries stand where the MCP class has its signature and its constructor function.
// Records come into being through make_instance, in save and in record_of. Each attribute is bound
// to a field of RecordView by a member pointer, so a renamed field fails to compile instead of
// going missing.
const b::ClassDef kRecord{
    kModule,
    "KavroMemoryRecord",
    nullptr,
    "Python-accessible KAVRO-native memory record.",
    sizeof(b::Boxed<R>),
    nullptr,
    b::dealloc_boxed<R>,
    {},
    {
        b::member<&R::id>("id"),
        b::member<&R::tenant_id>("tenant_id"),
        b::member<&R::deployment_id>("deployment_id"),
        b::member<&R::scope>("scope"),
        b::member<&R::scope_id>("scope_id"),
        b::member<&R::kind>("kind"),
        b::member<&R::content>("content"),
        b::member<&R::metadata_json>("metadata_json"),
        b::member<&R::embedding_model>("embedding_model"),
        b::member<&R::embedding_dim>("embedding_dim"),
        b::member<&R::source_session_id>("source_session_id"),
        b::member<&R::source_run_id>("source_run_id"),
        b::member<&R::source_event_id>("source_event_id"),
        b::member<&R::created_at>("created_at"),
        b::member<&R::updated_at>("updated_at"),
    },
    {{Py_tp_repr, reinterpret_cast<void*>(record_repr)}},
};

// `record` names record_of as its converter, because a RecordView has to be wrapped in a Python
// class of its own. The two numbers need no such help.
const b::ClassDef kSearchResult{
    kModule,
    "KavroMemorySearchResult",
    nullptr,
    "Python-accessible KAVRO-native memory search result.",
    sizeof(b::Boxed<S>),
    nullptr,
    b::dealloc_boxed<S>,
    {},
    {
        b::member<&S::record, record_of>("record"),
        b::member<&S::score>("score"),
        b::member<&S::distance>("distance"),
    },
    {{Py_tp_repr, reinterpret_cast<void*>(result_repr)}},
};

// from_env is wrapped as a static method, so it is called on the class and its function gets no
// runtime to work on. The three attributes are computed from the handle at each read and not
// stored in the box.
const b::ClassDef kRuntime{
    kModule,
    "KavroMemoryRuntime",
    nullptr,
    "Python-accessible KAVRO-native memory runtime.\n\n"
    "from_env(), save(), search() and forget() return awaitables: asyncio futures of\n"
    "the running event loop (call them from a coroutine), whose work starts at the call.",
    sizeof(b::Boxed<RuntimeBox>),
    nullptr,
    b::dealloc_boxed<RuntimeBox>,
    {
        b::static_method(b::noargs_function("from_env", runtime_from_env,
                                            "Build the configured memory runtime from environment variables.\n\n"
                                            "Returns an awaitable of a KavroMemoryRuntime.")),
        b::fast_method(kRuntimeSave, runtime_save,
                       "Save a semantic memory record.\n\n"
                       "Returns an awaitable of the saved KavroMemoryRecord, or of None when nothing\n"
                       "was saved."),
        b::fast_method(kRuntimeSearch, runtime_search,
                       "Search semantic memory across one or more paired scope filters.\n\n"
                       "Returns an awaitable of a list of KavroMemorySearchResult."),
        b::fast_method(kRuntimeForget, runtime_forget,
                       "Soft-delete semantic memory records by memory ID and/or scope.\n\n"
                       "memory_id, scope with scope_id (given together) and source_run_id narrow the\n"
                       "selection; with none of them EVERY memory of the tenant and deployment is\n"
                       "forgotten. Returns an awaitable of the number of records forgotten. Raises\n"
                       "ValueError when only one of scope and scope_id is given; a failure raises\n"
                       "RuntimeError, or gives 0 under KAVRO_MEMORY_FAILURE_POLICY=best_effort."),
    },
    {
        b::computed<runtime_is_available>("is_available"),
        b::computed<runtime_unavailable_reason>("unavailable_reason"),
        b::computed<runtime_provider_name>("provider_name"),
    },
    {{Py_tp_repr, reinterpret_cast<void*>(runtime_repr)}},
};

}  // namespace

// All three classes are needed together, since the runtime's methods return instances of the other
// two. The chain stops at the first class that cannot be added and reports false.
bool register_memory(PyObject* module) {
  return b::add_class(module, kRecord) && b::add_class(module, kSearchResult) && b::add_class(module, kRuntime);
}

}  // namespace kavro::python
