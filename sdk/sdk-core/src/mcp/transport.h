// The channel to one MCP server and its three carriers.
//
// Contract shared by every Transport:
//   - request() replaces the message's id with the transport's own counter
//     (1, 2, ...) and waits for the answer with that id; notify() sends the
//     message unchanged and waits for nothing.
//   - Once the transport is disconnected (closed, or its stream ended or
//     failed) request() and notify() fail at once with ConnectionClosed and
//     send nothing, and is_connected() is false; there is no way back, the
//     client builds a new transport to reconnect.
//   - A request that waits for its answer on a stream (stdio, SSE) ends with
//     ConnectionClosed as soon as that stream ends or the transport closes,
//     otherwise with Timeout after 30 s.
//   - An answer past kMaxMessageBytes, or one that does not read but shows
//     the request's id, ends that request at once with a Transport error
//     saying why (never a connection loss: the client must not send it again).
//     A message with a top-level "method" is the server's own, never an
//     answer, whatever its id: unreadable or past the limit, it is skipped
//     (logged) and the request goes on waiting. On a stream (stdio, SSE) a
//     message past the limit is read past without being kept, and the stream
//     goes on.
//   - close() always succeeds and may be called more than once.
// The caller keeps the transport alive while it awaits one of its tasks.
//
// StdioTransport: a child process speaking one JSON message per line on its
// standard input and output. The child starts through posix_spawnp with only
// its standard streams open (no fork of the host), in a process group of its
// own; its standard error goes to the host's. close(), and also dropping the
// transport, end the child's group (SIGTERM, SIGKILL after kStopGrace) and
// reap the child; groups still alive when the host process exits are killed
// and reaped by an exit hook, and a child that outlives a crashed host sees
// the end of its input. A transport inherited by a forked process is disconnected
// there: its server belongs to the parent, and the forked process neither
// talks to it nor kills it (the client then starts a server of its own).
//
// SseTransport: one long-lived GET event stream (never cut by a time-out once
// its response head has arrived, which connect awaits for at most 60 s)
// carrying a session announcement (whenever the server sends it) and
// answers. Each message is a POST to the URL an "endpoint" event named (only
// one on the stream's own origin is taken; a refused one fails every message
// and nothing is posted), or else to the stream's URL with "?session=" once a
// session id is known; messages sent before the stream's first event wait
// for it up to kEndpointGrace. Inherited by a forked
// process it is disconnected there, like a stdio transport: the session and
// its stream are the parent's (an answer to the child would arrive on the
// parent's stream), so the client opens a session of its own.
//
// StreamableHttpTransport: one POST per message; the answer comes back in the
// POST's response as JSON or as an event stream. A 307 or 308 to the same
// origin is followed with the same POST. An answer received whole stands when
// the connection is cut after it. A 404 to a request that
// carried a session id is McpError::SessionGone: the server no longer knows
// the session, and the client answers it with one new session. close() ends
// the session it holds with one DELETE carrying its id (servers keep a
// session until then, and refuse new ones past a cap), waiting at most
// kSessionEndTimeout; whatever the answer (405 from a server that does not
// allow it, an error, no answer), close succeeds. A transport dropped
// without close sends the same DELETE from a task nobody waits for. A
// transport inherited by a forked process sends nothing: the session is the
// parent's.
//
// Every transport answers the requests the server sends on the streams it
// reads (mcp/server_request.h): over stdio as a line, over HTTP as a POST.
//
// Log events carry the target "kavro_sdk_core::mcp::transport".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/status.h"
#include "mcp/error.h"
#include "mcp/types.h"
#include "runtime/fork.h"
#include "runtime/runtime.h"

namespace kavro::mcp {

inline constexpr std::string_view kTransportTarget = "kavro_sdk_core::mcp::transport";
inline constexpr std::chrono::seconds kAnswerTimeout{30};
inline constexpr std::chrono::seconds kHttpTimeout{60};
// The largest message read from a server, on every transport (a stdio line,
// an event, a response body). A larger answer fails its own call at once
// (too_large); the stream it came on goes on where it can.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
// How long the first message on a fresh SSE stream waits for the stream's
// first event (an "endpoint" naming where to post, or a session) before it
// goes to the configured URL.
inline constexpr std::chrono::milliseconds kEndpointGrace{2000};
// How long a stdio server's process group has after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{2000};
// The bound on the DELETE that ends a streamable HTTP session at close.
inline constexpr std::chrono::milliseconds kSessionEndTimeout{2000};

// "answer to request {id} exceeds the message limit of 64 MiB" (Transport).
McpError too_large(std::optional<uint64_t> id);
// "unreadable answer to request {id}: {reader's error}" (Transport).
McpError unreadable_answer(uint64_t id, std::string_view why);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual rt::Task<McpResult<JsonRpcResponse>> request(JsonRpcRequest message) = 0;
  virtual rt::Task<McpResult<void>> notify(JsonRpcRequest message) = 0;
  virtual rt::Task<void> close() = 0;
  virtual bool is_connected() const = 0;
};

namespace detail {
struct Link;  // connected flag and pending answers, shared with a reader task
struct ChildProcess;
}  // namespace detail

