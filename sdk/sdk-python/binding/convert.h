// Value conversion between Python objects and C++ values.
//
// load(): Python -> C++ for one argument. On failure it raises and returns
// false: a wrong type is TypeError "argument '{name}': {why}", an integer out
// of range is OverflowError (not wrapped), a str UTF-8 cannot hold is the
// ValueError of utf8_text (binding/text.h). Supported: std::string (str),
// Bytes (bytes), ByteArg (any bytes-like value, see below), bool, every integer type, double/float, std::optional<T>
// (None -> nullopt), StrMap (dict[str, str]), std::vector<std::string>
// (list or tuple of str), PyObject* (borrowed, valid for the call) and Ref.
//
// to_python(): C++ -> Python, always a new object (so getters hand out
// copies). Returns nullptr with an exception set on failure.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/python.h"
#include "binding/ref.h"

namespace kavro::binding {

struct Bytes {
  std::string data;
};
// Bytes as a caller may hold them: bytes, bytearray, any buffer of unsigned
// bytes (memoryview, array('B'), a NumPy uint8 array of any shape, sliced
// or not), copied whole through the buffer protocol, or else any sequence of
// ints 0..255, read item by item. Never str. A buffer of other items (an
// int32 array) is read as a sequence, each item one byte, as before buffers
// were taken: where the two readings agree the buffer is the fast one.
struct ByteArg {
  std::string data;
};
using StrMap = std::map<std::string, std::string>;

namespace detail {
// TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'".
bool type_mismatch(PyObject* o, const char* name, const char* target);
// Rewraps the current TypeError as "argument '{name}': {its text}"; other
// exceptions are left as they are.
bool wrap_argument_error(const char* name);
bool load_str(PyObject* o, const char* name, std::string& out);
bool load_i64(PyObject* o, const char* name, long long& out);
bool load_u64(PyObject* o, const char* name, unsigned long long& out);
bool out_of_range();
}  // namespace detail

// TypeError "argument '{name}': '{type}' object is not callable" unless `o`
// can be called (or, with `none_ok`, is None).
bool require_callable(PyObject* o, const char* name, bool none_ok = false);

template <class T>
struct Loader;

template <class T>
bool load(PyObject* o, const char* name, T& out) {
  return Loader<T>::load(o, name, out);
}

template <>
struct Loader<std::string> {
  static bool load(PyObject* o, const char* name, std::string& out) { return detail::load_str(o, name, out); }
};

template <>
struct Loader<Bytes> {
  static bool load(PyObject* o, const char* name, Bytes& out) {
    if (!PyBytes_Check(o)) return detail::type_mismatch(o, name, "bytes");
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(o, &data, &size) != 0) return false;
    out.data.assign(data, static_cast<std::size_t>(size));
    return true;
  }
};

template <>
struct Loader<ByteArg> {
  static bool load(PyObject* o, const char* name, ByteArg& out);
};

template <>
struct Loader<bool> {
  static bool load(PyObject* o, const char* name, bool& out) {
    if (!PyBool_Check(o)) return detail::type_mismatch(o, name, "bool");
    out = o == Py_True;
    return true;
  }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Loader<T> {
  static bool load(PyObject* o, const char* name, T& out) {
    if constexpr (std::is_signed_v<T>) {
      long long v = 0;
      if (!detail::load_i64(o, name, v)) return false;
      if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
          v > static_cast<long long>(std::numeric_limits<T>::max()))
        return detail::out_of_range();
      out = static_cast<T>(v);
    } else {
      unsigned long long v = 0;
      if (!detail::load_u64(o, name, v)) return false;
      if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return detail::out_of_range();
      out = static_cast<T>(v);
    }
    return true;
  }
};

template <class T>
  requires std::floating_point<T>
struct Loader<T> {
  static bool load(PyObject* o, const char* name, T& out) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return detail::wrap_argument_error(name);
    out = static_cast<T>(v);
    return true;
  }
};

template <class T>
struct Loader<std::optional<T>> {
  static bool load(PyObject* o, const char* name, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T v{};
    if (!Loader<T>::load(o, name, v)) return false;
    out = std::move(v);
    return true;
  }
};

template <>
struct Loader<StrMap> {
  static bool load(PyObject* o, const char* name, StrMap& out);
};

template <>
struct Loader<std::vector<std::string>> {
  static bool load(PyObject* o, const char* name, std::vector<std::string>& out);
};

template <>
struct Loader<PyObject*> {
  static bool load(PyObject* o, const char*, PyObject*& out) {
    out = o;
    return true;
  }
};

template <>
struct Loader<Ref> {
  static bool load(PyObject* o, const char*, Ref& out) {
    out = Ref::borrow(o);
    return true;
  }
};

// --- C++ -> Python --------------------------------------------------------
PyObject* to_python(std::string_view s);  // invalid UTF-8 is replaced
inline PyObject* to_python(const std::string& s) { return to_python(std::string_view(s)); }
inline PyObject* to_python(const char* s) { return to_python(std::string_view(s)); }
// A new bytes object holding `data` (new reference, or nullptr).
inline PyObject* bytes_of(std::string_view data) {
  return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}
inline PyObject* to_python(const Bytes& b) { return bytes_of(b.data); }
inline PyObject* to_python(bool b) { return PyBool_FromLong(b ? 1 : 0); }
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
PyObject* to_python(T v) {
  if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(static_cast<long long>(v));
  else return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}
template <class T>
  requires std::floating_point<T>
PyObject* to_python(T v) {
  return PyFloat_FromDouble(static_cast<double>(v));
}
template <class T>
PyObject* to_python(const std::optional<T>& v) {
  if (!v) return Py_NewRef(Py_None);
  return to_python(*v);
}
PyObject* to_python(const StrMap& m);
PyObject* to_python(const std::vector<std::string>& v);
inline PyObject* none() { return Py_NewRef(Py_None); }

// A new list of convert(v) for each value, in order (each a new reference, or
// nullptr with an exception set: then the list is dropped and nullptr
// returned). `convert` gets each value as a non-const lvalue when `values` is
// non-const, so it may move from it.
template <class Range, class F>
PyObject* list_of(Range&& values, F&& convert) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (auto& v : values) {
    PyObject* item = convert(v);
    if (item == nullptr || PyList_Append(list, item) != 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return list;
}

}  // namespace kavro::binding
