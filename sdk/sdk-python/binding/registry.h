// Adding names to a module. Every name added here becomes a module attribute
// and is appended to the module's __all__ (created as an empty list on first
// use), so __all__ lists the public names in registration order. Each helper
// returns false with a Python exception set; the caller aborts the import.
#pragma once

#include "binding/class.h"
#include "binding/python.h"

namespace kavro::binding {

// The module's __all__ list (borrowed), created when missing; nullptr with
// TypeError when __all__ exists but is not a list.
PyObject* ensure_all(PyObject* module);

// Adds `value` (a new reference, always consumed) under `name`.
bool add_object(PyObject* module, const char* name, PyObject* value);
bool add_class(PyObject* module, const ClassDef& def);
bool add_function(PyObject* module, const MethodDef& def);
// A new module object `name` with docstring `doc` (new reference, or nullptr),
// to fill and then pass to add_submodule.
PyObject* new_submodule(const char* name, const char* doc);
// `sub` is a new reference to a module object, consumed; added under its own name.
bool add_submodule(PyObject* module, const char* name, PyObject* sub);

}  // namespace kavro::binding
