// Python values to and from the JSON toolkit's values (py_to_json,
// json_to_py), the exact-match check that lets a caller reuse a conversion,
// and json.dumps for texts that must be Python's own.
#include "binding/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/ref.h"
#include "util/numfmt.h"

namespace kavro::binding {

namespace {
// --- Python value -> JSON value ----------------------------------------------------
// Nesting is capped like the JSON reader's: a self-containing list or dict
// would otherwise recurse until the C stack overflows.
constexpr std::size_t kMaxNesting = json::kMaxDepth;

// A text UTF-8 cannot hold, found inside a value: the encoder's refusal and
// the steps to it, gathered innermost first as the failure unwinds, so that
// the error names its place ("argument 'output' at ['a'][2]: ...").
struct Unencodable {
  Tuples tuples = Tuples::AsText;  // the caller's rule, carried down the walk with the fault
  bool found = false;
  bool in_key = false;
  bool beyond_int64 = false;  // an integer outside int64 was met (and given as a float)
  std::string why;
  std::vector<std::string> steps;

  bool refuse() {
    found = true;
    why = take_encode_error();
    return false;
  }
  bool raise(std::string_view argument, std::string_view prefix) const {
    std::string where(prefix);
    if (!steps.empty()) {
      if (where.empty()) where = " at ";
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) where += *it;
    }
    if (in_key) where += " (a key)";
    return raise_unencodable(argument, where, why);
  }
};

bool text_to_value(PyObject* s, json::Value& out, Unencodable& bad) {
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &size);
  if (p == nullptr) return bad.refuse();
  out = std::string(p, static_cast<std::size_t>(size));
  return true;
}

// A dict key's UTF-8 text (valid while the key lives), or false with the
// Python error set: a key that is not a str is a TypeError, one that cannot
// be encoded is refused as an unencodable value.
bool dict_key_text(PyObject* key, Unencodable& bad, std::string_view& out) {
  if (!PyUnicode_Check(key)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'str'", type_name(key)));
    return false;
  }
  Py_ssize_t size = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &size);
  if (k == nullptr) {
    bad.in_key = true;
    return bad.refuse();
  }
  out = std::string_view(k, static_cast<std::size_t>(size));
  return true;
}

bool py_to_value(PyObject* o, json::Value& out, std::size_t depth, Unencodable& bad);

bool list_to_value(PyObject* o, json::Value& out, std::size_t depth, Unencodable& bad) {
  json::Value arr = json::Value::array();
  arr.get_ref<json::Value::array_t&>().reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(PyList_Size(o), 0)));
  // The size is read again each round: converting an element may run Python
  // code (__index__, __float__, __str__) that changes the list.
  for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(o, i));
    if (!item) return false;
    json::Value v;
    if (!py_to_value(item.get(), v, depth + 1, bad)) {
      if (bad.found) bad.steps.push_back(fmt::format("[{}]", i));
      return false;
    }
    arr.push_back(std::move(v));
  }
  out = std::move(arr);
  return true;
}

// A tuple cannot change while its elements convert.
bool tuple_to_value(PyObject* o, json::Value& out, std::size_t depth, Unencodable& bad) {
  json::Value arr = json::Value::array();
  const Py_ssize_t n = PyTuple_Size(o);
  arr.get_ref<json::Value::array_t&>().reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(n, 0)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    json::Value v;
    if (!py_to_value(PyTuple_GetItem(o, i), v, depth + 1, bad)) {
      if (bad.found) bad.steps.push_back(fmt::format("[{}]", i));
      return false;
    }
    arr.push_back(std::move(v));
  }
  out = std::move(arr);
  return true;
}

bool dict_to_value(PyObject* o, json::Value& out, std::size_t depth, Unencodable& bad) {
  // A snapshot with its own references, for the same reason: a shallow copy
  // (one table, no tuple per item) that converting a value cannot change.
  Ref snapshot = Ref::steal(PyDict_Copy(o));
  if (!snapshot) return false;
  json::Value obj = json::Value::object();
  auto& members = obj.get_ref<json::Value::object_t&>();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(snapshot.get(), &pos, &key, &value)) {
    std::string_view key_text;
    if (!dict_key_text(key, bad, key_text)) return false;
    std::string name(key_text);
    json::Value v;
    if (!py_to_value(value, v, depth + 1, bad)) {
      if (bad.found) bad.steps.push_back(fmt::format("['{}']", name));
      return false;
    }
    members.insert_or_assign(std::move(name), std::move(v));
  }
  out = std::move(obj);
  return true;
}

