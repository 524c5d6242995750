// The entry of kavro._core. Import only registers names: it reads no
// environment variable and starts no thread, runtime, timer or connection;
// everything else starts on first use through what is registered here.
//
// The module object is created once per process and returned again on a
// second initialisation (after `del sys.modules[...]`), so nothing is ever
// registered twice. Only the first interpreter that imports the module may
// use it: the types and process-wide cells are shared and not per-interpreter.
#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#include "binding/python.h"
#include "binding/registry.h"
#include "registration.h"

namespace {

using RegisterStep = bool (*)(PyObject* module);

// The module body, in registration order. Each feature appends its step at
// its place; the order decides the order of __all__. The full sequence:
//    1 class PyWorkerConfig               15 group register_chat (submodule chat)
//    2 class PyWorker                     16 group register_eval (submodule eval)
//    3 class PyExecuteComponentRequest    17 class Sandbox
//    4 class PyExecuteComponentResponse   18 class MCPClientCore
//    5 class PyComponentInfo              19 class PySpan
//    6 class PyTriggerSpec                20 class PyToolSpan
//    7 class PyStepCheckpoint             21 class PyRuntimeContext
//    8 class PyStateTransition            22 function init_telemetry
//    9 class PyStateUpdate                23 function shutdown_telemetry
//   10 class EntityStateManager           24 function log_from_python
//   11 group register_language_model      25 function record_worker_memory_metrics
//   12 group register_adk                 26 function create_span
//   13 group register_checkpoint_client   27 function create_tool_span
//   14 group register_memory
const std::vector<RegisterStep>& registration_steps() {
  static const std::vector<RegisterStep> steps = {
      kavro::python::register_worker_binding,           // 1-10
      kavro::python::register_language_model,           // 11
      kavro::python::register_adk,                      // 12
      kavro::python::register_checkpoint_client,        // 13
      kavro::python::register_memory,                   // 14
      kavro::python::register_chat,                     // 15
      kavro::python::register_eval,                     // 16
      kavro::python::register_sandbox,                  // 17
      kavro::python::register_mcp_client_core,          // 18
      kavro::python::register_observability_classes,    // 19-21
      kavro::python::register_observability_functions,  // 22-27
  };
  return steps;
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",       // no module docstring
    0,        // no per-module state: re-initialisation calls PyInit__core again
    nullptr,  // functions are added by the module body
    nullptr, nullptr, nullptr, nullptr,
};

constexpr int64_t kNoInterpreter = -1;
std::atomic<int64_t> g_first_interpreter{kNoInterpreter};
PyObject* g_module = nullptr;  // written once, under the GIL

bool run_module_body(PyObject* module) {
  if (kavro::binding::ensure_all(module) == nullptr) return false;
  // A dunder, so not one of the public names (__all__).
  if (PyModule_AddStringConstant(module, "__version__", KAVRO_VERSION) != 0) return false;
  for (RegisterStep step : registration_steps()) {
    if (!step(module)) return false;
  }
  return true;
}

PyObject* init_module() {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  int64_t expected = kNoInterpreter;
  if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "kavro._core does not support sub-interpreters: it can only be imported by the "
                    "first interpreter that imported it");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);

  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!run_module_body(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = Py_NewRef(module);
  return module;
}

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__core() {
  try {
    return init_module();
  } catch (...) {
    Py_FatalError("kavro._core: uncaught internal failure at the boundary to the interpreter");
  }
}
