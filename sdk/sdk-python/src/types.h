// The worker binding's value classes (requests, responses, step checkpoints,
// state updates, component and trigger declarations) and the argument
// conversions the worker binding shares: byte strings that accept any
// sequence of byte values, strict booleans, and sequences of class instances.
//
// Everything here runs with the interpreter lock held.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/python.h"
#include "worker_binding/types.h"

namespace kavro::python {

// bytes, bytearray, a buffer of bytes or any sequence of ints 0..255; never
// str (binding/convert.h).
using ByteArg = binding::ByteArg;
// Only bool (or a NumPy boolean scalar); an int is refused.
struct StrictBool {
  bool value = false;
};

extern const binding::ClassDef kPyExecuteComponentRequest;
extern const binding::ClassDef kPyExecuteComponentResponse;
extern const binding::ClassDef kPyComponentInfo;
extern const binding::ClassDef kPyTriggerSpec;
extern const binding::ClassDef kPyStepCheckpoint;
extern const binding::ClassDef kPyStateTransition;
extern const binding::ClassDef kPyStateUpdate;

// A new PyExecuteComponentRequest holding `request` (new reference or nullptr).
PyObject* make_py_request(worker_binding::ExecuteRequest request);
// The value inside a PyExecuteComponentResponse; nullptr for any other object.
const worker_binding::ExecuteResponse* response_value(PyObject* object);
// Converts a sequence (not str) of PyComponentInfo; false with TypeError
// naming `name` otherwise.
bool load_components(PyObject* object, const char* name, std::vector<worker_binding::ComponentDecl>& out);

}  // namespace kavro::python

namespace kavro::binding {

template <>
struct Loader<python::StrictBool> {
  static bool load(PyObject* o, const char* name, python::StrictBool& out);
};

}  // namespace kavro::binding

namespace kavro::worker_binding {
class EntityStateManager;
}

namespace kavro::python {

extern const binding::ClassDef kEntityStateManager;
// The manager inside an EntityStateManager object; nullptr (TypeError naming
// `name`) for any other object.
const worker_binding::EntityStateManager* entity_manager_value(PyObject* object, const char* name);

}  // namespace kavro::python
