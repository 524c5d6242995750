// Environment reads. Values that are not valid UTF-8 are treated as unset so
// that every consumer sees either a usable text or nothing.
#include "util/env.h"

#include <cstdlib>
#include <limits>

#include "util/utf8.h"

namespace kavro::env {

std::optional<std::string> get(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::optional<std::string> get_nonempty(std::string_view name) {
  auto value = get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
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
  std::string lower;
  for (char c : *text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

}  // namespace kavro::env
