// Environment helpers. Configuration is read when its consumer is built, never
// at import.
//
// Two kinds of readers:
//  - lenient (u64_or, u32_or, flag, seconds_or, millis_or): an unset, empty or
//    unparsable value falls back to the default; numbers are unsigned decimals
//    with at most one leading "+".
//  - strict (bool_var, u32_var, f32_var): an unparsable value is an error
//    (SdkError::InvalidConfiguration keyed by the variable's name), so a typo
//    in a deployment fails at start instead of silently meaning the default.
//    The values are trimmed of Unicode white space first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace kavro::env {

// The variable's value; nullopt when unset or not valid UTF-8 (which counts as unset).
std::optional<std::string> get(std::string_view name);
// Like get, but an empty value also counts as unset.
std::optional<std::string> get_nonempty(std::string_view name);
// Like get, but an empty or all-white-space value also counts as unset (the
// value itself is returned untrimmed).
std::optional<std::string> get_nonblank(std::string_view name);

// Parses an unsigned decimal with one optional leading "+" ("+42" -> 42;
// "", "-1", " 1", "1x", "++1" and overflow -> nullopt).
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);

// get + parse_u64, with the default for unset, empty or unparsable values.
uint64_t u64_or(std::string_view name, uint64_t fallback);
uint32_t u32_or(std::string_view name, uint32_t fallback);

// A boolean flag: "1", "true", "yes", "on" (ASCII case-insensitive) are true;
// everything else, unset included, is false.
bool flag(std::string_view name);

// Durations counted in whole seconds or milliseconds, saturated well below
// the range of milliseconds so that adding a deadline to "now" or doubling a
// back-off cannot overflow (seconds at INT64_MAX / 2000, milliseconds at
// INT64_MAX / 2).
std::chrono::milliseconds saturating_seconds(uint64_t seconds);
std::chrono::milliseconds saturating_millis(uint64_t millis);
// A variable holding whole seconds (e.g. "*_TIMEOUT_SECS") or milliseconds;
// `fallback` when unset, empty or unparsable.
std::chrono::milliseconds seconds_or(std::string_view name, std::chrono::milliseconds fallback);
std::chrono::milliseconds millis_or(std::string_view name, std::chrono::milliseconds fallback);

// Strict text parsers; the error is the reason as configuration errors show it.
//  bool: "1" "true" "yes" "on" / "0" "false" "no" "off", ASCII case-insensitive;
//        else "invalid boolean value `{normalised text}`".
//  u32:  decimal with one optional "+"; else "invalid unsigned integer value: "
//        + "cannot parse integer from empty string" | "invalid digit found in
//        string" | "number too large to fit in target type" (checked from the
//        left, so "99999999999x" is too large, not an invalid digit).
//  f32:  decimal notation with optional sign, point and exponent, or
//        inf / infinity / nan in any case, rounded to the nearest float; else
//        "invalid float value: invalid float literal".
std::expected<bool, std::string> parse_bool_strict(std::string_view text);
std::expected<uint32_t, std::string> parse_u32_strict(std::string_view text);
std::expected<float, std::string> parse_f32_strict(std::string_view text);

// Strict variable readers: nullopt when unset (or not UTF-8); a value that
// does not parse fails with InvalidConfiguration(reason, key = name).
// f32_var also reads an empty or all-white-space value as unset; bool_var and
// u32_var refuse it.
Result<std::optional<bool>> bool_var(std::string_view name);
Result<std::optional<uint32_t>> u32_var(std::string_view name);
Result<std::optional<float>> f32_var(std::string_view name);

}  // namespace kavro::env
