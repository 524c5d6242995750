// Conversion between Python values and the JSON toolkit's dynamic values.
//
// py_to_json(): None, str, bool, integers (anything with __index__), finite
// floats (anything with __float__), list and dict (str keys only) convert
// structurally; any other object becomes the text of str(obj), tuples too
// unless the caller asks for them as the arrays json.dumps makes of them. Non-negative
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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/python.h"
#include "binding/ref.h"
#include "binding/text.h"  // utf8_text, type_name (declared there)
#include "json/document.h"
#include "json/json.h"

namespace kavro::binding {

enum class Tuples : uint8_t { AsText, AsArrays };
// `beyond_int64`, when given, is set when the value held an integer outside
// int64, which the Value holds as its nearest double (py_to_document keeps it).
bool py_to_json(PyObject* o, json::Value& out, std::string_view argument, std::string_view where = {},
                Tuples tuples = Tuples::AsText, bool* beyond_int64 = nullptr);
// True when py_to_json(o) is certain to give exactly `v` (same types, same
// texts, same numbers): lets a caller that kept an earlier conversion reuse
// it without converting again. Reads only exact built-in dicts, lists, str,
// int, float, bool and None, so it never runs Python code and never raises;
// anything else (subclasses, objects converted through __index__ or __str__,
// values py_to_json would refuse) answers false.
bool py_matches_json(PyObject* o, const json::Value& v);

// A record of a Python value, made to tell cheaply whether a later value (the
// same object changed in place, or another one) converts to exactly what it
// converted to: a flat list in iteration order (dict items in insertion
// order), compared item by item with no lookups. Like py_matches_json it
// reads only exact built-in dicts, lists, str, int, float, bool and None,
// never runs Python code and never raises. It holds references to the
// recorded texts and numbers (immutable), so that meeting one of them again
// settles that item by its address alone (and no other object can take that
// address while the record lives). Needs the GIL, destruction included.
class PyJsonPrint {
 public:
  // Records `o`: false (nothing recorded) when it holds anything else, an
  // integer beyond 64 bits or a non-finite float, or when the record would
  // take more than `max_bytes`.
  bool record(PyObject* o, std::size_t max_bytes);
  // True when `o` is, item for item, what was recorded, so py_to_json gives
  // for it what it gave for the recorded value. False when nothing is.
  bool matches(PyObject* o) const;
  std::size_t bytes() const {
    return items_.capacity() * sizeof(Item) + texts_.capacity() + refs_.capacity() * sizeof(Ref);
  }

 private:
  enum class Kind : uint8_t { None, True, False, Signed, Unsigned, Float, Str, List, Dict };
  struct Item {
    Kind kind;
    uint32_t count;  // Str: text length; List, Dict: entries
    uint64_t bits;     // numbers: the value's bits; Str: the text's offset in texts_
    PyObject* object;  // None, bools, Str and numbers: the recorded object, held in refs_; else null
  };
  bool add(PyObject* o, std::size_t depth, std::size_t max_bytes);
  // Whether `o` is what the record holds from `at` on: the item after it,
  // or null. Items are walked by pointer and returned rather than updated
  // through a reference, so the position stays in a register across the
  // API calls.
  const Item* same(PyObject* o, const Item* at, const Item* end) const;
  // same(), settling a recorded object without a call (most items: keys and
  // texts are the very objects recorded).
  const Item* next_same(PyObject* o, const Item* at, const Item* end) const {
    if (at == end) return nullptr;
    if (at->object == o) return at + 1;
    return same(o, at, end);
  }
  std::vector<Item> items_;
  std::string texts_;
  std::vector<Ref> refs_;
};

// Reads a plain Python value (exact built-in dict with str keys, list, str,
// int of any size, finite float, bool, None) into `doc` in one pass, without
// a json::Value: integers beyond 64 bits keep every digit (a Value would
// round them to a double). `beyond_int64` is set when the value holds an
// integer outside int64 (where py_to_json, which goes through a float,
// would give another value). False, with no exception set and `doc` empty,
// for anything else (other types, subclasses, a str UTF-8 cannot hold,
// nesting deeper than the JSON reader's limit): the caller takes py_to_json's
// path, which converts or raises. Never runs Python code.
bool py_to_document(PyObject* o, json::Document& doc, std::string& storage, bool& beyond_int64);

// Any Python value read into `doc` as py_to_json converts it (same types,
// same order of tries, same errors, naming `argument`), except that an
// integer outside int64 (an int, an int subclass, anything with __index__)
// keeps every digit where py_to_json goes through a float. For values
// py_to_document refuses (subclasses, tuples, objects converted by their
// __str__), so that an integer's value does not depend on its container.
// May run Python code. Raised: the exception is set. TooLarge: nested
// deeper than the JSON reader's limit, or too large for the Document's
// spans, with no exception set: py_to_json's path decides. `doc` is empty
// unless Done.
enum class DocumentConversion { Done, Raised, TooLarge };
DocumentConversion py_to_document_any(PyObject* o, json::Document& doc, std::string& storage, bool& beyond_int64,
                                      std::string_view argument, Tuples tuples = Tuples::AsText);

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
