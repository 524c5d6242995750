// The argument parser behind Params (args.h): reading a table's entries into
// names, required count and text signatures once, binding a call's positional
// and keyword arguments to slots, and CPython's own TypeError texts for
// missing, duplicate, unknown and surplus arguments.
#include "binding/args.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "binding/errors.h"

namespace kavro::binding {

// Splits each entry at '=' into a name and a default, which is only displayed. {"ms",
// "value=None"} gives the names ms and value, one required parameter, and the signatures "(ms,
// value=None)" and "($self, ms, value=None)".
Params::Params(const char* function, std::initializer_list<const char*> params) : function_(function) {
  std::string shown;
  bool optional_seen = false;
  owned_.reserve(params.size());
  // A malformed table is a programming error found at import: abort rather
  // than parse differently from what the signature shows.
  for (std::string_view p : params) {
    if (var_kwargs_) std::abort();  // "**kwargs" is last
    if (!shown.empty()) shown += ", ";
    shown += p;
    if (p.starts_with("**")) {
      var_kwargs_ = true;  // takes no slot
      continue;
    }
    std::size_t eq = p.find('=');
    if (eq == std::string_view::npos) {
      if (optional_seen) std::abort();  // required after optional
      ++required_;
    } else {
      optional_seen = true;
    }
    // Without '=' the position is npos, and substr then takes the whole entry.
    owned_.emplace_back(p.substr(0, eq));
  }
  // The pointers are collected only once owned_ is complete, because growing that vector could
  // move the strings and leave earlier pointers dangling.
  for (const std::string& n : owned_) names_.push_back(n.c_str());
  signature_ = "(" + shown + ")";
  method_signature_ = shown.empty() ? "($self)" : "($self, " + shown + ")";
}

namespace {

// Returns the slot index of the name, or the number of names when there is no match; callers test
// for that value.
std::size_t find(const Params& p, PyObject* key) {
  for (std::size_t i = 0; i < p.names().size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, p.names()[i]) == 0) return i;
  }
  return p.names().size();
}

// Returns true when nothing is missing, so bind can return its result directly. Otherwise
// TypeError is set and the result is false.
bool missing(const Params& p, const std::vector<PyObject*>& slots) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < p.required(); ++i) {
    if (slots[i] == nullptr) names.push_back(fmt::format("'{}'", p.names()[i]));
  }
  if (names.empty()) return true;
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Joins names as CPython does: 'a' and 'b' for two, 'a', 'b', and 'c' for three.
    if (i > 0) list += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    list += names[i];
  }
  raise(PyExc_TypeError, fmt::format("{}() missing {} required positional argument{}: {}", p.function(),
                                     names.size(), names.size() == 1 ? "" : "s", list));
  return false;
}

// Always returns false, so callers can return it directly. With one required parameter out of two,
// the text reads "takes from 1 to 2 positional arguments".
bool too_many(const Params& p, Py_ssize_t given) {
  std::size_t max = p.names().size();
  std::string takes = p.required() == max ? fmt::format("{}", max) : fmt::format("from {} to {}", p.required(), max);
  raise(PyExc_TypeError, fmt::format("{}() takes {} positional argument{} but {} {} given", p.function(), takes,
                                     max == 1 ? "" : "s", given, given == 1 ? "was" : "were"));
  return false;
}

bool unexpected_keyword(const Params& p, PyObject* key) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.function(), key);
  return false;
}

// Places one keyword argument; false with TypeError when refused.
bool place_keyword(const Params& p, std::vector<PyObject*>& slots, Ref& extra, PyObject* key, PyObject* value) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", p.function());
    return false;
  }
  std::size_t i = find(p, key);
  if (i < slots.size()) {
    // A filled slot means the argument already came by position or through an earlier keyword.
    if (slots[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.function(), p.names()[i]);
      return false;
    }
    slots[i] = value;
    return true;
  }
  if (!p.var_kwargs()) return unexpected_keyword(p, key);
  // The dict is created for the first unknown keyword only, so extra_kwargs() stays null when
  // there are none.
  if (!extra) {
    extra = Ref::steal(PyDict_New());
    if (!extra) return false;
  }
  return PyDict_SetItem(extra.get(), key, value) == 0;
}

}  // namespace

bool only_known_keywords(const Params& p, PyObject* extra_kwargs, std::span<const std::string_view> known) {
  if (extra_kwargs == nullptr) return true;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(extra_kwargs, &pos, &key, &value)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    // A name that cannot be encoded as UTF-8, such as one with a lone surrogate, fails here with
    // the Python error already set.
    if (utf8 == nullptr) return false;
    const std::string_view name(utf8, static_cast<std::size_t>(size));
    if (std::find(known.begin(), known.end(), name) == known.end()) return unexpected_keyword(p, key);
  }
  return true;
}

// Binds a vectorcall-style argument array: positional values come first, then one value per name
// in kwnames. The slots borrow from the caller's array, which must outlive their use.
bool Args::bind(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  slots_.assign(p.names().size(), nullptr);
  // Checked before copying, so the loop below cannot write past the last slot.
  if (nargs > static_cast<Py_ssize_t>(slots_.size())) return too_many(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword k has its value at args[nargs + k]; with two positional arguments the first
      // keyword value is args[2].
      if (!place_keyword(p, slots_, extra_, PyTuple_GetItem(kwnames, k), args[nargs + k])) return false;
    }
  }
  // Required slots are checked last, since a keyword may have filled one that no positional
  // argument reached.
  return missing(p, slots_);
}

// Same rules as bind, but for a tuple and a dict, either of which may be null.
bool Args::bind_tuple(const Params& p, PyObject* args, PyObject* kwargs) {
  slots_.assign(p.names().size(), nullptr);
  Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  if (nargs > static_cast<Py_ssize_t>(slots_.size())) return too_many(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      // PyDict_Next only lends the value. Holding a reference keeps the slot valid if Python code
      // run during a later conversion changes the dict.
      keep_.push_back(Ref::borrow(v));
      if (!place_keyword(p, slots_, extra_, k, v)) return false;
    }
  }
  return missing(p, slots_);
}

}  // namespace kavro::binding
