// Environment helpers. Configuration is read when its consumer is built, never
// at import. An unset, empty or unparsable number falls back to its default;
// numbers are unsigned decimals with at most one leading "+".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::env {

// The variable's value; nullopt when unset or not valid UTF-8 (which counts as unset).
std::optional<std::string> get(std::string_view name);
// Like get, but an empty value also counts as unset.
std::optional<std::string> get_nonempty(std::string_view name);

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

}  // namespace kavro::env