bool py_to_value(PyObject* o, json::Value& out, std::size_t depth, Unencodable& bad) {
  if (depth > kMaxNesting) {
    raise(PyExc_TypeError,
             fmt::format("Cannot convert object to JSON value: nesting deeper than {} levels", kMaxNesting));
    return false;
  }
  if (o == Py_None) {
    out = nullptr;
    return true;
  }
  if (PyUnicode_Check(o)) return text_to_value(o, out, bad);
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  // Exact built-in types first: they cannot override __index__ or __float__,
  // and trying those on a dict or list would build and drop an exception.
  if (PyDict_CheckExact(o)) return dict_to_value(o, out, depth, bad);
  if (PyList_CheckExact(o)) return list_to_value(o, out, depth, bad);
  if (bad.tuples == Tuples::AsArrays && PyTuple_Check(o)) return tuple_to_value(o, out, depth, bad);
  if (PyFloat_CheckExact(o)) {
    const double d = PyFloat_AsDouble(o);
    if (std::isfinite(d)) {
      out = d;
      return true;
    }
  }
  if (Ref idx = Ref::steal(PyNumber_Index(o))) {
    long long v = PyLong_AsLongLong(idx.get());
    if (!(v == -1 && PyErr_Occurred())) {
      // Non-negative integers are held the way the JSON reader holds them
      // (unsigned): the trace checks read token counts only in that form.
      if (v >= 0) out = static_cast<uint64_t>(v);
      else out = static_cast<int64_t>(v);
      return true;
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) bad.beyond_int64 = true;
  }
  PyErr_Clear();
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
  } else if (std::isfinite(d)) {
    out = d;
    return true;
  }
  if (PyList_Check(o)) return list_to_value(o, out, depth, bad);
  if (PyDict_Check(o)) return dict_to_value(o, out, depth, bad);
  Ref s = Ref::steal(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    raise(PyExc_TypeError, "Cannot convert object to JSON value");
    return false;
  }
  return text_to_value(s.get(), out, bad);
}

// Whether every str inside a value that json.dumps accepted (dicts, lists,
// tuples, texts, numbers) is one UTF-8 can hold; the first that is not is
// recorded in `bad`. Runs no Python code, save str() of a key that is no
// str on the failing path, to name it.
bool texts_encodable(PyObject* o, std::size_t depth, Unencodable& bad) {
  if (depth > kMaxNesting) return true;
  if (PyUnicode_Check(o)) {
    if (PyUnicode_AsUTF8AndSize(o, nullptr) != nullptr) return true;
    return bad.refuse();
  }
  if (PyDict_Check(o)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
      const char* k = nullptr;
      Py_ssize_t size = 0;
      if (PyUnicode_Check(key) && (k = PyUnicode_AsUTF8AndSize(key, &size)) == nullptr) {
        bad.in_key = true;
        return bad.refuse();
      }
      if (!texts_encodable(value, depth + 1, bad)) {
        bad.steps.push_back(k != nullptr ? fmt::format("['{}']", std::string_view(k, static_cast<std::size_t>(size)))
                                         : fmt::format("[{}]", str_of(key)));
        return false;
      }
    }
    return true;
  }
  const bool is_list = PyList_Check(o);
  if (!is_list && !PyTuple_Check(o)) return true;
  const Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!texts_encodable(is_list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i), depth + 1, bad)) {
      bad.steps.push_back(fmt::format("[{}]", i));
      return false;
    }
  }
  return true;
}

