// What gRPC takes as call metadata. gRPC checks each entry only when a call
// starts, and its synchronous and callback APIs abort the process on an entry
// it refuses, so text from settings or callers is checked here first.
//
// Keys: lower-case ASCII letters, digits, '-', '_' and '.', not empty, not
// beginning with ':' (an HTTP/2 pseudo-header). Values of keys ending in
// "-bin" are bytes (gRPC encodes them); any other value is printable ASCII,
// space included, nothing else (no tab, no byte >= 0x80). Keys the transport
// writes itself ("te", "content-type", "grpc-timeout", ...) pass: gRPC drops
// them quietly and the call goes on.
#pragma once

#include <optional>
#include <string_view>

namespace kavro::grpc_metadata {

// Why gRPC would refuse `key`, or nullopt when it takes it.
std::optional<std::string_view> key_problem(std::string_view key);
// Why gRPC would refuse `value` under `key` (a key it takes), or nullopt.
// The reason never quotes the value, which may be a secret.
std::optional<std::string_view> value_problem(std::string_view key, std::string_view value);

}  // namespace kavro::grpc_metadata
