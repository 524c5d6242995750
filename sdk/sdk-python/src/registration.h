// The module body's steps: one registration function per feature, each
// defined in its feature's source file and listed in module.cc in the order
// that decides the order of __all__. Each adds its classes and functions to
// `module` and returns false with a Python exception set on failure.
#pragma once

#include "binding/python.h"

namespace kavro::python {

bool register_worker_binding(PyObject* module);           // steps 1-10
bool register_language_model(PyObject* module);          // step 11
bool register_adk(PyObject* module);                      // step 12
bool register_checkpoint_client(PyObject* module);        // step 13
bool register_memory(PyObject* module);                   // step 14
bool register_chat(PyObject* module);                     // step 15 (submodule chat)
bool register_eval(PyObject* module);                     // step 16 (submodule eval)
bool register_sandbox(PyObject* module);                  // step 17
bool register_mcp_client_core(PyObject* module);          // step 18
bool register_observability_classes(PyObject* module);    // steps 19-21
bool register_observability_functions(PyObject* module);  // steps 22-27

}  // namespace kavro::python
