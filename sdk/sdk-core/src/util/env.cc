// Environment reads. Values that are not valid UTF-8 are treated as unset so
// that every consumer sees either a usable text or nothing. Owns the lenient
// readers (default on anything odd), the strict ones (error on anything odd)
// and the duration readers.
#include "util/env.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/numfmt.h"
#include "util/utf8.h"

namespace kavro::env {

std::optional<std::string> get(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the buffer getenv
  // returned.
  std::string text(value);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::optional<std::string> get_nonempty(std::string_view name) {
  auto value = get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> get_nonblank(std::string_view name) {
  auto value = get(name);
  if (value && utf8::is_blank(*value)) return std::nullopt;
  return value;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  // Drops one plus sign at most: "+5" gives 5, "+" is left empty and refused, and "++5" fails the
  // digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With value 1844674407370955161, digit 5
    // passes and gives exactly the maximum 18446744073709551615, while digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  auto value = parse_u64(text);
  if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

uint64_t u64_or(std::string_view name, uint64_t fallback) {
  auto text = get(name);
  if (!text) return fallback;
  // Malformed and overflowing text fall back just like an unset variable. Nothing is trimmed, so "
  // 5" gives the fallback too.
  return parse_u64(*text).value_or(fallback);
}

uint32_t u32_or(std::string_view name, uint32_t fallback) {
  auto text = get(name);
  if (!text) return fallback;
  return parse_u32(*text).value_or(fallback);
}

bool flag(std::string_view name) {
  auto text = get(name);
  if (!text) return false;
  const std::string lower = ascii::to_lower(*text);
  // Any other text counts as false, including "true" with a blank around it.
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

std::chrono::milliseconds saturating_seconds(uint64_t seconds) {
  // Capping before the multiplication keeps it from overflowing. The largest result is
  // 4611686018427387000 ms, about half the int64 range, so two such durations can still be added.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2000);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, kMax) * 1000));
}

std::chrono::milliseconds saturating_millis(uint64_t millis) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(millis, kMax)));
}

std::chrono::milliseconds seconds_or(std::string_view name, std::chrono::milliseconds fallback) {
  auto text = get(name);
  if (!text) return fallback;
  auto n = parse_u64(*text);
  // "30" gives 30000 ms and "0" gives a zero duration, not the fallback; "1.5" is no whole number
  // and gives the fallback.
  return n ? saturating_seconds(*n) : fallback;
}

std::chrono::milliseconds millis_or(std::string_view name, std::chrono::milliseconds fallback) {
  auto text = get(name);
  if (!text) return fallback;
  auto n = parse_u64(*text);
  return n ? saturating_millis(*n) : fallback;
}

// --- strict readers ------------------------------------------------------------

std::expected<bool, std::string> parse_bool_strict(std::string_view text) {
  // Trimmed and lower-cased first, so " Yes " is accepted, and an error quotes the normalised
  // text: " Maybe " is reported as `maybe`.
  const std::string v = ascii::to_lower(utf8::trim(text));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::unexpected(fmt::format("invalid boolean value `{}`", v));
}

std::expected<uint32_t, std::string> parse_u32_strict(std::string_view text) {
  std::string_view v = utf8::trim(text);
  auto bad = [](std::string_view reason) {
    return std::unexpected(fmt::format("invalid unsigned integer value: {}", reason));
  };
  if (v.empty()) return bad("cannot parse integer from empty string");
  // A lone "+" is kept, so it is reported as an invalid digit and not as an empty string.
  if (v.front() == '+' && v.size() > 1) v.remove_prefix(1);
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return bad("invalid digit found in string");
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 when the next step multiplies it by
    // ten, which fits easily in 64 bits. "4294967296" fails on its last digit.
    if (n > std::numeric_limits<uint32_t>::max()) return bad("number too large to fit in target type");
  }
  return static_cast<uint32_t>(n);
}

std::expected<float, std::string> parse_f32_strict(std::string_view text) {
  // The condition tests whether a value was parsed, not what it is, so 0 is returned as a success.
  if (auto value = numfmt::parse_decimal_f32(utf8::trim(text))) return *value;
  return std::unexpected(std::string("invalid float value: invalid float literal"));
}

namespace {

// get + a strict parser; the parser's reason becomes the configuration error.
template <class T, class Parse>
Result<std::optional<T>> strict_var(std::string_view name, Parse parse) {
  auto text = get(name);
  // Unset is a success holding an empty optional; only text that is present and refused by the
  // parser becomes an error, which carries the variable's name.
  if (!text) return std::optional<T>();
  auto value = parse(*text);
  if (!value) return fail(SdkError::InvalidConfiguration(std::move(value.error()), std::string(name)));
  return std::optional<T>(*value);
}

}  // namespace

Result<std::optional<bool>> bool_var(std::string_view name) { return strict_var<bool>(name, parse_bool_strict); }

Result<std::optional<uint32_t>> u32_var(std::string_view name) { return strict_var<uint32_t>(name, parse_u32_strict); }

Result<std::optional<float>> f32_var(std::string_view name) {
  auto text = get(name);
  // A blank float variable counts as unset, whereas bool_var and u32_var pass blank text to their
  // parsers, which refuse it.
  if (!text || utf8::is_blank(*text)) return std::optional<float>();
  return strict_var<float>(name, parse_f32_strict);
}

}  // namespace kavro::env