// --- Python value == earlier conversion ------------------------------------------
// Mirrors py_to_value for the exact built-in types and gives up on the rest.
bool matches(PyObject* o, const json::Value& v, std::size_t depth) {
  if (depth > kMaxNesting) return false;
  if (o == Py_None) return v.is_null();
  if (PyUnicode_CheckExact(o)) {
    if (!v.is_string()) return false;
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &size);
    if (p == nullptr) {
      // Not encodable as it stands (lone surrogates): the conversion's
      // replacement text is not worth mirroring here.
      PyErr_Clear();
      return false;
    }
    return std::string_view(p, static_cast<std::size_t>(size)) == v.get_ref<const std::string&>();
  }
  if (PyBool_Check(o)) return v.is_boolean() && v.get<bool>() == (o == Py_True);
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    if (n >= 0) return v.is_number_unsigned() && v.get<uint64_t>() == static_cast<uint64_t>(n);
    return v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == n;
  }
  if (PyFloat_CheckExact(o)) {
    const double d = PyFloat_AsDouble(o);
    if (!std::isfinite(d) || !v.is_number_float()) return false;
    const double w = v.get<double>();
    return d == w && std::signbit(d) == std::signbit(w);
  }
  if (PyList_CheckExact(o)) {
    if (!v.is_array()) return false;
    const Py_ssize_t n = PyList_Size(o);
    if (n < 0 || static_cast<std::size_t>(n) != v.size()) {
      PyErr_Clear();
      return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!matches(PyList_GetItem(o, i), v[static_cast<std::size_t>(i)], depth + 1)) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(o)) {
    if (!v.is_object()) return false;
    const Py_ssize_t n = PyDict_Size(o);
    if (n < 0 || static_cast<std::size_t>(n) != v.size()) {
      PyErr_Clear();
      return false;
    }
    // Equal sizes and every key found: distinct keys cover every member.
    const auto& members = v.get_ref<const json::Value::object_t&>();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      Py_ssize_t size = 0;
      const char* p = PyUnicode_AsUTF8AndSize(key, &size);
      if (p == nullptr) {
        PyErr_Clear();
        return false;
      }
      auto it = members.find(std::string_view(p, static_cast<std::size_t>(size)));
      if (it == members.end() || !matches(value, it->second, depth + 1)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool py_to_json(PyObject* o, json::Value& out, std::string_view argument, std::string_view where, Tuples tuples,
                bool* beyond_int64) {
  Unencodable bad;
  bad.tuples = tuples;
  const bool done = py_to_value(o, out, 0, bad);
  if (beyond_int64 != nullptr) *beyond_int64 = bad.beyond_int64;
  if (done) return true;
  return bad.found ? bad.raise(argument, where) : false;
}

namespace {

// The tokens of the keys a walk has given, by object: a list of dicts repeats
// the same key objects (json.loads and model classes share them), and a key
// met again is given again from its token, neither read through the API nor
// copied. Values are not kept: outside of shared constants they are distinct
// objects, and keeping them cost more than it saved. Sound within one walk
// only: no Python code runs during it, so every key it met stays alive and
// unchanged (a str is immutable). A slot is a walk's when it carries that
// walk's number, so the table is never cleared between walks. Direct-mapped:
// a collision just forgets the older key. Guarded by the GIL, which every
// walk holds; walks never nest.
struct Slot {
  PyObject* object;
  uint32_t token;
  uint32_t walk;
};

class KeyMemo {
 public:
  KeyMemo() {
    if (++walk_ == 0) {  // numbers wrapped: forget every slot
      slots_.fill(Slot{nullptr, 0, 0});
      walk_ = 1;
    }
  }
  // The token `o` was given as in this walk, or -1.
  int64_t find(PyObject* o) const {
    const Slot& s = slots_[slot_of(o)];
    return s.object == o && s.walk == walk_ ? int64_t{s.token} : -1;
  }
  void remember(PyObject* o, std::size_t token) {
    if (token > UINT32_MAX) return;
    slots_[slot_of(o)] = {o, static_cast<uint32_t>(token), walk_};
  }

 private:
  static constexpr int kBits = 11;
  static std::size_t slot_of(PyObject* o) {
    return static_cast<std::size_t>((reinterpret_cast<uintptr_t>(o) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  }
  static inline std::array<Slot, std::size_t{1} << kBits> slots_{};
  static inline uint32_t walk_ = 0;
};

// The walk of py_to_document.
class DocumentWalk {
 public:
  DocumentWalk(json::Document& doc, std::string& storage) : build_(doc, storage) {}

  bool run(PyObject* o) { return value(o) && build_.finish(); }
  bool beyond_int64 = false;

 private:
  // A dict's key: an exact str, given again from its token when met before.
  bool key(PyObject* k) {
    if (const int64_t token = memo_.find(k); token >= 0) {
      build_.repeat(static_cast<std::size_t>(token));
      return true;
    }
    if (!PyUnicode_CheckExact(k)) return false;
    memo_.remember(k, build_.next_token());
    return text(k);
  }

  bool text(PyObject* s) {
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &size);
    if (p == nullptr) {
      PyErr_Clear();  // py_to_json's path names the fault
      return false;
    }
    build_.string(std::string_view(p, static_cast<std::size_t>(size)));
    return true;
  }

  bool integer(PyObject* o) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (n == -1 && PyErr_Occurred()) return clear();
      build_.integer(n);
      return true;
    }
    beyond_int64 = true;
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        build_.unsigned_integer(u);
        return true;
      }
      PyErr_Clear();
    }
    // Decimal digits of any length (up to the interpreter's own limit on
    // int-to-str conversion, past which py_to_json's path decides).
    Ref digits = Ref::steal(PyObject_Str(o));
    if (!digits) return clear();
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(digits.get(), &size);
    if (p == nullptr) return clear();
    double approx = PyLong_AsDouble(o);
    if (approx == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      approx = overflow > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
    build_.big_integer(std::string_view(p, static_cast<std::size_t>(size)), approx);
    return true;
  }

  // A leaf here, in the caller's loop (most values are leaves, and a call
  // each costs about as much as the step); containers in container().
  [[gnu::always_inline]] bool value(PyObject* o) {
    if (o == Py_None) {
      build_.null();
    } else if (PyUnicode_CheckExact(o)) {
      return text(o);
    } else if (o == Py_True || o == Py_False) {
      build_.boolean(o == Py_True);
    } else if (PyLong_CheckExact(o)) {
      return integer(o);
    } else if (PyFloat_CheckExact(o)) {
      return floating(o);
    } else {
      return container(o);
    }
    return true;
  }

  bool floating(PyObject* o) {
    const double d = PyFloat_AsDouble(o);
    if (!std::isfinite(d)) return false;
    // The text json.dumps writes for d ("1.0", "1e+16", "0.1"), so that the
    // value is read as its JSON text would be: a float is never written as
    // an integer (draft 4 tells 1.0 from 1).
    char text[numfmt::kReprMax];
    const char* end = numfmt::repr_to(text, d);
    build_.floating(d, std::string_view(text, static_cast<std::size_t>(end - text)));
    return true;
  }

  bool container(PyObject* o) {
    if (PyList_CheckExact(o)) {
      if (!build_.open_array(kMaxNesting)) return false;
      // Nothing here runs Python code, so the list cannot change under the walk.
      const Py_ssize_t n = PyList_Size(o);
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (!value(PyList_GetItem(o, i))) return false;
      }
    } else if (PyDict_CheckExact(o)) {
      if (!build_.open_object(kMaxNesting)) return false;
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      while (PyDict_Next(o, &pos, &key, &item)) {
        if (!this->key(key) || !value(item)) return false;
      }
    } else {
      return false;
    }
    build_.close();
    return true;
  }

  static bool clear() {
    PyErr_Clear();
    return false;
  }

  json::Document::Builder build_;
  KeyMemo memo_;
};

