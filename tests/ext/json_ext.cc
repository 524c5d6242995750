// Exposes the JSON reader and writer to pytest so they can be compared with
// Python's own json module on the same inputs.
#include "json_ext.h"

#include <string>

#include "binding/json.h"
#include "json/json.h"

namespace {

PyObject* json_write_sorted(PyObject*, PyObject* arg) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object and must not be freed. Passing its size along lets a NUL
  // character inside the text reach the parser instead of ending the input early.
  const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
  if (text == nullptr) return nullptr;
  auto value = kavro::json::parse(std::string_view(text, static_cast<std::size_t>(size)));
  if (!value) {
    PyErr_SetString(PyExc_ValueError, value.error().message().c_str());
    return nullptr;
  }
  const std::string out = kavro::json::write(*value);
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* f32_shortest(PyObject*, PyObject* arg) {
  const double x = PyFloat_AsDouble(arg);
  // -1.0 is both a valid input and the error return of PyFloat_AsDouble, so only a pending
  // exception tells the two apart.
  if (x == -1.0 && PyErr_Occurred() != nullptr) return nullptr;
  // The value is narrowed before writing, so digits beyond 32-bit precision are already lost when
  // the writer picks its text.
  const std::string out = kavro::json::write(kavro::json::f32(static_cast<float>(x)));
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Read strictly, then converted as model answers reach Python (exact u64).
PyObject* json_loads_exact(PyObject*, PyObject* arg) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
  if (text == nullptr) return nullptr;
  auto value = kavro::json::parse(std::string_view(text, static_cast<std::size_t>(size)));
  if (!value) {
    PyErr_SetString(PyExc_ValueError, value.error().message().c_str());
    return nullptr;
  }
  // The Exact mode is for integers above the signed 64-bit range, such as 18446744073709551615.
  return kavro::binding::json_to_py(*value, kavro::binding::Unsigned::Exact);
}

// Has static storage because Python keeps pointers to these entries in the function objects it
// creates. The all-null entry ends the table and must stay last.
PyMethodDef g_methods[] = {
    {"json_loads_exact", json_loads_exact, METH_O,
     "Read a JSON document strictly and convert it with exact unsigned 64-bit integers."},
    {"json_write_sorted", json_write_sorted, METH_O,
     "Read a JSON document strictly and write it back compact with sorted keys."},
    {"f32_shortest", f32_shortest, METH_O, "JSON text of a float narrowed to 32 bits."},
    {"json_schema_floor", kavro_testing_json_schema_floor, METH_VARARGS,
     "The parts of a json_schema call on a Python object, timed in C++ loops (ns per call)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* kavro_testing_json_functions() { return g_methods; }
