// Opening platform channels (channel.h): the endpoint's gRPC target, the
// channel arguments every channel gets, and waiting for a connection.
#include "client/channel.h"

#include <atomic>

#include "client/on_exit.h"
#include "runtime/fork.h"
#include "util/redact.h"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace kavro::client {
namespace {

// A broken pool channel must come back within the engine's retry window
// (pauses of up to 1.9 s, 19 s in all), so reconnect attempts are not allowed
// to back off to gRPC's default of two minutes.
constexpr int kMaxReconnectBackoffMs = 5000;
// Keepalive pings find a connection that died without a reset (a peer gone
// silent, a dropped route), so calls waiting on it fail within minutes
// instead of for ever. Pings go only while a call is open, and no more often
// than a default gRPC server accepts (it answers pings less than 5 minutes
// apart on a connection without data with GOAWAY "too_many_pings").
std::atomic<int64_t> g_test_keepalive_ms{0};
std::atomic<int64_t> g_test_keepalive_timeout_ms{0};

std::string target_for(const Endpoint& ep) {
  std::string port = ep.port;
  if (port.empty()) {
    if (ep.scheme == "https") port = "443";
    else if (ep.scheme == "http") port = "80";
  }
  bool v6 = ep.host.find(':') != std::string::npos;
  std::string host = v6 ? fmt::format("[{}]", ep.host) : ep.host;
  if (port.empty()) return fmt::format("dns:///{}", host);
  return fmt::format("dns:///{}:{}", host, port);
}

std::string state_name(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "Idle";
    case GRPC_CHANNEL_CONNECTING: return "Connecting";
    case GRPC_CHANNEL_READY: return "Ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TransientFailure";
    case GRPC_CHANNEL_SHUTDOWN: return "Shutdown";
  }
  return "Unknown";
}

}  // namespace

void set_keepalive_for_testing(std::chrono::milliseconds time, std::chrono::milliseconds timeout) {
  g_test_keepalive_ms.store(time.count());
  g_test_keepalive_timeout_ms.store(timeout.count());
}

std::string ChannelError::debug() const {
  if (kind == Kind::InvalidEndpoint) return fmt::format("InvalidUri(\"{}\")", text);
  return fmt::format("Transport(ConnectError(\"{}\"))", text);
}

std::expected<std::shared_ptr<grpc::Channel>, ChannelError> build_platform_channel(const std::string& endpoint,
                                                                                   ReceiveLimit receive) {
  auto ep = parse_endpoint(endpoint);
  if (!ep) return std::unexpected(ChannelError{ChannelError::Kind::InvalidEndpoint, ep.error()});
  if (auto forked = rt::grpc_fork_error()) return std::unexpected(ChannelError{ChannelError::Kind::Transport, *forked});
  rt::note_grpc_started();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (ep->scheme.empty() || ep->scheme == "http") {
    creds = grpc::InsecureChannelCredentials();
  } else if (ep->scheme == "https") {
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());  // system trust roots
  } else {
    return std::unexpected(
        ChannelError{ChannelError::Kind::Transport, fmt::format("unsupported URI scheme \"{}\"", ep->scheme)});
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 1);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  const int64_t test_time = g_test_keepalive_ms.load();
  const int64_t test_timeout = g_test_keepalive_timeout_ms.load();
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(test_time > 0 ? test_time : kKeepaliveTime.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
              static_cast<int>(test_timeout > 0 ? test_timeout : kKeepaliveTimeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  if (receive == ReceiveLimit::PeerMaySend) args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
  if (test_time > 0) {
    args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, static_cast<int>(test_time));
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  auto channel = grpc::CreateCustomChannel(target_for(*ep), creds, args);
  if (!channel) return std::unexpected(ChannelError{ChannelError::Kind::Transport, "channel could not be created"});
  // A forked child may drop the last reference (a client emptied after its
  // call failed there): the channel is then left to the parent.
  return rt::destroyed_only_where_made(std::move(channel));
}

namespace {

struct ConnectFailure {
  std::string text;
  bool transient = false;  // the channel reported a transient failure
};

// Waits until `channel` is ready, failed or out of time; why it failed.
// Set when the awaiting task went away, `abandoned` stops the wait early.
std::optional<ConnectFailure> wait_ready(const std::shared_ptr<grpc::Channel>& channel,
                                         const std::atomic<bool>& abandoned) {
  const auto deadline = std::chrono::system_clock::now() + kConnectTimeout;
  grpc_connectivity_state state = channel->GetState(true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return std::nullopt;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return ConnectFailure{"failed to connect: the connection was refused or the address is unreachable", true};
      case GRPC_CHANNEL_SHUTDOWN:
        return ConnectFailure{"the channel was shut down"};
      default:
        break;
    }
    if (abandoned.load()) return ConnectFailure{"connect abandoned"};
    auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      return ConnectFailure{
          fmt::format("connect timed out after {}s (state {})", kConnectTimeout.count(), state_name(state))};
    }
    auto step = std::min(deadline, now + std::chrono::milliseconds(100));
    if (channel->WaitForStateChange(state, step)) state = channel->GetState(true);
  }
}

}  // namespace

rt::Task<std::expected<std::shared_ptr<grpc::Channel>, ChannelError>> connect_platform_channel(std::string endpoint,
                                                                                               ReceiveLimit receive) {
  // Set when the awaiting task goes away, so that the blocking wait stops early.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  OnExit abandon([abandoned] { abandoned->store(true); });

  // A first attempt that ends in a transient failure gets one more, on a new
  // channel: a peer that refuses fails both at once, while a connection that
  // a loaded machine drops right after its handshake (seen on loopback) is
  // made the second time.
  // The endpoint's password and query values are no text's business: gRPC's
  // own texts may quote the target as given.
  auto masked = [&endpoint](ChannelError e) {
    redact::Secrets secrets;
    secrets.add_url(endpoint);
    e.text = secrets.apply(std::move(e.text));
    return std::unexpected(std::move(e));
  };
  for (int attempt = 1;; ++attempt) {
    auto built = build_platform_channel(endpoint, receive);
    if (!built) co_return masked(built.error());
    std::shared_ptr<grpc::Channel> channel = *built;
    // Named, not written inside the co_await: GCC 12 destroys a lambda
    // temporary of a co_await expression twice.
    auto wait = [channel, abandoned]() { return wait_ready(channel, *abandoned); };
    std::optional<ConnectFailure> failure = co_await rt::spawn_blocking(std::move(wait));
    if (!failure) co_return channel;
    if (attempt == 2 || !failure->transient) {
      co_return masked(ChannelError{ChannelError::Kind::Transport, std::move(failure->text)});
    }
  }
}

std::optional<std::string> channel_unusable(grpc::Channel& channel) {
  // Checked first: a forked child must not even ask the parent's channel.
  if (auto forked = rt::grpc_fork_error()) return forked;
  switch (channel.GetState(false)) {
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return std::string("transport error: the connection failed and is not yet re-established");
    case GRPC_CHANNEL_SHUTDOWN:
      return std::string("transport error: the channel was shut down");
    default:
      return std::nullopt;
  }
}

}  // namespace kavro::client