// The walk of py_to_document_any: py_to_value's rules, in its order, given
// to a Document; only an integer outside int64 differs (its digits, exact).
// Containers are read defensively, as py_to_value reads them, since
// converting a member may run Python code.
class AnyWalk {
 public:
  AnyWalk(json::Document& doc, std::string& storage) : build_(doc, storage) {}

  DocumentConversion run(PyObject* o) {
    if (!value(o, 0)) {
      if (too_large_) return DocumentConversion::TooLarge;
      if (bad_.found) bad_.raise(argument, {});
      return DocumentConversion::Raised;
    }
    return build_.finish() ? DocumentConversion::Done : DocumentConversion::TooLarge;
  }
  std::string_view argument;
  Tuples tuples = Tuples::AsText;
  bool beyond_int64 = false;

 private:
  bool text(PyObject* s) {
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &size);
    if (p == nullptr) return bad_.refuse();
    build_.string(std::string_view(p, static_cast<std::size_t>(size)));
    return true;
  }

  bool floating(double d) {
    char digits[numfmt::kReprMax];
    const char* end = numfmt::repr_to(digits, d);
    build_.floating(d, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    return true;
  }

  // An exact int outside int64: its decimal digits, or false (no exception
  // left) when the interpreter refuses to write that many.
  bool big_integer(PyObject* exact) {
    Ref digits = Ref::steal(PyObject_Str(exact));
    Py_ssize_t size = 0;
    const char* p = digits ? PyUnicode_AsUTF8AndSize(digits.get(), &size) : nullptr;
    if (p == nullptr) {
      PyErr_Clear();
      return false;
    }
    double approx = PyLong_AsDouble(exact);
    if (approx == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      approx = *p == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    beyond_int64 = true;
    build_.big_integer(std::string_view(p, static_cast<std::size_t>(size)), approx);
    return true;
  }

  bool value(PyObject* o, std::size_t depth) {
    if (depth > kMaxNesting) {
      raise(PyExc_TypeError,
            fmt::format("Cannot convert object to JSON value: nesting deeper than {} levels", kMaxNesting));
      return false;
    }
    if (o == Py_None) {
      build_.null();
      return true;
    }
    if (PyUnicode_Check(o)) return text(o);
    if (PyBool_Check(o)) {
      build_.boolean(o == Py_True);
      return true;
    }
    if (PyDict_CheckExact(o)) return dict(o, depth);
    if (PyList_CheckExact(o)) return list(o, depth);
    if (tuples == Tuples::AsArrays && PyTuple_Check(o)) return tuple(o, depth);
    if (PyFloat_CheckExact(o)) {
      const double d = PyFloat_AsDouble(o);
      if (std::isfinite(d)) return floating(d);
    }
    if (Ref idx = Ref::steal(PyNumber_Index(o))) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
        build_.integer(v);
        return true;
      }
      PyErr_Clear();
      if (overflow != 0) {
        if (overflow > 0) {
          const unsigned long long u = PyLong_AsUnsignedLongLong(idx.get());
          if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            beyond_int64 = true;
            build_.unsigned_integer(u);
            return true;
          }
          PyErr_Clear();
        }
        if (big_integer(idx.get())) return true;
      }
    }
    PyErr_Clear();
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (std::isfinite(d)) {
      return floating(d);
    }
    if (PyList_Check(o)) return list(o, depth);
    if (PyDict_Check(o)) return dict(o, depth);
    Ref s = Ref::steal(PyObject_Str(o));
    if (!s) {
      PyErr_Clear();
      raise(PyExc_TypeError, "Cannot convert object to JSON value");
      return false;
    }
    return text(s.get());
  }

  bool open(bool array) {
    if (array ? build_.open_array(kMaxNesting) : build_.open_object(kMaxNesting)) return true;
    too_large_ = true;  // deeper than a Document holds: py_to_json's path decides
    return false;
  }

  bool list(PyObject* o, std::size_t depth) {
    if (!open(true)) return false;
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(o, i));
      if (!item) return false;
      if (!value(item.get(), depth + 1)) {
        if (bad_.found) bad_.steps.push_back(fmt::format("[{}]", i));
        return false;
      }
    }
    build_.close();
    return true;
  }

  bool tuple(PyObject* o, std::size_t depth) {
    if (!open(true)) return false;
    const Py_ssize_t n = PyTuple_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!value(PyTuple_GetItem(o, i), depth + 1)) {
        if (bad_.found) bad_.steps.push_back(fmt::format("[{}]", i));
        return false;
      }
    }
    build_.close();
    return true;
  }

  bool dict(PyObject* o, std::size_t depth) {
    Ref snapshot = Ref::steal(PyDict_Copy(o));
    if (!snapshot || !open(false)) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(snapshot.get(), &pos, &key, &item)) {
      std::string_view name;
      if (!dict_key_text(key, bad_, name)) return false;
      build_.string(name);
      if (!value(item, depth + 1)) {
        if (bad_.found) bad_.steps.push_back(fmt::format("['{}']", name));
        return false;
      }
    }
    build_.close();
    return true;
  }

  json::Document::Builder build_;
  Unencodable bad_;
  bool too_large_ = false;
};

}  // namespace

