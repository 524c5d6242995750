// The resource: the attributes describing this process, one value per key.
// default_resource() is the SDK's own description (SDK identity, then
// OTEL_RESOURCE_ATTRIBUTES, then OTEL_SERVICE_NAME), read when called.
#pragma once

#include "telemetry/attributes.h"

namespace kavro::telemetry {

class Resource {
 public:
  Resource() = default;
  explicit Resource(Attributes attributes);
  // Later values replace earlier ones under the same key.
  Resource merged(const Attributes& attributes) const;
  const Attributes& attributes() const { return attributes_; }
  const std::string* get(std::string_view key) const;

 private:
  Attributes attributes_;
};

Resource default_resource();

// "k1=v1,k2=v2" with percent-encoded keys and values; malformed items are skipped.
Attributes parse_resource_attributes(std::string_view text);

}  // namespace kavro::telemetry
