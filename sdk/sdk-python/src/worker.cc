// PyWorkerConfig and PyWorker: how the Python layer configures a worker and
// hands it the message handler, cancel handler, event loop, components and
// metadata; the class table gathers the run (worker_dispatch.cc) and the
// event emission (worker_emit.cc) entries. The state and its lock order are
// described in worker_state.h.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/asyncio.h"
#include "binding/convert.h"
#include "binding/loop_queue.h"
#include "binding/registry.h"
#include "registration.h"
#include "types.h"
#include "worker_state.h"

namespace kavro::python {
namespace pyworker {
namespace {

// --- PyWorkerConfig -------------------------------------------------------------------------

const b::Params kConfigNew("PyWorkerConfig",
                           {"service_name", "service_version", "service_type", "max_concurrency=None"});
// The four fields are parsed in the order of kConfigNew, and max_concurrency goes in without any
// fallback here, so its absence is left for later code to interpret.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    WorkerConfigValue v;
    if (!b::parse_tuple(kConfigNew, args, kwargs, v.service_name, v.service_version, v.service_type,
                        v.max_concurrency)) {
      return nullptr;
    }
    return b::make_instance(type, std::move(v));
  });
}

// All three trailing lists are empty: the class defines no methods or attributes of its own, so
// Python code can create a configuration and pass it on but not read it back. Its value is taken
// out by worker_new.
const b::ClassDef kPyWorkerConfig{
    "kavro._core",
    "PyWorkerConfig",
    kConfigNew.signature(),
    nullptr,
    sizeof(b::Boxed<WorkerConfigValue>),
    config_new,
    b::dealloc_boxed<WorkerConfigValue>,
    {},
    {},
    {},
};

constexpr const char kPyWorkerDoc[] =
    "A worker of the platform for the service `config` (a PyWorkerConfig) describes.\n\n"
    "Give it its components (set_components) and handlers (set_message_handler,\n"
    "optionally set_cancel_handler and set_event_loop), then await run(): it\n"
    "registers with the platform's coordinator and dispatches execution requests to\n"
    "the message handler until Ctrl+C or SIGTERM stops it, reconnecting when the\n"
    "coordinator goes away. Raises TypeError when `config` is not a PyWorkerConfig;\n"
    "initialize() and run() raise RuntimeError when the worker cannot start.\n\n"
    "Like every awaitable of this module, run()'s is a future of the running event\n"
    "loop whose work starts at the call: call it inside a running loop (in an async\n"
    "function), then await it or keep it (asyncio.ensure_future; create_task and\n"
    "asyncio.run take coroutines, not futures). A run whose future nobody holds any\n"
    "more is stopped, as a cancelled one is.";

// --- PyWorker: construction and setters --------------------------------------------------------

const b::Params kWorkerNew("PyWorker", {"config"});
// The configuration is copied into the worker's state, so the worker does not depend on the
// PyWorkerConfig object afterwards. The exact type has to be checked before unbox, which is only
// valid for an object of that class.
PyObject* worker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    PyObject* config = nullptr;
    if (!b::parse_tuple(kWorkerNew, args, kwargs, config)) return nullptr;
    PyTypeObject* config_type = b::type_of(kPyWorkerConfig);
    if (config_type == nullptr) return nullptr;
    if (Py_TYPE(config) != config_type) {
      b::detail::type_mismatch(config, "config", "PyWorkerConfig");
      return nullptr;
    }
    PyWorkerState state;
    state.config = b::unbox<WorkerConfigValue>(config);
    return b::make_instance(type, std::move(state));
  });
}

const b::Params kSetEntityStateManager("set_entity_state_manager", {"manager"});
// The worker stores its own handle, obtained with clone_arc, and not the Python object that was
// passed in.
PyObject* set_entity_state_manager(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* manager = nullptr;
    if (!b::parse(kSetEntityStateManager, args, nargs, kwnames, manager)) return nullptr;
    const wb::EntityStateManager* m = entity_manager_value(manager, "manager");
    if (m == nullptr) return nullptr;
    wb::EntityStateManager handle = m->clone_arc();
    auto& slot = state_of(self).entity_state_manager;
    // The lock is tried once and not waited for, since the calling thread holds the interpreter
    // lock. If the slot is in use the call raises at once and the former manager stays in place. A
    // successful guard is held until the lambda returns, and the assignment must happen under it.
    auto guard = slot->mutex().try_lock();
    if (!guard) return log_and_raise("Failed to set entity state manager: lock already held");
    slot->get() = std::move(handle);
    log::debug(kTarget, "Entity state manager configured for worker");
    return b::none();
  });
}