bool py_to_document(PyObject* o, json::Document& doc, std::string& storage, bool& beyond_int64) {
  DocumentWalk walk(doc, storage);
  const bool ok = walk.run(o);
  beyond_int64 = walk.beyond_int64;
  if (!ok) {
    json::Document::Builder(doc, storage).finish();  // leaves the Document empty
    return false;
  }
  return true;
}

DocumentConversion py_to_document_any(PyObject* o, json::Document& doc, std::string& storage, bool& beyond_int64,
                                      std::string_view argument, Tuples tuples) {
  AnyWalk walk(doc, storage);
  walk.argument = argument;
  walk.tuples = tuples;
  const DocumentConversion done = walk.run(o);
  beyond_int64 = walk.beyond_int64;
  if (done != DocumentConversion::Done) json::Document::Builder(doc, storage).finish();
  return done;
}

bool py_json_dumps(PyObject* o, std::string& out, std::string_view argument, std::string_view where) {
  Ref dumps = module_attr("json", "dumps");
  Ref text = dumps ? Ref::steal(PyObject_CallFunctionObjArgs(dumps.get(), o, nullptr)) : Ref();
  if (!text) return false;
  // ASCII, since json.dumps escapes everything else.
  if (!utf8_text(text.get(), out, argument, where)) return false;
  // json.dumps writes a lone surrogate as its escape, which no reader turns
  // back into the text: refused here like every other text. Only a text
  // holding a surrogate escape at all (an emoji's pair, say) is looked at.
  if (out.find("\\ud") != std::string::npos) {
    Unencodable bad;
    if (!texts_encodable(o, 0, bad)) return bad.raise(argument, where);
  }
  return true;
}

