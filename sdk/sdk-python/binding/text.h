// Texts of Python objects for messages and logs: type names, str(), and the
// one-line "TypeName: message" form of an exception. None of these raises:
// a failure inside Python is cleared and a placeholder used instead.
// All need the GIL.
#pragma once

#include <string>

#include "binding/python.h"

namespace kavro::binding {

// The UTF-8 text of a str; lone surrogates (which UTF-8 cannot hold) become "?".
std::string text_of(PyObject* str);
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

}  // namespace kavro::binding