const b::Params kSetMessageHandler("set_message_handler", {"handler"});
// The handler is checked and wrapped before the slot is locked, so a rejected argument leaves the
// former handler working. A second call replaces the first handler; the two are not combined.
PyObject* set_message_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* handler = nullptr;
    if (!b::parse(kSetMessageHandler, args, nargs, kwnames, handler)) return nullptr;
    // A handler the worker could not call would take runs and answer none.
    // None: no handler, as before any was set (run() refuses to start).
    if (!b::require_callable(handler, "handler", true)) return nullptr;
    log::debug(kTarget, "Setting message handler for PyWorker");
    PyHandle h;
    // For None the handle stays empty, and storing that empty handle is what removes a handler set
    // earlier.
    if (handler != Py_None) h = std::make_shared<b::SharedRef>(b::SharedRef::borrow(handler));
    {
      // The inner block releases the lock as soon as the handle is stored, before the message
      // below is logged.
      auto l = state_of(self).message_handler->lock();
      if (!l) return log_and_raise("Failed to lock message handler: " + l.error());
      **l = std::move(h);
    }
    log::debug(kTarget, "Message handler set successfully");
    return b::none();
  });
}

const b::Params kSetCancelHandler("set_cancel_handler", {"handler"});
// Works like set_message_handler but on its own slot and lock, so the two handlers can be replaced
// independently. A lock failure here goes through runtime_error and not log_and_raise.
PyObject* set_cancel_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* handler = nullptr;
    if (!b::parse(kSetCancelHandler, args, nargs, kwnames, handler)) return nullptr;
    if (!b::require_callable(handler, "handler", true)) return nullptr;
    // None: no handler, as before any was set (the worker stops a cancelled run itself).
    PyHandle h;
    if (handler != Py_None) h = std::make_shared<b::SharedRef>(b::SharedRef::borrow(handler));
    {
      auto l = state_of(self).cancel_handler->lock();
      if (!l) return runtime_error("Failed to lock cancel handler: " + l.error());
      **l = std::move(h);
    }
    log::debug(kTarget, "Cancel handler set successfully");
    return b::none();
  });
}

const b::Params kSetEventLoop("set_event_loop", {"event_loop"});
// Everything that can fail without a lock (the exit hook and the queue) is done before either slot
// is changed, so a failure there leaves the former loop in use. The loop handle and its queue
// belong together: code that replaces one must replace the other.
PyObject* set_event_loop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* loop = nullptr;
    if (!b::parse(kSetEventLoop, args, nargs, kwnames, loop)) return nullptr;
    log::debug(kTarget, "Setting Python event loop for concurrent async execution");
    // Runtime threads reach Python through this loop from now on.
    if (!b::install_exit_hook()) return nullptr;
    auto h = std::make_shared<b::SharedRef>(b::SharedRef::borrow(loop));
    std::shared_ptr<b::LoopQueue> queue = b::LoopQueue::create(loop);
    if (!queue) return nullptr;
    {
      // The two slots are locked one after the other, each in its own block, so this method does
      // not hold both locks at once.
      auto l = state_of(self).event_loop->lock();
      if (!l) return log_and_raise("Failed to lock event loop locals: " + l.error());
      **l = std::move(h);
    }
    {
      auto l = state_of(self).loop_queue->lock();
      if (!l) return log_and_raise("Failed to lock event loop locals: " + l.error());
      **l = std::move(queue);
    }
    // Cleared only after both slots are stored: the loop now comes from this call and not from
    // run().
    state_of(self).loop_from_run = false;
    log::debug(kTarget, "Event loop set successfully");
    return b::none();
  });
}

const b::Params kSetComponents("set_components", {"py_components"});
// Replaces the full set of components: after a call with [a, b], a call with [c] leaves only c.
// The declarations are copied out of the Python objects, so later changes to a PyComponentInfo
// have no effect until this method is called again.
PyObject* set_components(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    PyObject* list = nullptr;
    if (!b::parse(kSetComponents, args, nargs, kwnames, list)) return nullptr;
    std::vector<wb::ComponentDecl> decls;
    // The sequence is read before any lock is taken, because reading it may run Python code. If
    // one item is wrong, the stored components stay unchanged.
    if (!load_components(list, "py_components", decls)) return nullptr;
    log::debug(kTarget, "Setting {} components for PyWorker", decls.size());
    worker::Components converted;
    converted.reserve(decls.size());
    // Each declaration is moved into its converted form, so the elements of `decls` must not be
    // read after this loop.
    for (auto& d : decls) converted.push_back(wb::component_info_to_proto(std::move(d)));
    auto& s = state_of(self);
    // This lock is still held when the worker's lock is taken below. Code that needs both has to
    // take them in the same order, components before worker, or two threads could block each
    // other.
    auto l = s.components->lock();
    if (!l) return log_and_raise("Failed to lock components: " + l.error());
    **l = converted;
    // The stored list is a copy because `converted` is moved into the worker here. While no worker
    // exists yet, the stored list is the only thing updated.
    if (auto w = s.worker->lock()) {
      if (**w) (**w)->set_components(std::move(converted));
    }
    log::debug(kTarget, "Components set successfully");
    return b::none();
  });
}

