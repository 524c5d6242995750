// Argument binding for fast-call entries (METH_FASTCALL | METH_KEYWORDS) and
// for constructors (tuple + dict). A Params table names the parameters in
// order; the first `required` must be given, the rest keep the value the
// caller's variable already holds (its default) when absent. Every parameter
// may be passed by position or by keyword. All checks and conversions happen
// before the method body runs.
//
//   static const Params kParams("sleep_value", {"ms", "value"});
//   uint32_t ms; PyObject* value;
//   if (!parse(kParams, args, nargs, kwnames, ms, value)) return nullptr;
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "binding/convert.h"
#include "binding/python.h"
#include "binding/ref.h"

namespace kavro::binding {

class Params {
 public:
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  // `function` is shown in messages, e.g. "LanguageModel.generate".
  // `var_kwargs`: unknown keywords are collected (for **kwargs) instead of refused.
  Params(const char* function, std::initializer_list<const char*> names, std::size_t required = kAll,
         bool var_kwargs = false)
      : function_(function),
        names_(names),
        required_(required == kAll ? names_.size() : required),
        var_kwargs_(var_kwargs) {}

  const char* function() const { return function_; }
  const std::vector<const char*>& names() const { return names_; }
  std::size_t required() const { return required_; }
  bool var_kwargs() const { return var_kwargs_; }

 private:
  const char* function_;
  std::vector<const char*> names_;
  std::size_t required_;
  bool var_kwargs_;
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
