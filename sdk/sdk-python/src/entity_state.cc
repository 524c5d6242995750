// EntityStateManager for Python: argument conversion in front of the core
// manager. Every method returns an awaitable on the caller's running loop;
// failures are raised as RuntimeError with the error's text.
#include "binding/args.h"
#include "binding/asyncio.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "types.h"
#include "worker_binding/entity_state.h"

namespace kavro::python {

namespace b = kavro::binding;
namespace wb = kavro::worker_binding;

namespace {

using Manager = wb::EntityStateManager;
// Ignores the error's content: each manager failure that goes through this mapper becomes
// RuntimeError, so Python can tell a version conflict from another failure by the text alone.
PyObject* kRaise(const wb::EntityError&) { return PyExc_RuntimeError; }

// Defined ahead of kEntityStateManager because that table calls signature() on it during static
// initialisation, which follows the order of definition.
const b::Params kManagerNew("EntityStateManager", {"tenant_id"});
// The tenant is given once, here. None of the methods takes a tenant, so work for another tenant
// needs another manager.
PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    std::string tenant_id;
    if (!b::parse_tuple(kManagerNew, args, kwargs, tenant_id)) return nullptr;
    return b::make_instance(type, Manager(std::move(tenant_id)));
  });
}

// scope and scope_id may be left out. py_save_state and py_get_cached_or_load have the same
// defaults, and these should stay equal so that a call without a scope means the same entity in
// all three.
const b::Params kPyLoadState("py_load_state", {"entity_type", "entity_key", "scope=''", "scope_id=''"});
// The arguments are converted to C++ strings and moved into the manager's task before this
// returns, so the task does not depend on the Python argument objects staying alive.
PyObject* py_load_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string type, key, scope, scope_id;
    if (!b::parse(kPyLoadState, args, nargs, kwnames, type, key, scope, scope_id)) return nullptr;
    return b::to_awaitable(
        b::unbox<Manager>(self).load_from_platform(std::move(type), std::move(key), std::move(scope),
                                                   std::move(scope_id)),
        [](wb::LoadResult r) -> PyObject* {
          // N hands over the new references made by to_python and bytes_of; with O the tuple would
          // take references of its own and these would leak. If either conversion returns null,
          // Py_BuildValue returns null too and the pending exception stands. L reads a long long
          // from the variable arguments, hence the cast. A state of b"{}" found at version 3 gives
          // (True, b"{}", 3).
          return Py_BuildValue("(NNL)", b::to_python(r.found), b::bytes_of(r.state_json), static_cast<long long>(r.version));
        },
        kRaise);
  });
}

// expected_version has no default and therefore comes before the two scope names, as Python
// requires of parameters without defaults. The output variables in b::parse follow this same
// order.
const b::Params kPySaveState("py_save_state", {"entity_type", "entity_key", "state_json", "expected_version",
                                               "scope=''", "scope_id=''"});
// The version check itself is left to the manager; this passes expected on unchanged and resolves
// to the new version. A caller that loaded version 3 passes 3 here, then keeps the returned number
// as expected_version for its next save, since the old one no longer matches.
PyObject* py_save_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string type, key, scope, scope_id;
    ByteArg state;
    int64_t expected = 0;
    if (!b::parse(kPySaveState, args, nargs, kwnames, type, key, state, expected, scope, scope_id)) return nullptr;
    return b::to_awaitable(b::unbox<Manager>(self).save_with_version_check(std::move(type), std::move(key),
                                                                           std::move(state.data), expected,
                                                                           std::move(scope), std::move(scope_id)),
                           [](int64_t v) { return b::to_python(v); }, kRaise);
  });
}

