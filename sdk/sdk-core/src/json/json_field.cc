// Typed reads of one member of an object: the one typed field reader of the
// core. The error texts name what was found and what was expected in the same
// words the reader's other messages use:
// "invalid type: string \"x\", expected a boolean".
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json/json.h"
#include "util/numfmt.h"

namespace kavro::json {
// For a value of the wrong JSON kind. The number 5 read as a string gives "invalid type: integer
// `5`, expected a string".
SdkError invalid_type(const Value& v, std::string_view expected) {
  return SdkError::Serialization(fmt::format("invalid type: {}, expected {}", describe_found(v), expected));
}

namespace {

// For a value of the right kind that does not fit the target: -1 read as uint32_t gives "invalid
// value: integer `-1`, expected u32".
SdkError invalid_value(const Value& v, std::string_view expected) {
  return SdkError::Serialization(fmt::format("invalid value: {}, expected {}", describe_found(v), expected));
}

// Declared without a body, so a T that has no specialization below cannot be built.
template <class T>
Result<T> convert(const Value& v);

template <>
Result<std::string> convert(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

template <>
Result<bool> convert(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

template <>
Result<int64_t> convert(const Value& v) {
  // is_number_integer() also holds for unsigned storage, so that case is excluded here and gets
  // its own range test below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Compared as unsigned before the cast: 9223372036854775808 is one past the limit and would
    // otherwise come out negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(invalid_value(v, "i64"));
    return static_cast<int64_t>(u);
  }
  return fail(invalid_type(v, "i64"));
}

// A 32-bit integer: any JSON integer in range; out of range is an invalid
// value, anything else an invalid type.
template <class T>
Result<T> narrow(const Value& v, std::string_view expected) {
  // A float is refused even when it is whole, so 5.0 is an invalid type and not 5.
  if (!v.is_number_integer()) return fail(invalid_type(v, expected));
  // Each storage form is compared in its own type, so a huge unsigned value cannot wrap to a
  // negative one and pass. For uint32_t, 4294967295 fits, while 4294967296 and -1 do not.
  const bool fits = v.is_number_unsigned()
                        ? v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                        : (v.get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                           v.get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<T>::max()));
  if (!fits) return fail(invalid_value(v, expected));
  return static_cast<T>(v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>());
}

template <>
Result<int32_t> convert(const Value& v) {
  return narrow<int32_t>(v, "i32");
}

template <>
Result<uint32_t> convert(const Value& v) {
  return narrow<uint32_t>(v, "u32");
}

template <>
Result<uint64_t> convert(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Signed storage can still hold a value that is not negative, so the sign is tested and not
  // assumed.
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < 0) return fail(invalid_value(v, "u64"));
    return static_cast<uint64_t>(i);
  }
  return fail(invalid_type(v, "u64"));
}

// Integers are taken too, but those past 2^53 may round: 9007199254740993 reads as
// 9007199254740992.
template <>
Result<double> convert(const Value& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

// Copies the value whatever its kind, null included.
template <>
Result<Value> convert(const Value& v) {
  return v;
}

}  // namespace

// The pointer leads into `obj`, so it is good only while `obj` lives and is not changed. A value
// that is no object gives null, the same as a missing key; callers that must tell them apart test
// first, as field() does.
const Value* find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Value* find_present(const Value& obj, std::string_view key) {
  const Value* v = find(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

template <class T>
Result<T> as(const Value& v) {
  return convert<T>(v);
}

// What was found, e.g. "integer `5`", "string \"x\"", "map".
std::string describe_found(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    // Kept apart from the signed case, since a value above the int64_t maximum read as signed
    // would print as negative.
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_float: {
      std::string text = numfmt::display(v.get<double>());
      // Marks a whole float as a float in the message: a display text of "5" becomes "5.0".
      // Infinities and NaN are left as they are.
      if (std::isfinite(v.get<double>()) && text.find('.') == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Value::value_t::string:
      return "string " + quote(v.get_ref<const std::string&>());
    default:
      // Null, arrays and objects are given by type name only, so their contents stay out of the
      // message.
      return std::string(type_name(v));
  }
}

// A null member counts as present: it goes to convert(), which refuses it for every T here but
// Value.
template <class T>
Result<T> field(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return fail(invalid_type(obj, "a map"));
  const Value* v = find(obj, key);
  if (v == nullptr) return fail(SdkError::Serialization(fmt::format("missing field `{}`", key)));
  return convert<T>(*v);
}

// A missing key and a null both give an empty optional, even for Value; a member of the wrong kind
// is still an error.
template <class T>
Result<std::optional<T>> optional_field(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return fail(invalid_type(obj, "a map"));
  const Value* v = find(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto r = convert<T>(*v);
  if (!r) return fail(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// The template bodies live in this source file, so other files can link only to the types listed
// below. A new type needs both a convert() specialization and a line in the list.
#define KAVRO_JSON_FIELD(T)                                                               \
  template Result<T> field<T>(const Value&, std::string_view);                            \
  template Result<std::optional<T>> optional_field<T>(const Value&, std::string_view);    \
  template Result<T> as<T>(const Value&);

KAVRO_JSON_FIELD(std::string)
KAVRO_JSON_FIELD(bool)
KAVRO_JSON_FIELD(int32_t)
KAVRO_JSON_FIELD(int64_t)
KAVRO_JSON_FIELD(uint32_t)
KAVRO_JSON_FIELD(uint64_t)
KAVRO_JSON_FIELD(double)
KAVRO_JSON_FIELD(Value)

#undef KAVRO_JSON_FIELD

}  // namespace kavro::json
