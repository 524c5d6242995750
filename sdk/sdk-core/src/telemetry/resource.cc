// The resource (resource.h): merging, lookup and the SDK's default from the
// environment.
#include "telemetry/resource.h"

#include "util/env.h"
#include "util/ascii.h"
#include "util/percent.h"

namespace kavro::telemetry {
// Keeps process attributes as a list filled through upsert, so a key holds one value and the later
// write wins. default_resource starts from built-in values, then lays the parsed environment list
// and the service name over them. Each layer goes through merged, which works on a copy, so the
// order of the layers decides precedence.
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
    // A key whose value is not a string gives null, just like an absent key. The pointer refers
    // into this resource and must not outlive it.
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
    // Only the first '=' splits, so "k=a=b" gives the value "a=b".
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = percent::decode(ascii::trim_blanks(item.substr(0, eq)));
    auto value = percent::decode(ascii::trim_blanks(item.substr(eq + 1)));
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