bool py_matches_json(PyObject* o, const json::Value& v) { return matches(o, v, 0); }

// --- Python value == earlier record ---------------------------------------------
namespace {
// The UTF-8 text of an exact str, or nothing (a lone surrogate) with no
// exception left set.
std::optional<std::string_view> exact_text(PyObject* o) {
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &size);
  if (p == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(p, static_cast<std::size_t>(size));
}

// A 64-bit integer of an exact int, as py_to_value holds it.
std::optional<std::pair<bool, uint64_t>> exact_int(PyObject* o) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::pair{n < 0, static_cast<uint64_t>(n)};
}
}  // namespace

bool PyJsonPrint::record(PyObject* o, std::size_t max_bytes) {
  items_.clear();
  texts_.clear();
  refs_.clear();
  if (add(o, 0, max_bytes)) return true;
  items_.clear();
  texts_.clear();
  refs_.clear();
  return false;
}

bool PyJsonPrint::add(PyObject* o, std::size_t depth, std::size_t max_bytes) {
  if (depth > kMaxNesting || items_.size() * (sizeof(Item) + sizeof(Ref)) + texts_.size() > max_bytes) return false;
  if (o == Py_None) {
    items_.push_back({Kind::None, 0, 0, o});
    refs_.push_back(Ref::borrow(o));
  } else if (o == Py_True || o == Py_False) {
    items_.push_back({o == Py_True ? Kind::True : Kind::False, 0, 0, o});
    refs_.push_back(Ref::borrow(o));
  } else if (PyUnicode_CheckExact(o)) {
    auto text = exact_text(o);
    if (!text || text->size() > UINT32_MAX) return false;
    items_.push_back({Kind::Str, static_cast<uint32_t>(text->size()), texts_.size(), o});
    texts_ += *text;
    refs_.push_back(Ref::borrow(o));
  } else if (PyLong_CheckExact(o)) {
    auto n = exact_int(o);
    if (!n) return false;
    items_.push_back({n->first ? Kind::Signed : Kind::Unsigned, 0, n->second, o});
    refs_.push_back(Ref::borrow(o));
  } else if (PyFloat_CheckExact(o)) {
    const double d = PyFloat_AsDouble(o);
    if (!std::isfinite(d)) return false;
    items_.push_back({Kind::Float, 0, std::bit_cast<uint64_t>(d), o});
    refs_.push_back(Ref::borrow(o));
  } else if (PyList_CheckExact(o)) {
    const Py_ssize_t n = PyList_Size(o);
    items_.push_back({Kind::List, static_cast<uint32_t>(n), 0, nullptr});
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!add(PyList_GetItem(o, i), depth + 1, max_bytes)) return false;
    }
  } else if (PyDict_CheckExact(o)) {
    items_.push_back({Kind::Dict, static_cast<uint32_t>(PyDict_Size(o)), 0, nullptr});
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key) || !add(key, depth + 1, max_bytes) || !add(value, depth + 1, max_bytes)) {
        return false;
      }
    }
  } else {
    return false;
  }
  return true;
}

