// gRPC's metadata rules (grpc_metadata.h).
#include "util/grpc_metadata.h"

#include <algorithm>

namespace kavro::grpc_metadata {

// Both checks return nullopt for acceptable text and otherwise a fixed phrase; the phrases are
// string literals, so the returned view outlives the call.
std::optional<std::string_view> key_problem(std::string_view key) {
  if (key.empty()) return "its name is empty";
  // The empty check above has to come first, since front() on an empty view is undefined.
  if (key.front() == ':') return "its name begins with ':' (an HTTP/2 pseudo-header)";
  const bool legal = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
  if (!legal) return "its name holds a character other than lower-case ASCII letters, digits, '-', '_' and '.'";
  return std::nullopt;
}

std::optional<std::string_view> value_problem(std::string_view key, std::string_view value) {
  if (key.ends_with("-bin")) return std::nullopt;
  const bool printable = std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7E;
  });
  // An empty value passes, because all_of over nothing is true; tab (0x09) and DEL (0x7F) fail.
  if (!printable) return "its value holds a control character or non-ASCII text";
  return std::nullopt;
}

}  // namespace kavro::grpc_metadata
