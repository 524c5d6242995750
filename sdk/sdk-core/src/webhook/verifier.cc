// WebhookError's display text (verifier.h).
#include "webhook/verifier.h"

#include <fmt/format.h>

namespace kavro::webhook {

std::string WebhookError::to_string() const {
  switch (kind) {
    case Kind::MissingHeader:
      return fmt::format("missing required header: {}", header);
    case Kind::MalformedHeader:
      return fmt::format("malformed header {}: {}", header, value);
    case Kind::InvalidSignature:
      return "invalid signature";
    case Kind::TimestampOutOfTolerance:
      return "timestamp out of tolerance";
    case Kind::UnsupportedScheme:
      return fmt::format("unsupported scheme: {}", header);
    case Kind::EmptySecret:
      return "signing secret must not be empty or blank";
  }
  return "invalid signature";
}

}  // namespace kavro::webhook