bool PyJsonPrint::matches(PyObject* o) const {
  const Item* end = items_.data() + items_.size();
  return !items_.empty() && next_same(o, items_.data(), end) == end;
}

const PyJsonPrint::Item* PyJsonPrint::same(PyObject* o, const Item* at, const Item* end) const {
  const Item& item = *at++;
  // A recorded leaf itself: immutable and kept alive in refs_.
  if (o == item.object) return at;
  bool equal = false;
  switch (item.kind) {
    case Kind::None: equal = o == Py_None; break;
    case Kind::True: equal = o == Py_True; break;
    case Kind::False: equal = o == Py_False; break;
    case Kind::Str: {
      if (!PyUnicode_CheckExact(o)) return nullptr;
      auto text = exact_text(o);
      equal = text && *text == std::string_view(texts_).substr(item.bits, item.count);
      break;
    }
    case Kind::Signed:
    case Kind::Unsigned: {
      if (!PyLong_CheckExact(o)) return nullptr;
      auto n = exact_int(o);
      equal = n && n->first == (item.kind == Kind::Signed) && n->second == item.bits;
      break;
    }
    case Kind::Float:
      equal = PyFloat_CheckExact(o) && std::bit_cast<uint64_t>(PyFloat_AsDouble(o)) == item.bits;
      break;
    case Kind::List: {
      if (!PyList_CheckExact(o) || PyList_Size(o) != static_cast<Py_ssize_t>(item.count)) return nullptr;
      for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(item.count); ++i) {
        if ((at = next_same(PyList_GetItem(o, i), at, end)) == nullptr) return nullptr;
      }
      return at;
    }
    case Kind::Dict: {
      if (!PyDict_CheckExact(o) || PyDict_Size(o) != static_cast<Py_ssize_t>(item.count)) return nullptr;
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      // Exactly `count` entries (nothing here runs Python code): no call to
      // find the end.
      for (uint32_t i = 0; i < item.count; ++i) {
        if (!PyDict_Next(o, &pos, &key, &value) || (at = next_same(key, at, end)) == nullptr ||
            (at = next_same(value, at, end)) == nullptr) {
          return nullptr;
        }
      }
      return at;
    }
  }
  return equal ? at : nullptr;
}

// --- JSON value -> Python value ------------------------------------------------------
PyObject* json_to_py(const json::Value& v, Unsigned big) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return none();
    case json::Value::value_t::boolean:
      return to_python(v.get<bool>());
    case json::Value::value_t::number_integer:
      return to_python(v.get<int64_t>());
    case json::Value::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return to_python(static_cast<int64_t>(u));
      return big == Unsigned::Exact ? to_python(u) : to_python(static_cast<double>(u));
    }
    case json::Value::value_t::number_float:
      return to_python(v.get<double>());
    case json::Value::value_t::string:
      return to_python(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& e : v) {
        PyObject* item = json_to_py(e, big);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), i++, item);  // steals item
      }
      return list.release();
    }
    case json::Value::value_t::object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [k, e] : v.items()) {
        Ref key = Ref::steal(to_python(k));
        Ref item = Ref::steal(json_to_py(e, big));
        if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) return nullptr;
      }
      return dict.release();
    }
    default:  // binary values are never built by this system
      return none();
  }
}

PyObject* optional_json_to_py(const std::optional<json::Value>& v, Unsigned big) {
  return v ? json_to_py(*v, big) : none();
}

}  // namespace kavro::binding