class StdioTransport final : public Transport {
 public:
  // Starts the child. ProcessSpawn "{command} {args}: {os error}" when it
  // cannot be started.
  static rt::Task<McpResult<std::unique_ptr<StdioTransport>>> create(StdioConfig config);
  ~StdioTransport() override;

  rt::Task<McpResult<JsonRpcResponse>> request(JsonRpcRequest message) override;
  rt::Task<McpResult<void>> notify(JsonRpcRequest message) override;
  rt::Task<void> close() override;
  bool is_connected() const override;

  // The child's process id while it has not been reaped (tests).
  std::optional<int> pid() const;

 private:
  StdioTransport() = default;
  rt::Task<McpResult<void>> write_line(std::string bytes);
  // True in a process forked after the transport was made.
  bool inherited() const;
  // Drops an inherited transport's hold on the parent's server: closes this
  // process's copies of the pipes and leaks the rest (see the .cc).
  void let_go();

  std::shared_ptr<detail::Link> link_;
  std::shared_ptr<detail::ChildProcess> child_;
  std::atomic<uint64_t> next_id_{1};
  rt::JoinHandle<void> reader_;
  rt::JoinHandle<void> writer_;  // owns the child's standard input
  uint64_t fork_generation_ = 0;
};

// Headers of a configuration checked and merged case-insensitively (the
// later name in the map's order wins).
McpResult<http::Headers> default_headers(const StringMap& configured);

class SseTransport final : public Transport {
 public:
  static rt::Task<McpResult<std::unique_ptr<SseTransport>>> create(SseConfig config);
  // Opens the event stream and starts its reader.
  // Timeout when the response head takes longer than `bound`.
  rt::Task<McpResult<void>> connect(std::chrono::milliseconds bound = kHttpTimeout);
  ~SseTransport() override;

  rt::Task<McpResult<JsonRpcResponse>> request(JsonRpcRequest message) override;
  rt::Task<McpResult<void>> notify(JsonRpcRequest message) override;
  rt::Task<void> close() override;
  bool is_connected() const override;

 // The session id, shared with the event-stream reader.
  struct Shared;

 private:
  SseTransport() = default;
  // Waits, within the grace, for the stream's first event; fails when that
  // event named an endpoint the client refuses.
  rt::Task<McpResult<void>> before_post() const;
  // Why messages are refused beyond the stream's end (a refused endpoint).
  std::optional<McpError> closed_reason() const;
  std::string post_url() const;
  rt::Task<std::expected<http::HttpResponse, http::HttpError>> post(const JsonRpcRequest& message) const;

  bool inherited() const { return fork_generation_ != rt::fork_generation(); }

  std::string url_;
  http::HttpClient client_;
  http::Headers headers_;
  uint64_t fork_generation_ = rt::fork_generation();
  std::shared_ptr<detail::Link> link_;
  std::shared_ptr<Shared> shared_;
  std::atomic<uint64_t> next_id_{1};
  rt::JoinHandle<void> reader_;
};

class StreamableHttpTransport final : public Transport {
 public:
  // No network traffic.
  static rt::Task<McpResult<std::unique_ptr<StreamableHttpTransport>>> create(StreamableHttpConfig config);
  ~StreamableHttpTransport() override;

  rt::Task<McpResult<JsonRpcResponse>> request(JsonRpcRequest message) override;
  rt::Task<McpResult<void>> notify(JsonRpcRequest message) override;
  rt::Task<void> close() override;
  bool is_connected() const override;

  // The POST of one message (session header included once known).
  http::HttpRequest build_post(const JsonRpcRequest& message) const;
  http::HttpRequest build_post_body(std::string body) const;
  // Stores the session id a successful response announces.
  void capture_session(const http::Headers& headers);
  std::optional<std::string> session() const;

 private:
  StreamableHttpTransport() = default;
  static constexpr int kMaxRedirects = 5;
  // Marks the transport closed; the DELETE that ends its session, when
  // this is the first close, in the process that opened it, of a session.
  std::optional<http::HttpRequest> take_session_end();
  // Sends `post`, following same-origin 307 and 308 redirects.
  rt::Task<McpResult<http::HttpResponse>> send_following(http::HttpRequest post) const;
  // The answer to `id` in an event-stream response, read piece by piece;
  // the server's own requests met on the way are answered first.
  rt::Task<McpResult<JsonRpcResponse>> read_event_stream(http::HttpResponse& response, uint64_t id);

  std::string url_;
  http::HttpClient client_;
  http::Headers headers_;
  mutable std::mutex session_mutex_;
  std::optional<std::string> session_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<bool> connected_{true};
  uint64_t fork_generation_ = rt::fork_generation();
};

// The first answer with numeric id `id` among the events of an event-stream
// body. An event's data lines are read joined with "\n" when that makes one
// JSON value, else each on its own.
std::optional<JsonRpcResponse> parse_sse_for_response(std::string_view body, uint64_t id);

// How many children started by stdio transports are not yet reaped (tests).
std::size_t live_children();

}  // namespace kavro::mcp
