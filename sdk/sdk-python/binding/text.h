// Texts of Python objects: the one conversion of a str into UTF-8 (which
// refuses what UTF-8 cannot hold), and for messages and logs type names,
// str() and the one-line "TypeName: message" form of an exception. Those
// last never raise: a failure inside Python is cleared and a placeholder used
// instead. All need the GIL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/python.h"

namespace kavro::binding {

// The UTF-8 text of a str: the one conversion every text entering the module
// takes (arguments, prompts, values turned into JSON). A str that UTF-8
// cannot hold (one with a lone surrogate) is refused, never altered:
// ValueError "argument '{argument}'{where}: 'utf-8' codec can't encode
// character '\ud800' in position 1: surrogates not allowed" (the words of
// str.encode("utf-8")) and false. `where` places the text inside the
// argument (" at [2]['content']"); empty for the argument itself.
bool utf8_text(PyObject* str, std::string& out, std::string_view argument, std::string_view where = {});
// Same, with the place built by where() only when the text is refused.
template <class Where>
bool utf8_text_at(PyObject* str, std::string& out, std::string_view argument, Where&& where);
// The same text for a caller that only reads it (a module's name, a path):
// nullopt, nothing raised, for nullptr or a str UTF-8 cannot hold.
std::optional<std::string> strict_text(PyObject* str);
// The pending refusal of the str that just failed to convert (its
// UnicodeEncodeError's text; cleared), for callers that name the place
// themselves.
std::string take_encode_error();
// Raises the ValueError of utf8_text for a refusal taken with
// take_encode_error(); returns false.
bool raise_unencodable(std::string_view argument, std::string_view where, std::string_view why);
// The name of an object's type ("object" if it cannot be read).
std::string type_name(PyObject* o);
// str(obj); "<unprintable object>" when str() fails or its text is not UTF-8.
std::string str_of(PyObject* obj);
// "TypeName: message" of an exception object (just the type name when the
// message is empty); "unknown error" for nullptr.
std::string describe_exception(PyObject* exc);
// "TypeName: message" (or just the type name) of the pending exception,
// which is cleared; "Exception" when none is pending.
std::string fetch_error_text();

template <class Where>
bool utf8_text_at(PyObject* str, std::string& out, std::string_view argument, Where&& where) {
  Py_ssize_t size = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(str, &size)) {
    out.assign(p, static_cast<std::size_t>(size));
    return true;
  }
  std::string why = take_encode_error();
  return raise_unencodable(argument, where(), why);
}

}  // namespace kavro::binding
