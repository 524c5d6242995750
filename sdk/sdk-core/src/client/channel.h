// The platform channel: how every channel to the coordinator, the execution
// engine and the engine is opened. HTTP/2, a 30 s time-out on every unary call
// (set per call, see unary_call.h), a 10 s bound on establishing the
// connection, the adaptive flow-control window, keepalive, a reconnect
// back-off bound and, on request, no receive limit (ReceiveLimit).
//
// Invariants:
// - Each channel owns its connection: channels never share subchannels, so a
//   pool of N channels to one address really is N connections.
// - Connecting is eager: the returned channel is READY. A refused connection
//   fails as soon as the transport reports it, not after the connect time-out.
// - "http://" and bare "host:port" are plain text; "https://" uses TLS with the
//   system's trust roots.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>

#include "client/endpoint.h"
#include "runtime/runtime.h"

namespace kavro::client {

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kConnectTimeout{10};

struct ChannelError {
  enum class Kind { InvalidEndpoint, Transport };
  Kind kind = Kind::Transport;
  // The URI parser's text (InvalidEndpoint) or the transport error's display text.
  std::string text;
  // The transport error in its debug form, for "... failed: {:?}" log lines.
  std::string debug() const;
};

// Keepalive pings on every platform channel while a call is open: every 5
// minutes 10 seconds without data (a default gRPC server refuses pings less
// than 5 minutes apart on a connection without data), and a connection whose
// ping finds no answer within 20 seconds is closed, failing its calls.
inline constexpr std::chrono::milliseconds kKeepaliveTime{5 * 60 * 1000 + 10 * 1000};
inline constexpr std::chrono::milliseconds kKeepaliveTimeout{20 * 1000};

// Tests that freeze a peer cannot wait minutes: channels built after this
// call ping every `time` (zeros restore the settings above).
void set_keepalive_for_testing(std::chrono::milliseconds time, std::chrono::milliseconds timeout);

// How large a message a channel takes from its peer. gRPC's default (4 MiB)
// fails the whole call on a larger one; a gRPC server sends any size unless
// told otherwise, so a channel whose stream must survive whatever the peer
// may send (an answer whose payload it then drops) takes them all.
enum class ReceiveLimit { GrpcDefault, PeerMaySend };

// Parses `endpoint` and builds a channel without connecting it.
std::expected<std::shared_ptr<grpc::Channel>, ChannelError> build_platform_channel(
    const std::string& endpoint, ReceiveLimit receive = ReceiveLimit::GrpcDefault);

// Builds the channel and connects it within kConnectTimeout; a first attempt
// that ends in a transient failure is made once more on a new channel. Waits
// on the blocking pool, never on a runtime thread; abandoning the await stops
// the wait and drops the channel.
rt::Task<std::expected<std::shared_ptr<grpc::Channel>, ChannelError>> connect_platform_channel(
    std::string endpoint, ReceiveLimit receive = ReceiveLimit::GrpcDefault);

// The text of a channel that cannot take a call now, or nothing when it can.
std::optional<std::string> channel_unusable(grpc::Channel& channel);

}  // namespace kavro::client
