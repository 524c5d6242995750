// Attribute values and ordered attribute lists shared by spans, events, log
// records, metrics and the resource. Lists keep insertion order and may repeat
// a key: the exporters send them exactly as built.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kavro::telemetry {

using AttributeValue =
    std::variant<std::string, bool, int64_t, double, std::vector<std::string>, std::vector<bool>,
                 std::vector<int64_t>, std::vector<double>>;

struct KeyValue {
  std::string key;
  AttributeValue value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

using Attributes = std::vector<KeyValue>;

// Convenience for the common text case; a const char* would otherwise pick bool.
inline KeyValue kv(std::string key, std::string value) {
  return KeyValue{std::move(key), AttributeValue(std::move(value))};
}
inline KeyValue kv(std::string key, const char* value) {
  return KeyValue{std::move(key), AttributeValue(std::string(value))};
}

// Replaces the value of an existing key or appends it.
void upsert(Attributes& list, KeyValue item);

}  // namespace kavro::telemetry
