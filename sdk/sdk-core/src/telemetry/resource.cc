#include "telemetry/resource.h"

#include "util/env.h"

namespace kavro::telemetry {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace

Resource::Resource(Attributes attributes) {
  for (auto& item : attributes) upsert(attributes_, std::move(item));
}

Resource Resource::merged(const Attributes& attributes) const {
  Resource out = *this;
  for (const auto& item : attributes) upsert(out.attributes_, item);
  return out;
}

const std::string* Resource::get(std::string_view key) const {
  for (const auto& item : attributes_) {
    if (item.key == key) return std::get_if<std::string>(&item.value);
  }
  return nullptr;
}

Attributes parse_resource_attributes(std::string_view text) {
  Attributes out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = percent_decode(trim_ascii(item.substr(0, eq)));
    auto value = percent_decode(trim_ascii(item.substr(eq + 1)));
    if (!key || !value || key->empty()) continue;
    upsert(out, kv(std::move(*key), std::move(*value)));
  }
  return out;
}

Resource default_resource() {
  Resource r({kv("service.name", "unknown_service"), kv("telemetry.sdk.name", "kavro-sdk-core"),
              kv("telemetry.sdk.language", "cpp"), kv("telemetry.sdk.version", "0.1.1")});
  if (auto attrs = env::get("OTEL_RESOURCE_ATTRIBUTES")) r = r.merged(parse_resource_attributes(*attrs));
  if (auto name = env::get_nonempty("OTEL_SERVICE_NAME")) r = r.merged({kv("service.name", *name)});
  return r;
}

}  // namespace kavro::telemetry
