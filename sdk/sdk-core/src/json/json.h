// The JSON toolkit of the core: one reader and one writer for every subsystem.
//
// Values are nlohmann::json. Two value types are used on purpose:
//  - json::Value (nlohmann::json): free values. Object members live in a
//    std::map, so they are always in ascending byte order of their keys, which
//    is exactly the order the writer must use for free values.
//  - json::Record (nlohmann::ordered_json): records the system builds itself,
//    whose members are written in declaration (insertion) order.
//
// The reader is strict: a repeated key in an object, nesting deeper than the
// limit, or malformed text fails with SdkError::Serialization whose text ends in
// " at line L column C". Typed-record helpers report a missing field or a wrong
// type with the same position form when one is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace kavro::json {

using Value = nlohmann::json;
using Record = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDepth = 128;

// What a reader accepts; the defaults are the strict reader's.
struct ReadOptions {
  std::size_t max_depth = kMaxDepth;
  // A repeated key replaces the earlier value instead of failing.
  bool last_wins = false;
  // The leniencies of Python's json module, for peers whose writers produce
  // them (json.dumps, JavaScript's JSON.stringify): the tokens NaN, Infinity
  // and -Infinity read as those doubles, a number beyond a double's range
  // reads as an infinity, and a \u escape of a lone surrogate reads as U+FFFD.
  bool python_leniency = false;
  // A number beyond a double's range is read (the Document keeps its text;
  // its double is an infinity, or zero for a tiny one) instead of refused,
  // for readers that compare numbers by their text.
  bool wide_numbers = false;
  // Only the last leniency of python_leniency: a \u escape of a lone
  // surrogate reads as U+FFFD. For peers that cut a text between the two
  // halves of a pair (a stream writer slicing UTF-16 strings into events).
  bool lone_surrogates = false;
  // With last_wins, for a Document: the members that a later member of the
  // same name replaces are left out, so that a walk over an object meets
  // each name once (its last value, in the place of its last member), as a
  // reader that builds a map sees it.
  bool drop_replaced = false;
};

// Parses `text` as one JSON document (surrounding white space allowed).
// Errors: "{what} at line {L} column {C}" wrapped in SdkError::Serialization,
// e.g. "duplicate field `id` at line 1 column 15", "recursion limit exceeded at
// line 1 column 129", "expected value at line 1 column 1".
Result<Value> parse(std::string_view text, std::size_t max_depth = kMaxDepth);
Result<Record> parse_ordered(std::string_view text, std::size_t max_depth = kMaxDepth);
// For peers whose documents are free values where a repeated key means "the
// last one counts" (e.g. Slack event bodies): same limits and errors, but a
// repeated key replaces the earlier value instead of failing.
Result<Value> parse_last_wins(std::string_view text, std::size_t max_depth = kMaxDepth);
// Any of the above, as `options` say.
Result<Value> parse(std::string_view text, const ReadOptions& options);
// The reader's fault form for readers that check a document further (a record
// whose own members may not repeat inside a last-wins document):
// "{what} at line L column C", the position being that of the last of the
// first `consumed` bytes of `text`.
SdkError fault_at(std::string_view text, std::size_t consumed, std::string_view what);

// Compact text. Free values: keys sorted by bytes (guaranteed by Value's map).
// Records: declaration order. Non-finite floats are written as null. Floats are
// written in the shortest form that reads back to the same double.
std::string write(const Value& v);
std::string write(const Record& v);
// The compact text of a free value appended to `out` (for callers that reuse
// one buffer for many values).
void write_to(std::string& out, const Value& v);
// Indented form (two spaces), same ordering rules.
std::string write_pretty(const Value& v);
std::string write_pretty(const Record& v);

// A 32-bit float as a JSON number whose text is the float's shortest
// round-trip form (0.1f is written "0.1", not "0.10000000149011612").
// Non-finite values become null.
Value f32(float x);
// The same as a record member.
Record f32_record(float x);
// A free value placed inside a record: its object keys stay sorted by bytes.
Record to_record(const Value& v);

// Appends the JSON string literal of `text`, quotes included, exactly as the
// writer writes strings: ", \\ and control characters escaped (\n, \r, \t,
// \b, \f, else \u00XX), invalid UTF-8 replaced by U+FFFD.
void write_string(std::string& out, std::string_view text);
// The same as a new string ("a\"b" -> "\"a\\\"b\"").
std::string quote(std::string_view text);

// Member `key` of `obj`; nullptr when absent or when `obj` is not an object.
const Value* find(const Value& obj, std::string_view key);
// The same, with a null member also read as absent.
const Value* find_present(const Value& obj, std::string_view key);

// Typed-record helpers: read member `key` of object `obj` as T, one of
// std::string, bool, int32_t, int64_t, uint32_t, uint64_t, double, Value.
// Missing: "missing field `{key}`"; wrong type: "invalid type: {found}, expected {expected}";
// an integer out of T's range: "invalid value: integer `-1`, expected u32"
// (all as SdkError::Serialization). `expected` is "a string", "a boolean",
// "i32", "i64", "u32", "u64" or "f64"; `obj` not being an object is
// "invalid type: {found}, expected a map". A null member is a wrong type for
// field and absent for optional_field.
template <class T>
Result<T> field(const Value& obj, std::string_view key);
template <class T>
Result<std::optional<T>> optional_field(const Value& obj, std::string_view key);  // null or absent -> nullopt
// The conversion alone, for a value already in hand (an array element).
template <class T>
Result<T> as(const Value& v);
// "invalid type: {found}, expected {expected}" (Serialization), for readers
// whose expectation is a record ("struct Usage") rather than a scalar.
SdkError invalid_type(const Value& v, std::string_view expected);

// Name of a JSON value's type as the error texts use it: "null", "boolean",
// "integer", "floating point", "string", "sequence", "map".
std::string_view type_name(const Value& v);
// What a value is, as the error texts show it: "integer `5`", "string \"x\"",
// "floating point `1.0`", "map".
std::string describe_found(const Value& v);

}  // namespace kavro::json