const b::Params kSetServiceMetadata("set_service_metadata", {"metadata"});
// The same two steps as in set_components: the map is stored, then handed to the worker if there
// is one. It replaces the earlier metadata as a whole, so a key missing from the new map is gone.
PyObject* set_service_metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    b::StrMap metadata;
    if (!b::parse(kSetServiceMetadata, args, nargs, kwnames, metadata)) return nullptr;
    auto& s = state_of(self);
    // Held until the method returns, so the worker's lock is taken inside it. The order here is
    // metadata before worker.
    auto l = s.service_metadata->lock();
    if (!l) return log_and_raise("Failed to lock service metadata: " + l.error());
    **l = metadata;
    if (auto w = s.worker->lock()) {
      if (**w) (**w)->set_metadata(std::move(metadata));
    }
    return b::none();
  });
}

// Built on first use, at import: the entries of the other worker files are
// initialized by then, whatever the order of their static initialization.
const b::ClassDef& py_worker_class() {
  // A function-local static is initialised once, and later calls return a reference to the same
  // definition, which lives until the program ends.
  static const b::ClassDef def = [] {
    std::vector<b::MethodDef> methods = {
        b::fast_method(kSetEntityStateManager, set_entity_state_manager,
                       "Set entity state manager for database persistence"),
        b::fast_method(kSetMessageHandler, set_message_handler,
                       "Set the message handler callback\n\n"
                       "Called on the worker's event loop with each PyExecuteComponentRequest; an\n"
                       "`async def` function (or one returning an awaitable) runs as a task of that\n"
                       "loop. None removes it (run() then refuses to start). Raises TypeError when\n"
                       "`handler` is neither callable nor None."),
        b::fast_method(kSetCancelHandler, set_cancel_handler,
                       "Set the cancel handler callback. Invoked with a run_id (str) when a\n"
                       "CancelExecution arrives so the Python layer can cancel the matching\n"
                       "in-flight asyncio.Task.\n\n"
                       "It is called on the worker's event loop; an `async def` handler's coroutine\n"
                       "runs there as a task (a failure of either is logged). None removes the\n"
                       "handler: the worker then cancels the run's handler task itself. Raises\n"
                       "TypeError when `handler` is neither callable nor None."),
        b::fast_method(kSetComponents, set_components, "Set components for the worker"),
        b::fast_method(kSetServiceMetadata, set_service_metadata, "Set service-level metadata"),
    };
    // The entries are copied into this table between the setters above and set_event_loop. A new
    // emission method is therefore added in the list emission_methods returns, not here.
    for (b::MethodDef& m : emission_methods()) methods.push_back(m);
    methods.push_back(b::fast_method(kSetEventLoop, set_event_loop,
                                     "Set the Python event loop for concurrent async execution\n\n"
                                     "The loop is stored so that Python async handlers run concurrently on that\n"
                                     "same loop, without a thread per request. Without it, run() uses the loop\n"
                                     "it is called on."));
    for (b::MethodDef& m : run_methods()) methods.push_back(m);
    // The size, constructor and deallocator must all refer to PyWorkerState, as for the value
    // classes in types.cc. `methods` is moved into the definition, so entries have to be appended
    // before this point.
    return b::ClassDef{"kavro._core",
                       "PyWorker",
                       kWorkerNew.signature(),
                       kPyWorkerDoc,
                       sizeof(b::Boxed<PyWorkerState>),
                       worker_new,
                       b::dealloc_boxed<PyWorkerState>,
                       std::move(methods),
                       {},
                       {}};
  }();
  return def;
}

}  // namespace
}  // namespace pyworker

// The chain stops at the first class that cannot be added and returns false; classes added before
// it are not removed from the module again. This is also where py_worker_class is called and its
// table built. A new class needs an entry here to become available in the module.
bool register_worker_binding(PyObject* module) {
  namespace b = kavro::binding;
  using pyworker::kPyWorkerConfig;
  return b::add_class(module, kPyWorkerConfig) && b::add_class(module, pyworker::py_worker_class()) &&
         b::add_class(module, kPyExecuteComponentRequest) && b::add_class(module, kPyExecuteComponentResponse) &&
         b::add_class(module, kPyComponentInfo) && b::add_class(module, kPyTriggerSpec) &&
         b::add_class(module, kPyStepCheckpoint) && b::add_class(module, kPyStateTransition) &&
         b::add_class(module, kPyStateUpdate) && b::add_class(module, kEntityStateManager);
}

}  // namespace kavro::python
