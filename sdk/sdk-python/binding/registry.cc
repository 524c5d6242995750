// Adding classes, functions and objects to a module, and keeping its __all__ in registration order.
#include "binding/registry.h"

#include "binding/ref.h"

namespace kavro::binding {

PyObject* ensure_all(PyObject* module) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute leads to a new list. Another error from the lookup stays pending
    // and goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return nullptr;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "module __all__ is not a list");
    return nullptr;
  }
  return all.get();  // the module keeps it alive
}

bool add_object(PyObject* module, const char* name, PyObject* value) {
  // Owning the value first releases it on each return path. A null from a failed PyCFunction_NewEx
  // in add_function ends here as false, its exception still pending.
  Ref v = Ref::steal(value);
  if (!v) return false;
  // Fetched before the attribute is set, so a module whose __all__ is not a list fails without
  // gaining the name.
  PyObject* all = ensure_all(module);
  if (all == nullptr) return false;
  Ref n = Ref::steal(PyUnicode_FromString(name));
  if (!n || PyObject_SetAttr(module, n.get(), v.get()) != 0) return false;
  return PyList_Append(all, n.get()) == 0;
}

bool add_class(PyObject* module, const ClassDef& def) {
  PyTypeObject* type = type_of(def);
  if (type == nullptr) return false;
  return add_object(module, def.name, Py_NewRef(reinterpret_cast<PyObject*>(type)));
}

bool add_function(PyObject* module, const MethodDef& def) {
  Ref modname = Ref::steal(PyObject_GetAttrString(module, "__name__"));
  if (!modname) return false;
  // CPython keeps the PyMethodDef pointer instead of copying the struct, so the definition passed
  // here has to outlive the function object.
  return add_object(module, def.name, PyCFunction_NewEx(leak_method_def(def), module, modname.get()));
}

PyObject* new_submodule(const char* name, const char* doc) {
  Ref sub = Ref::steal(PyModule_New(name));
  if (!sub || PyModule_SetDocString(sub.get(), doc) != 0) return nullptr;
  return sub.release();
}

bool add_submodule(PyObject* module, const char* name, PyObject* sub) { return add_object(module, name, sub); }

}  // namespace kavro::binding