const b::Params kPyGetCachedOrLoad("py_get_cached_or_load", {"entity_type", "entity_key", "scope=''", "scope_id=''"});
// Unlike py_load_state, the result has no found flag, just the state and its version, so callers
// that must tell a missing entity apart should use py_load_state.
PyObject* py_get_cached_or_load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string type, key, scope, scope_id;
    if (!b::parse(kPyGetCachedOrLoad, args, nargs, kwnames, type, key, scope, scope_id)) return nullptr;
    return b::to_awaitable(
        b::unbox<Manager>(self).get_cached_or_load(std::move(type), std::move(key), std::move(scope),
                                                   std::move(scope_id)),
        [](std::pair<std::string, int64_t> r) -> PyObject* {
          // The same ownership rule as in py_load_state: N takes over the new bytes object, and
          // the version is cast to match L.
          return Py_BuildValue("(NL)", b::bytes_of(r.first), static_cast<long long>(r.second));
        },
        kRaise);
  });
}

// All four names are required here. A caller that relied on the default scope when loading or
// saving has to write scope and scope_id out when invalidating.
const b::Params kPyInvalidateCache("py_invalidate_cache", {"entity_type", "entity_key", "scope", "scope_id"});
// No error mapper is passed to to_awaitable, as the manager's task yields a plain Unit with no
// error branch. If invalidate_cache ever returned a result that can fail, kRaise would have to be
// added, as in the load and save methods.
PyObject* py_invalidate_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string type, key, scope, scope_id;
    if (!b::parse(kPyInvalidateCache, args, nargs, kwnames, type, key, scope, scope_id)) return nullptr;
    return b::to_awaitable(b::unbox<Manager>(self).invalidate_cache(std::move(type), std::move(key),
                                                                    std::move(scope), std::move(scope_id)),
                           [](rt::Unit) { return b::none(); });
  });
}

// Takes no entity or scope: it acts on this manager's whole cache, where py_invalidate_cache names
// a single entity.
PyObject* py_clear_cache(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    return b::to_awaitable(b::unbox<Manager>(self).clear_cache(), [](rt::Unit) { return b::none(); });
  });
}

const b::Params kPySendMessage("py_send_message", {"correlation_id", "message_type", "payload"});
// The payload is taken as bytes and moved on without being decoded, while the resulting id is
// turned into a Python str.
PyObject* py_send_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string correlation_id, message_type;
    ByteArg payload;
    if (!b::parse(kPySendMessage, args, nargs, kwnames, correlation_id, message_type, payload)) return nullptr;
    return b::to_awaitable(b::unbox<Manager>(self).send_message(std::move(correlation_id), std::move(message_type),
                                                                std::move(payload.data)),
                           [](std::string id) { return b::to_python(id); }, kRaise);
  });
}

const b::Params kPyListMessages("py_list_messages", {"correlation_id", "limit"});
PyObject* py_list_messages(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string correlation_id;
    // A 32-bit value, passed to the manager as given: no bound or default is applied here, so zero
    // and negative limits reach list_messages unchanged.
    int32_t limit = 0;
    if (!b::parse(kPyListMessages, args, nargs, kwnames, correlation_id, limit)) return nullptr;
    return b::to_awaitable(
        b::unbox<Manager>(self).list_messages(std::move(correlation_id), limit),
        [](std::vector<std::string> messages) {
          // Each message is encoded protobuf, which need not be valid UTF-8, so it has to become
          // bytes; to_python, used for ids elsewhere, would make a str. No messages give an empty
          // list, not None.
          return b::list_of(messages, [](const std::string& m) { return b::bytes_of(m); });
        },
        kRaise);
  });
}

const b::Params kPyCreateSession("py_create_session", {"session_id", "component_name", "session_type"});
// The awaitable resolves to the id that the manager returns, not to the argument, which has been
// moved away by then. Callers should go on with the returned id.
PyObject* py_create_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string session_id, component_name, session_type;
    if (!b::parse(kPyCreateSession, args, nargs, kwnames, session_id, component_name, session_type)) return nullptr;
    return b::to_awaitable(b::unbox<Manager>(self).create_session(std::move(session_id), std::move(component_name),
                                                                  std::move(session_type)),
                           [](std::string id) { return b::to_python(id); }, kRaise);
  });
}

