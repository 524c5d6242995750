// Turning ClassDef tables into heap types (once per table, kept for the
// process), the internal docstring form that carries text signatures, and the
// method-table entries built from Params tables.
#include "binding/class.h"

#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "binding/errors.h"
#include "binding/ref.h"

namespace kavro::binding {
namespace {

// Everything the interpreter keeps pointers into lives here until the
// process ends (types are never unloaded). Guarded by the GIL.
std::deque<std::string>& strings() {
  static auto* s = new std::deque<std::string>();
  return *s;
}
std::unordered_map<const ClassDef*, PyTypeObject*>& types() {
  static auto* t = new std::unordered_map<const ClassDef*, PyTypeObject*>();
  return *t;
}

const char* keep(std::string s) { return strings().emplace_back(std::move(s)).c_str(); }

PyTypeObject* create(const ClassDef& def) {
  auto* methods = new PyMethodDef[def.methods.size() + 1]();
  for (std::size_t i = 0; i < def.methods.size(); ++i) {
    const MethodDef& m = def.methods[i];
    std::string doc = internal_doc(m.name, m.signature, m.doc);
    methods[i] = {m.name, m.fn, m.flags, doc.empty() ? nullptr : keep(std::move(doc))};
  }
  auto* getset = new PyGetSetDef[def.properties.size() + 1]();
  for (std::size_t i = 0; i < def.properties.size(); ++i) {
    const PropertyDef& p = def.properties[i];
    getset[i] = {p.name, p.get, p.set, p.doc, nullptr};
  }

  std::string doc = internal_doc(def.name, def.signature, def.doc);
  bool empty_doc = def.doc == nullptr || *def.doc == '\0';
  std::vector<PyType_Slot> slots;
  if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(keep(std::move(doc)))});
  if (def.ctor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.ctor)});
  if (def.dealloc != nullptr) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  slots.push_back({Py_tp_methods, methods});
  slots.push_back({Py_tp_getset, getset});
  for (const PyType_Slot& s : def.slots) slots.push_back(s);
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT | static_cast<unsigned int>(def.extra_flags);
  if (def.ctor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  auto* slot_array = new PyType_Slot[slots.size()];
  std::copy(slots.begin(), slots.end(), slot_array);
  auto* spec = new PyType_Spec{keep(std::string(def.module) + "." + def.name), def.basicsize, 0, flags, slot_array};

  PyObject* type = PyType_FromSpec(spec);
  if (type == nullptr) return nullptr;
  // A heap type turns an empty docstring after the signature into "", where
  // a class without documentation should show None. The type is left mutable
  // for this one assignment: the stable ABI of 3.11 offers no other way.
  if (empty_doc && PyObject_SetAttrString(type, "__doc__", Py_None) != 0) {
    Py_DECREF(type);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

std::string internal_doc(const char* name, const char* signature, const char* doc) {
  std::string out;
  if (signature != nullptr) {
    out = std::string(name) + signature + "\n--\n\n";
  }
  if (doc != nullptr) out += doc;
  return out;
}

namespace {
PyCFunction fast_entry(FastFunction fn) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)); }
// "Class.method" in messages names the method "method".
const char* python_name(const Params& params) {
  const char* dot = std::strrchr(params.function(), '.');
  return dot != nullptr ? dot + 1 : params.function();
}
}  // namespace

MethodDef fast_method(const Params& params, FastFunction fn, const char* doc) {
  return {python_name(params), fast_entry(fn), METH_FASTCALL | METH_KEYWORDS, params.method_signature(), doc};
}
MethodDef fast_function(const Params& params, FastFunction fn, const char* doc) {
  return {python_name(params), fast_entry(fn), METH_FASTCALL | METH_KEYWORDS, params.signature(), doc};
}
MethodDef noargs_method(const char* name, NoArgsFunction fn, const char* doc) {
  return {name, fn, METH_NOARGS, "($self)", doc};
}
MethodDef noargs_function(const char* name, NoArgsFunction fn, const char* doc) {
  return {name, fn, METH_NOARGS, "()", doc};
}
MethodDef static_method(MethodDef m) {
  m.flags |= METH_STATIC;
  return m;
}

PyMethodDef* leak_method_def(const MethodDef& def) {
  std::string doc = internal_doc(def.name, def.signature, def.doc);
  return new PyMethodDef{def.name, def.fn, def.flags, doc.empty() ? nullptr : keep(std::move(doc))};
}

PyTypeObject* make_type(const ClassDef& def) {
  if (def.type != nullptr) return def.type;
  auto& t = types();
  PyTypeObject* type = nullptr;
  if (auto it = t.find(&def); it != t.end()) {
    type = it->second;
  } else {
    type = create(def);
    if (type == nullptr) return nullptr;
    t.emplace(&def, type);
  }
  // The allocator first: a reader that sees `type` set uses it.
  def.alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  def.type = type;
  return type;
}

}  // namespace kavro::binding
