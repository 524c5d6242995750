// Texts of Python objects: the one str-to-UTF-8 conversion (refusing lone surrogates), and type names, str() and
// exception texts for messages and logs (never raising).
#include "binding/text.h"

#include <optional>

#include <fmt/format.h>

#include "binding/errors.h"
#include "binding/ref.h"

namespace kavro::binding {

std::optional<std::string> strict_text(PyObject* str) {
  // Lets str_of and take_encode_error pass on the null of a failed PyObject_Str unchecked.
  if (str == nullptr) return std::nullopt;
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &size);
  if (s == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<std::size_t>(size));
}

std::string type_name(PyObject* o) {
  std::string name = "object";
  if (Ref n = Ref::steal(PyType_GetName(Py_TYPE(o)))) {
    if (const char* s = PyUnicode_AsUTF8AndSize(n.get(), nullptr)) name = s;
  }
  // Covers both a failed name lookup and a failed UTF-8 conversion; `name` is then still "object".
  PyErr_Clear();
  return name;
}

bool utf8_text(PyObject* s, std::string& out, std::string_view argument, std::string_view where) {
  // Wrapping the fixed place in a callable lets both forms share one conversion path.
  return utf8_text_at(s, out, argument, [where] { return where; });
}

std::string take_encode_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // A fetched value need not be an exception instance yet; normalising makes it one, so that str()
  // below gives the codec's full message.
  PyErr_NormalizeException(&type, &value, &tb);
  std::string why = "not encodable as UTF-8";
  if (value != nullptr) {
    if (auto text = strict_text(Ref::steal(PyObject_Str(value)).get())) why = std::move(*text);
  }
  // Drops an error that PyObject_Str itself may have raised, so the caller can raise its own with
  // nothing pending.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return why;
}

bool raise_unencodable(std::string_view argument, std::string_view where, std::string_view why) {
  // `where` must bring its own leading space: "prompt" with " at [2]" gives "argument 'prompt' at
  // [2]: ...".
  raise(PyExc_ValueError, fmt::format("argument '{}'{}: {}", argument, where, why));
  return false;
}

std::string str_of(PyObject* obj) {
  Ref s = Ref::steal(PyObject_Str(obj));
  if (!s) PyErr_Clear();
  std::optional<std::string> text = strict_text(s.get());
  return text ? *text : "<unprintable object>";
}

std::string describe_exception(PyObject* exc) {
  if (exc == nullptr) return "unknown error";
  std::string message = str_of(exc);
  std::string type = type_name(exc);
  return message.empty() ? type : type + ": " + message;
}

std::string fetch_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // The value is not normalised here, so it may be null. The message then stays empty and the type
  // name alone is returned.
  PyErr_Fetch(&type, &value, &tb);
  std::string name = "Exception", message;
  if (type != nullptr) {
    if (PyObject* n = PyType_GetName(reinterpret_cast<PyTypeObject*>(type))) {
      // The assignment copies the text, since the buffer belongs to `n`, which is dropped on the
      // next line.
      if (const char* s = PyUnicode_AsUTF8AndSize(n, nullptr)) name = s;
      Py_DECREF(n);
    }
  }
  if (value != nullptr) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* u = PyUnicode_AsUTF8AndSize(s, nullptr)) message = u;
      Py_DECREF(s);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return message.empty() ? name : name + ": " + message;
}

}  // namespace kavro::binding
