// Python classes as tables. A ClassDef says everything about one class (name,
// text signature, docstring, constructor, methods, properties, extra slots);
// type_of() turns it into a heap type once and returns the same type object
// afterwards. Every class:
//   - derives from object, cannot be subclassed, has no instance dict or
//     weak-reference slot, so assigning an unknown attribute is AttributeError;
//   - without a constructor cannot be instantiated from Python
//     (TypeError "cannot create '...' instances");
//   - is named "<module>.<Name>": __name__ is the bare class name and
//     __module__ the module (the dotted spec name is what supplies __module__);
//   - keeps its docstring in CPython's internal form "Name(sig)\n--\n\n<doc>"
//     so __text_signature__ and inspect.signature work; __doc__ is None when
//     the docstring is empty.
// Methods take the same form ("name($self, a, b)\n--\n\n<doc>").
//
// C++ state lives inline in the object: Boxed<T> with make_instance<T> and
// unbox<T>; dealloc_boxed<T> is the matching destructor. A class whose state
// holds Python references sets Py_TPFLAGS_HAVE_GC and adds traverse/clear slots.
#pragma once

#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/python.h"
#include "binding/shared_ref.h"

namespace kavro::binding {

using FastFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoArgsFunction = PyObject* (*)(PyObject* self, PyObject* unused);

struct MethodDef {
  const char* name;
  PyCFunction fn;
  int flags;
  const char* signature;  // "($self, a, b)"; nullptr for none (points into a Params or a literal)
  const char* doc;        // nullptr or "" for none
};

// Entries of a method table. A callable taking arguments gets its Python
// name and its text signature from its Params table (binding/args.h), the
// same table its body parses with, so each is written once:
//
//   b::fast_method(kSave, runtime_save, "Save a record.")   // ($self, ...)
//   b::fast_function(kExactMatch, exact_match, "...")      // module function
//   b::static_method(b::fast_function(kFromStr, from_str))  // no instance
//   b::noargs_method("connect", connect)                    // ($self)
//   b::noargs_function("clear_tools", clear_tools, "...")   // ()
MethodDef fast_method(const Params& params, FastFunction fn, const char* doc = nullptr);
MethodDef fast_function(const Params& params, FastFunction fn, const char* doc = nullptr);
MethodDef noargs_method(const char* name, NoArgsFunction fn, const char* doc = nullptr);
MethodDef noargs_function(const char* name, NoArgsFunction fn, const char* doc = nullptr);
// The entry as a static method of its class (called without an instance);
// use it with the *_function forms, whose signature has no $self.
MethodDef static_method(MethodDef m);

struct PropertyDef {
  const char* name;
  getter get;
  setter set;  // nullptr: read-only
  const char* doc;
};

struct ClassDef {
  const char* module;     // "kavro._core"
  const char* name;       // bare class name
  const char* signature;  // constructor text signature: its Params' signature(); nullptr for none
  const char* doc;        // nullptr or "" for none
  int basicsize;
  newfunc ctor;           // nullptr: no Python constructor
  destructor dealloc;
  std::vector<MethodDef> methods;
  std::vector<PropertyDef> properties;
  std::vector<PyType_Slot> slots;  // extra slots (__repr__, am_await, GC, ...)
  unsigned long extra_flags = 0;   // e.g. Py_TPFLAGS_HAVE_GC
  // Set by type_of() once the type exists (under the GIL), so making an
  // instance finds its type and its allocator without a lookup. Never set by
  // hand.
  mutable PyTypeObject* type = nullptr;
  mutable allocfunc alloc = nullptr;
};

// The first use of a class: creates its type and fills def.type and
// def.alloc. Callers use type_of().
PyTypeObject* make_type(const ClassDef& def);

// The class's type object (borrowed; lives for the process), created on
// first use. nullptr with an exception set when creation failed.
inline PyTypeObject* type_of(const ClassDef& def) { return def.type != nullptr ? def.type : make_type(def); }

// Builds "name(sig)\n--\n\ndoc" (or just doc without a signature).
std::string internal_doc(const char* name, const char* signature, const char* doc);

// A PyMethodDef that lives for the process (the interpreter keeps pointers).
PyMethodDef* leak_method_def(const MethodDef& def);

// --- inline C++ state -------------------------------------------------------
template <class T>
struct Boxed {
  PyObject ob_base;
  T value;
};

template <class T>
T& unbox(PyObject* self) {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

namespace detail {
// Moves (or copies) `value` into `self`, a fresh instance of `type`; if that
// throws, the memory is freed without running T's destructor (the value never
// existed).
template <class V, class T = std::remove_cvref_t<V>>
PyObject* emplace_value(PyTypeObject* type, PyObject* self, V&& value) {
  if (self == nullptr) return nullptr;
  try {
    new (&reinterpret_cast<Boxed<T>*>(self)->value) T(std::forward<V>(value));
  } catch (...) {
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
    throw;
  }
  return self;
}
}  // namespace detail

// A new instance of `type` holding `value` (new reference, or nullptr). The
// value is moved (or copied) once, straight into the object.
template <class V>
PyObject* make_instance(PyTypeObject* type, V&& value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return detail::emplace_value(type, alloc(type, 0), std::forward<V>(value));
}

// The same for the type of `def`, through the allocator it keeps.
template <class V>
PyObject* make_instance(const ClassDef& def, V&& value) {
  PyTypeObject* type = type_of(def);
  if (type == nullptr) return nullptr;
  return detail::emplace_value(type, def.alloc(type, 0), std::forward<V>(value));
}

// Slots of a value class whose instances are made anew on each call (the
// members of an enumeration): two instances compare equal when their boxed
// values do, and hash alike. Ordering, and comparison with an object of
// another type, are NotImplemented. In a slot table:
//   {Py_tp_richcompare, reinterpret_cast<void*>(b::value_richcompare<Platform>)},
//   {Py_tp_hash, reinterpret_cast<void*>(b::value_hash<Platform>)}
template <class T>
PyObject* value_richcompare(PyObject* a, PyObject* b, int op) {
  // Classes cannot be subclassed: the same type is the same kind of value.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) return Py_NewRef(Py_NotImplemented);
  const bool equal = unbox<T>(a) == unbox<T>(b);
  return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
}

template <class T>
Py_hash_t value_hash(PyObject* self) {
  const auto h = static_cast<Py_hash_t>(std::hash<T>{}(unbox<T>(self)));
  return h == -1 ? -2 : h;  // -1 means an error to Python
}

template <class T>
void dealloc_boxed(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  reinterpret_cast<Boxed<T>*>(self)->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
  drain_released();  // the Python references the value held
}

}  // namespace kavro::binding
