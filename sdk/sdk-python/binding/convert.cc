// Conversions between Python objects and C++ values, with the argument-error texts.
#include "binding/convert.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "binding/errors.h"
#include "binding/text.h"
#include "util/utf8.h"

namespace kavro::binding {
namespace detail {

bool type_mismatch(PyObject* o, const char* name, const char* target) {
  raise(PyExc_TypeError,
        fmt::format("argument '{}': '{}' object cannot be converted to '{}'", name, type_name(o), target));
  return false;
}

bool wrap_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  std::string why;
  if (value != nullptr) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* u = PyUnicode_AsUTF8AndSize(s, nullptr)) why = u;
      Py_DECREF(s);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  raise(PyExc_TypeError, fmt::format("argument '{}': {}", name, why));
  return false;
}

bool out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

bool load_str(PyObject* o, const char* name, std::string& out) {
  if (!PyUnicode_Check(o)) return type_mismatch(o, name, "str");
  return utf8_text(o, out, name);
}

// Integers go through __index__ like CPython's own integer parameters: bool
// counts as an int, float does not.
bool load_i64(PyObject* o, const char* name, long long& out) {
  PyObject* idx = PyNumber_Index(o);
  if (idx == nullptr) return wrap_argument_error(name);
  long long v = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  if (v == -1 && PyErr_Occurred()) return false;  // OverflowError
  out = v;
  return true;
}

bool load_u64(PyObject* o, const char* name, unsigned long long& out) {
  PyObject* idx = PyNumber_Index(o);
  if (idx == nullptr) return wrap_argument_error(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;  // OverflowError
  out = v;
  return true;
}

}  // namespace detail

bool require_callable(PyObject* o, const char* name, bool none_ok) {
  if (PyCallable_Check(o) || (none_ok && o == Py_None)) return true;
  raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object is not callable", name, type_name(o)));
  return false;
}

bool Loader<StrMap>::load(PyObject* o, const char* name, StrMap& out) {
  if (!PyDict_Check(o)) return detail::type_mismatch(o, name, "dict");
  StrMap m;
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(o, &pos, &k, &v)) {
    std::string ks, vs;
    if (!PyUnicode_Check(k)) return detail::type_mismatch(k, name, "str");
    if (!PyUnicode_Check(v)) return detail::type_mismatch(v, name, "str");
    if (!utf8_text(k, ks, name, " (a key)") ||
        !utf8_text_at(v, vs, name, [&ks] { return fmt::format(" at ['{}']", ks); })) {
      return false;
    }
    m.insert_or_assign(std::move(ks), std::move(vs));
  }
  out = std::move(m);
  return true;
}

bool Loader<std::vector<std::string>>::load(PyObject* o, const char* name, std::vector<std::string>& out) {
  bool is_list = PyList_Check(o);
  if (!is_list && !PyTuple_Check(o)) return detail::type_mismatch(o, name, "list");
  Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
  std::vector<std::string> v;
  v.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = is_list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
    if (item == nullptr) return false;
    std::string s;
    if (!PyUnicode_Check(item)) return detail::type_mismatch(item, name, "str");
    if (!utf8_text_at(item, s, name, [i] { return fmt::format(" at [{}]", i); })) return false;
    v.push_back(std::move(s));
  }
  out = std::move(v);
  return true;
}

namespace {

// A buffer format of unsigned bytes: "B" (with a byte-order mark or none), or
// no format at all, which means "B".
bool unsigned_bytes(const char* format) {
  if (format == nullptr) return true;
  if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
  return std::strcmp(format, "B") == 0;
}

// A buffer of unsigned bytes, copied whole into `out` (in C order, so a
// sliced memoryview or a transposed array gives what bytes() of it does).
// Not taken (false, no error): no buffer, or one of other items, which the
// caller reads as a sequence. `failed` with an error set: the copy failed.
bool load_byte_buffer(PyObject* o, std::string& out, bool& failed) {
  failed = false;
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
    // One this request cannot describe (indirect, say): read as a sequence.
    PyErr_Clear();
    return false;
  }
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  if (view.ndim == 0 || view.itemsize != 1 || !unsigned_bytes(view.format)) return false;
  std::string data(static_cast<std::size_t>(view.len), '\0');
  if (view.len > 0 && PyBuffer_ToContiguous(data.data(), &view, view.len, 'C') != 0) {
    failed = true;
    return true;
  }
  out = std::move(data);
  return true;
}

}  // namespace

bool Loader<ByteArg>::load(PyObject* o, const char* name, ByteArg& out) {
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(o, &data, &size) != 0) return false;
    out.data.assign(data, static_cast<std::size_t>(size));
    return true;
  }
  if (PyByteArray_Check(o)) {
    out.data.assign(PyByteArray_AsString(o), static_cast<std::size_t>(PyByteArray_Size(o)));
    return true;
  }
  if (PyUnicode_Check(o)) return detail::type_mismatch(o, name, "bytes");
  bool failed = false;
  if (load_byte_buffer(o, out.data, failed)) return !failed;
  if (!PySequence_Check(o)) return detail::type_mismatch(o, name, "bytes");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return detail::wrap_argument_error(name);
  // The reported length may lie (or be huge, as for range(2**62)): reserve at
  // most a page up front and let what is actually read grow the buffer.
  std::string data;
  data.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 4096)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return detail::wrap_argument_error(name);
    uint8_t byte = 0;
    if (!Loader<uint8_t>::load(item.get(), name, byte)) {
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        raise(PyExc_TypeError, fmt::format("argument '{}': byte values must be in range(0, 256)", name));
      }
      return false;
    }
    data.push_back(static_cast<char>(byte));
  }
  out.data = std::move(data);
  return true;
}

namespace {
constexpr std::size_t kLatin1Buffer = 256;
}  // namespace

PyObject* to_python(std::string_view s) {
  // CPython's UTF-8 decoder starts every text as ASCII and rebuilds it at the
  // first other character. A short text whose characters all lie in the
  // Latin-1 range (ASCII with accented Latin letters, as stream deltas often
  // are) is narrowed here instead and built in one step; ASCII text and the
  // rest go to the decoder, which reads ASCII fast itself.
  const std::size_t ascii = utf8::ascii_prefix_len(s);
  if (ascii < s.size() && s.size() <= kLatin1Buffer) {
    char buf[kLatin1Buffer];
    std::memcpy(buf, s.data(), ascii);
    std::size_t n = ascii;
    std::size_t i = ascii;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        buf[n++] = static_cast<char>(c);
        ++i;
        continue;
      }
      // U+0080..U+00FF: lead byte C2 or C3 and one continuation byte.
      if ((c != 0xC2 && c != 0xC3) || i + 1 >= s.size() || (static_cast<unsigned char>(s[i + 1]) & 0xC0) != 0x80) {
        break;
      }
      buf[n++] = static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
      i += 2;
    }
    if (i == s.size()) return PyUnicode_DecodeLatin1(buf, static_cast<Py_ssize_t>(n), nullptr);
  }
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* to_python(const StrMap& m) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [k, v] : m) {
    Ref ko = Ref::steal(to_python(k));
    Ref vo = Ref::steal(to_python(v));
    if (!ko || !vo || PyDict_SetItem(d.get(), ko.get(), vo.get()) != 0) return nullptr;
  }
  return d.release();
}

PyObject* to_python(const std::vector<std::string>& v) {
  Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!l) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* s = to_python(v[i]);
    if (s == nullptr) return nullptr;
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), s);  // steals s
  }
  return l.release();
}

}  // namespace kavro::binding