PyObject* py_cache_stats(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    return b::to_awaitable(b::unbox<Manager>(self).cache_stats(), [](wb::CacheStats s) -> PyObject* {
      // The n format reads a Py_ssize_t from the variable arguments, where nothing converts
      // automatically, so both casts are needed. Five entries of which two have expired give (5,
      // 2).
      return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(s.total_entries), static_cast<Py_ssize_t>(s.expired_entries));
    });
  });
}

}  // namespace

// Size, constructor and deallocator must all refer to the same boxed Manager. entity_manager_value
// below also relies on this, because it unboxes a Manager from any object whose type is this
// class.
const b::ClassDef kEntityStateManager{
    "kavro._core",
    "EntityStateManager",
    kManagerNew.signature(),
    "Manages entity state persistence via gRPC with caching and optimistic concurrency\n\n"
    "Requests travel on the worker's coordinator stream once a PyWorker that holds this manager\n"
    "has handled a runtime message; answers are matched by request id and awaited for at most\n"
    "10 seconds. Loaded and saved states are cached for 5 minutes.\n\n"
    "Every method returns an awaitable: an asyncio future of the running event loop (call it\n"
    "from a coroutine), whose work starts at the call.",
    sizeof(b::Boxed<Manager>),
    manager_new,
    b::dealloc_boxed<Manager>,
    {
        b::fast_method(kPyLoadState, py_load_state,
                       "Load entity state (Python-facing async method)\n\n"
                       "Returns an awaitable of a tuple: (found, state_json, version)"),
        b::fast_method(kPySaveState, py_save_state,
                       "Save entity state (Python-facing async method)\n\nReturns an awaitable of new_version (int)"),
        b::fast_method(kPyGetCachedOrLoad, py_get_cached_or_load,
                       "Get cached state or load from platform (Python-facing async method)\n\n"
                       "Returns an awaitable of a tuple: (state_json, version)"),
        b::fast_method(kPyInvalidateCache, py_invalidate_cache, "Invalidate cache (Python-facing method)\n\nReturns an awaitable of None"),
        b::noargs_method("py_clear_cache", py_clear_cache, "Clear entire cache (Python-facing method)\n\nReturns an awaitable of None"),
        b::fast_method(kPySendMessage, py_send_message,
                       "Send a message to a conversation (Python-facing async method)\n\n"
                       "Returns an awaitable of message_id (str)"),
        b::fast_method(kPyListMessages, py_list_messages,
                       "List messages by correlation ID (Python-facing async method)\n\n"
                       "Returns an awaitable of a list of proto-encoded message bytes"),
        b::fast_method(kPyCreateSession, py_create_session,
                       "Create a session (Python-facing async method)\n\nReturns an awaitable of session_id (str)"),
        b::noargs_method(
            "py_cache_stats", py_cache_stats,
            "Get cache statistics (Python-facing method)\n\n"
            "Returns an awaitable of a tuple: (total_entries, expired_entries)"),
    },
    {},
    {},
};

// Borrows the manager held inside a Python object. The pointer refers to the box itself, not a
// copy, so the caller must keep a reference to the object for as long as it uses the result. Null
// means failure, and name serves to identify the argument in the mismatch report.
const wb::EntityStateManager* entity_manager_value(PyObject* object, const char* name) {
  PyTypeObject* type = b::type_of(kEntityStateManager);
  if (type == nullptr) return nullptr;
  // Compares for the exact type, so an instance of a subclass would be refused too. The check has
  // to come before unbox, which treats the object's memory as a boxed Manager.
  if (Py_TYPE(object) != type) {
    b::detail::type_mismatch(object, name, "EntityStateManager");
    return nullptr;
  }
  return &b::unbox<Manager>(object);
}

}  // namespace kavro::python
