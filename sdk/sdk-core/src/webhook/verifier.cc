// WebhookError's display text (verifier.h).
#include "webhook/verifier.h"

#include <fmt/format.h>

#include "log/log.h"
#include "util/utf8.h"

namespace kavro::webhook {

std::string WebhookError::to_string() const {
  switch (kind) {
    case Kind::MissingHeader:
      return fmt::format("missing required header: {}", header);
    case Kind::MalformedHeader: {
      // The value is the sender's: quoted short and escaped, so that a huge or
      // hostile header neither swells the error nor carries control bytes.
      constexpr std::size_t kQuoted = 64;
      std::string quoted;
      log::append_escaped(quoted, utf8::truncate(value, kQuoted));
      if (value.size() > kQuoted) quoted += fmt::format("... ({} bytes)", value.size());
      return fmt::format("malformed header {}: {}", header, quoted);
    }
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
