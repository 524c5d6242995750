// The header rules shared by the HTTP client and every peer that lets users
// configure headers (see headers.h for why there are two value rules).
#include "http/headers.h"

#include <algorithm>
#include <cstring>

#include "util/ascii.h"

namespace kavro::http {

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii::iequal(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void set_header(Headers& headers, std::string name, std::string value) {
  auto same = std::ranges::find_if(headers, [&](const auto& h) { return ascii::iequal(h.first, name); });
  if (same != headers.end()) {
    same->second = std::move(value);
  } else {
    headers.emplace_back(std::move(name), std::move(value));
  }
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool is_field_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, is_token_char);
}

}  // namespace kavro::http
