// Conversion between Python values and the JSON toolkit's dynamic values.
//
// py_to_json(): None, str, bool, integers (anything with __index__), finite
// floats (anything with __float__), list and dict (str keys only) convert
// structurally; any other object becomes the text of str(obj). Non-negative
// integers are held unsigned, as the JSON reader holds them. Nesting deeper
// than json::kMaxDepth is a TypeError (a self-containing list or dict would
// otherwise recurse until the C stack overflows). A text UTF-8 cannot hold
// is the ValueError of utf8_text (binding/text.h), placed inside the value:
// "argument '{argument}'{where} at ['key'][1]: ...". On failure a Python
// exception is set and false returned.
//
// json_to_py(): a new reference, or nullptr with an exception set. Unsigned
// values beyond int64 become floats, or exact ints with Unsigned::Exact. The
// caller chooses: Exact where the Python side expects what json.loads gives
// (MCP results, model output), AsFloat where the surface promises floats for
// them (evaluation values).
//
// Both need the GIL. Either may run Python code (__index__, __str__), so
// containers are read defensively: a list's size is read again every round
// and a dict is converted from a snapshot of its items.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/python.h"
#include "binding/text.h"  // utf8_text, type_name (declared there)
#include "json/json.h"

namespace kavro::binding {

bool py_to_json(PyObject* o, json::Value& out, std::string_view argument, std::string_view where = {});
// True when py_to_json(o) is certain to give exactly `v` (same types, same
// texts, same numbers): lets a caller that kept an earlier conversion reuse
// it without converting again. Reads only exact built-in dicts, lists, str,
// int, float, bool and None, so it never runs Python code and never raises;
// anything else (subclasses, objects converted through __index__ or __str__,
// values py_to_json would refuse) answers false.
bool py_matches_json(PyObject* o, const json::Value& v);
enum class Unsigned { AsFloat, Exact };
PyObject* json_to_py(const json::Value& v, Unsigned big = Unsigned::AsFloat);
// None for an absent value.
PyObject* optional_json_to_py(const std::optional<json::Value>& v, Unsigned big = Unsigned::AsFloat);

// The text json.dumps(o) gives with Python's defaults (ASCII only, ", " and
// ": " separators, NaN and the infinities as bare words, any object with a
// JSON encoder's refusals). For values whose JSON text is what Python code
// would send; false with the exception json.dumps raised. A text UTF-8
// cannot hold (which json.dumps would escape into something no reader
// takes back) is refused as py_to_json refuses it.
bool py_json_dumps(PyObject* o, std::string& out, std::string_view argument, std::string_view where = {});

}  // namespace kavro::binding
