// What a json_schema call on a Python object cannot do without, timed in C++
// loops beside what the scorer does for each part, for
// bench/json_schema_floor.py:
//   read       every value of the output read once through the API a copy
//              must use (dict entries, str UTF-8, int and float values),
//              building nothing: the least a snapshot of the output costs;
//   snapshot   the output read into a json::Document, as ScorerInput does;
//   identity   every key and value of the schema dict compared with a record
//              of it by address, containers entered: the least a check that
//              the schema is unchanged costs without a dict version;
//   recognise  the scorer's own check (PyJsonPrint::matches);
//   walk       the compiled schema applied to the snapshot.
// Each figure is the best of `repeat` loops of `n`, in nanoseconds per call.
#include <algorithm>
#include <chrono>
#include <vector>

#include "binding/json.h"
#include "eval/json_schema/schema.h"
#include "eval/json_schema/validate.h"
#include "json_ext.h"

namespace {

namespace b = kavro::binding;
namespace js = kavro::eval::json_schema;

// Exact built-in types only, as the scorer's readers take them.
long read_all(PyObject* v) {
  if (PyDict_CheckExact(v)) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    long n = 1;
    while (PyDict_Next(v, &pos, &key, &value)) {
      Py_ssize_t size = 0;
      if (PyUnicode_AsUTF8AndSize(key, &size) == nullptr) return -1;
      n += read_all(value);
    }
    return n;
  }
  if (PyList_CheckExact(v)) {
    long n = 1;
    const Py_ssize_t size = PyList_Size(v);
    for (Py_ssize_t i = 0; i < size; ++i) n += read_all(PyList_GetItem(v, i));
    return n;
  }
  if (PyUnicode_CheckExact(v)) {
    Py_ssize_t size = 0;
    return PyUnicode_AsUTF8AndSize(v, &size) == nullptr ? -1 : 1;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    (void)PyLong_AsLongLongAndOverflow(v, &overflow);
    return 1;
  }
  if (PyFloat_CheckExact(v)) {
    (void)PyFloat_AsDouble(v);
    return 1;
  }
  return 1;
}

void record(PyObject* v, std::vector<PyObject*>& out) {
  out.push_back(v);
  if (PyDict_CheckExact(v)) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(v, &pos, &key, &value)) {
      out.push_back(key);
      record(value, out);
    }
  } else if (PyList_CheckExact(v)) {
    const Py_ssize_t size = PyList_Size(v);
    for (Py_ssize_t i = 0; i < size; ++i) record(PyList_GetItem(v, i), out);
  }
}

// Sound only while the recorded leaves are alive and immutable, which holds
// for the length of the call that measures it.
const PyObject* const* same(PyObject* v, const PyObject* const* at) {
  if (*at++ != v) return nullptr;
  if (PyDict_CheckExact(v)) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(v, &pos, &key, &value)) {
      if (*at++ != key || (at = same(value, at)) == nullptr) return nullptr;
    }
  } else if (PyList_CheckExact(v)) {
    const Py_ssize_t size = PyList_Size(v);
    for (Py_ssize_t i = 0; i < size; ++i) {
      if ((at = same(PyList_GetItem(v, i), at)) == nullptr) return nullptr;
    }
  }
  return at;
}

template <class F>
double best_ns(long n, int repeat, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) f();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(n));
  }
  return best;
}

bool put(PyObject* dict, const char* key, double value) {
  b::Ref number = b::Ref::steal(PyFloat_FromDouble(value));
  return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

}  // namespace

PyObject* kavro_testing_json_schema_floor(PyObject*, PyObject* args) {
  PyObject *schema = nullptr, *output = nullptr;
  const char* schema_text = nullptr;
  Py_ssize_t schema_size = 0;
  long n = 0;
  int repeat = 0;
  if (!PyArg_ParseTuple(args, "Os#Oli", &schema, &schema_text, &schema_size, &output, &n, &repeat)) return nullptr;
  if (n <= 0 || repeat <= 0) {
    PyErr_SetString(PyExc_ValueError, "n and repeat must be positive");
    return nullptr;
  }
  auto compiled = js::compile(std::string_view(schema_text, static_cast<std::size_t>(schema_size)));
  if (!compiled) {
    PyErr_SetString(PyExc_ValueError, compiled.error().c_str());
    return nullptr;
  }
  kavro::json::Document doc;
  std::string storage;
  bool beyond_int64 = false;
  b::PyJsonPrint print;
  std::vector<PyObject*> recorded;
  record(schema, recorded);
  if (!b::py_to_document(output, doc, storage, beyond_int64) || !print.record(schema, std::size_t{64} << 20) ||
      read_all(output) < 0 || same(schema, recorded.data()) == nullptr || !print.matches(schema)) {
    PyErr_SetString(PyExc_ValueError, "the output and schema must be plain JSON values");
    return nullptr;
  }
  long sink = 0;
  const double read = best_ns(n, repeat, [&] { sink += read_all(output); });
  // One Document and text buffer for every pass, as ScorerInput reuses
  // those of inputs let go.
  kavro::json::Document fresh;
  std::string text;
  const double snapshot = best_ns(n, repeat, [&] {
    bool beyond = false;
    sink += b::py_to_document(output, fresh, text, beyond);
  });
  const double identity = best_ns(n, repeat, [&] { sink += same(schema, recorded.data()) != nullptr; });
  const double recognise = best_ns(n, repeat, [&] { sink += print.matches(schema); });
  bool valid = true;
  const double walk = best_ns(n, repeat, [&] {
    auto errors = js::validate(**compiled, doc.root());
    valid = errors && errors->empty();
  });
  if (sink == 0 || !valid) {
    PyErr_SetString(PyExc_ValueError, "the output must be valid against the schema");
    return nullptr;
  }
  b::Ref out = b::Ref::steal(PyDict_New());
  if (!out || !put(out.get(), "read", read) || !put(out.get(), "snapshot", snapshot) ||
      !put(out.get(), "identity", identity) || !put(out.get(), "recognise", recognise) ||
      !put(out.get(), "walk", walk)) {
    return nullptr;
  }
  return out.release();
}
