// Argument binding for fast-call entries (METH_FASTCALL | METH_KEYWORDS) and
// for constructors (tuple + dict). A Params table is the one place a
// callable's name and parameters are written: it yields both the parser and
// the text signature Python shows (inspect.signature), so the two cannot
// drift apart. Parameters are written as in a Python signature:
//   "name"            required;
//   "name=default"    optional: when absent, the caller's variable keeps the
//                     value it holds, which must be what `default` shows;
//   "**kwargs"        (last) unknown keywords are collected instead of refused.
// Required parameters come first. Every parameter may be passed by position
// or by keyword. All checks and conversions happen before the body runs.
//
//   const Params kSleepValue("sleep_value", {"ms", "value=None"});
//   uint32_t ms; PyObject* value = Py_None;
//   if (!parse(kSleepValue, args, nargs, kwnames, ms, value)) return nullptr;
//   ... b::fast_function(kSleepValue, sleep_value, "doc") in the module table.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/convert.h"
#include "binding/python.h"
#include "binding/ref.h"

namespace kavro::binding {

class Params {
 public:
  // `function` is shown in messages ("generate() missing ...") and is the
  // Python name of the method or function the table describes (after the
  // last dot: "Sample.take" shows its class in messages and names "take").
  Params(const char* function, std::initializer_list<const char*> params);
  // Tables live for the process; names() and the signatures point into them.
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  const char* function() const { return function_; }
  const std::vector<const char*>& names() const { return names_; }
  std::size_t required() const { return required_; }
  bool var_kwargs() const { return var_kwargs_; }
  // The text signatures: "(a, b=None)" for a function, a static method or a
  // constructor; "($self, a, b=None)" for a method.
  const char* signature() const { return signature_.c_str(); }
  const char* method_signature() const { return method_signature_.c_str(); }

 private:
  const char* function_;
  std::vector<std::string> owned_;
  std::vector<const char*> names_;
  std::size_t required_ = 0;
  bool var_kwargs_ = false;
  std::string signature_;
  std::string method_signature_;
};

// The raw binding of one call: a borrowed object per parameter (null when
// absent) and, with var_kwargs, a dict of the other keywords.
class Args {
 public:
  bool bind(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  bool bind_tuple(const Params& p, PyObject* args, PyObject* kwargs);

  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  // Keywords not in the table (var_kwargs only); empty when none.
  PyObject* extra_kwargs() const { return extra_.get(); }

  // Converts the present slots into `out...` (absent ones keep their values).
  template <class... T>
  bool load_all(const Params& p, T&... out) {
    return load_from<0>(p, out...);
  }

 private:
  template <std::size_t I, class First, class... Rest>
  bool load_from(const Params& p, First& first, Rest&... rest) {
    if (slots_[I] != nullptr && !load(slots_[I], p.names()[I], first)) return false;
    if constexpr (sizeof...(Rest) > 0) return load_from<I + 1>(p, rest...);
    return true;
  }
  template <std::size_t I>
  bool load_from(const Params&) {
    return true;
  }

  std::vector<PyObject*> slots_;
  Ref extra_;
  std::vector<Ref> keep_;  // tuple-form keyword values
};

// For a table ending in "**kwargs" whose callable takes only some keywords
// there (options read one by one from extra_kwargs()): false with CPython's
// own TypeError, naming it, for the first collected keyword not in `known`.
bool only_known_keywords(const Params& p, PyObject* extra_kwargs, std::span<const std::string_view> known);

template <class... T>
bool parse(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, T&... out) {
  Args a;
  return a.bind(p, args, nargs, kwnames) && a.load_all(p, out...);
}

template <class... T>
bool parse_tuple(const Params& p, PyObject* args, PyObject* kwargs, T&... out) {
  Args a;
  return a.bind_tuple(p, args, kwargs) && a.load_all(p, out...);
}

}  // namespace kavro::binding
