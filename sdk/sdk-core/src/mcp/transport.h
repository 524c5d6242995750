// The channel to one MCP server and its three carriers.
//
// Contract shared by every Transport:
//   - request() replaces the message's id with the transport's own counter
//     (1, 2, ...) and waits for the answer with that id; notify() sends the
//     message unchanged and waits for nothing. Requests may run concurrently
//     on one transport: answers are told apart by id and each is handed to
//     its request as it arrives.
//   - A request waits at most TransportOptions::answer_wait, counted from
//     its start (writing or sending it included) and started again by each
//     progress notification the server sends for it (RequestOptions), then
//     ends with Timeout "no answer to {method} within {wait}"; however often
//     progress comes, it lasts at most TransportOptions::total_wait
//     (Timeout marked overall()). RequestOptions::wait replaces the answer
//     wait for one request (the handshake's).
//   - A request given up (its wait ran out, or the task awaiting it was
//     cancelled) after any of it may have left is called off: the server
//     gets "notifications/cancelled" with its id, sent without waiting and
//     not counted with the answers owed below (however many calls are
//     given up at once, each is called off). initialize is never called off.
//   - A failure that provably came before any of the request left for the
//     server is marked McpError::unsent (the transport was disconnected, the
//     pipe refused the line, the line was still queued when the wait ran
//     out, the connection was never made). Any other failure may have come
//     after the server read the request, which must then not be sent again.
//   - Once the transport is disconnected (closed, its stream ended or
//     failed, or the server given up) request() and notify() fail at once
//     with ConnectionClosed (saying why, when the transport knows) and send
//     nothing, and is_connected() is false; there is no way back, the client
//     builds a new transport to reconnect.
//   - A request that waits for its answer on a stream (stdio, SSE) ends with
//     ConnectionClosed as soon as that stream ends or the transport closes.
//   - An answer past kMaxMessageBytes, or one that does not read but shows
//     the request's id, ends that request at once with a Transport error
//     saying why (never a connection loss: the client must not send it again).
//     A message with a top-level "method" is the server's own, never an
//     answer, whatever its id: unreadable or past the limit, it is skipped
//     (logged) and the request goes on waiting. On a stream (stdio, SSE) a
//     message past the limit is read past without being kept, and the stream
//     goes on.
//   - The requests the server sends on the streams the transport reads are
//     answered (mcp/server_request.h): over stdio as a line, over HTTP as a
//     POST. Nothing waits for those answers, and what may wait to go out is
//     bounded: a server that leaves more than kMaxWaitingAnswers of them (or
//     over stdio kMaxWaitingAnswerBytes) untaken is given up, the transport
//     disconnected with a ConnectionClosed that says so.
//   - close() always succeeds and may be called more than once, also while
//     requests are under way (they end with ConnectionClosed).
// The caller keeps the transport alive while it awaits one of its tasks.
//
// StdioTransport: a child process speaking one JSON message per line on its
// standard input and output. The child starts through posix_spawnp with only
// its standard streams open (no fork of the host), in a process group of its
// own. Its standard error is read by the transport and passed on to the
// host's, and its last lines are kept: when the child's output ends, requests
// learn how the process ended (its exit status, or the signal that killed
// it) and what it last wrote there. close(), and also dropping the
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
// for it up to kEndpointGrace; a POST the stream's URL refuses (404, 405)
// before any endpoint was named waits for the endpoint event up to the
// connect bound from the stream's opening, then goes there (else fails
// saying no endpoint came). A request's POST runs beside the wait for its
// answer: an answer on the stream is taken whatever the POST's response
// still does. Inherited by a forked
// process it is disconnected there, like a stdio transport: the session and
// its stream are the parent's (an answer to the child would arrive on the
// parent's stream), so the client opens a session of its own.
//
// StreamableHttpTransport: one POST per message; the answer comes back in the
// POST's response as JSON or as an event stream, and is taken as soon as it
// has arrived (the server need not end the stream). A 307 or 308 to the same
// origin is followed with the same POST. An answer received whole stands when
// the connection is cut after it. After initialize, every POST names the
// protocol version the server chose (use_protocol_version). Once initialized,
// the session's own event stream is opened with a GET (405: the server has
// none) and read until the transport closes: the server's requests on it are
// answered like those on a call's stream. A 404 to a request that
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
// The default answer wait (TransportOptions::answer_wait).
inline constexpr std::chrono::milliseconds kAnswerTimeout{30000};
inline constexpr std::chrono::seconds kHttpTimeout{60};
// Answers to the server's own requests that may wait to go out before the
// server is given up; over stdio also their bytes (a request's id comes back
// in its answer, and the server chooses its size).
inline constexpr std::size_t kMaxWaitingAnswers = 64;
inline constexpr std::size_t kMaxWaitingAnswerBytes = std::size_t{16} << 20;
// Over HTTP: how many answers go out at once (each on a connection of its
// own), and how long each POST may take.
inline constexpr std::size_t kAnswerConnections = 4;
inline constexpr std::chrono::seconds kAnswerPostTimeout{10};
// How long a stdio server whose output ended has to show how it ended (its
// exit status, the rest of its standard error).
inline constexpr std::chrono::milliseconds kExitGrace{1000};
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


// The default bound on a request in all, however often the server reports
// progress (TransportOptions::total_wait).
inline constexpr std::chrono::milliseconds kTotalTimeout{600000};
// How long the handshake (initialize) may take: a server starting up is
// given the connection's bound, not one call's answer wait.
inline constexpr std::chrono::milliseconds kConnectTimeout{kHttpTimeout};
// At most this many tools, and about this many bytes of them (names,
// descriptions, schemas), are kept of one server; the rest of its list is
// cut, with a warning.
inline constexpr std::size_t kMaxTools = 10000;
inline constexpr std::size_t kMaxToolBytes = std::size_t{32} << 20;

// What a transport knows of its server from the start.
struct TransportOptions {
  std::string server;  // the configured name, for the texts of errors
  std::chrono::milliseconds answer_wait = kAnswerTimeout;
  // The most a request may last, progress reports or not.
  std::chrono::milliseconds total_wait = kTotalTimeout;
  // Set by the transport's readers when the server says its tool list
  // changed (notifications/tools/list_changed); the client takes it.
  std::shared_ptr<std::atomic<bool>> tools_changed = std::make_shared<std::atomic<bool>>(false);
};

struct RequestOptions {
  // Asks the server for progress notifications ("_meta": {"progressToken":
  // the request's id}); each one starts the answer wait again.
  bool progress = false;
  // A wait of its own instead of the answer wait (the handshake's).
  std::optional<std::chrono::milliseconds> wait;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual rt::Task<McpResult<JsonRpcResponse>> request(JsonRpcRequest message, RequestOptions options) = 0;
  rt::Task<McpResult<JsonRpcResponse>> request(JsonRpcRequest message) { return request(std::move(message), {}); }
  virtual rt::Task<McpResult<void>> notify(JsonRpcRequest message) = 0;
  virtual rt::Task<void> close() = 0;
  virtual bool is_connected() const = 0;
  // The protocol version the server chose at initialize, for transports
  // that name it on the wire.
  virtual void use_protocol_version(std::string /*version*/) {}
  // The handshake is over (notifications/initialized sent): a transport
  // that listens for the server's own messages apart from the calls starts
  // now (bounded; never fails).
  virtual rt::Task<void> initialized() { co_return; }
};

namespace detail {
struct Link;  // connected flag and pending answers, shared with a reader task
struct AnswerWait;  // a request's answer wait and total bound
struct ChildProcess;
}  // namespace detail

class StdioTransport final : public Transport {
 public:
  // Starts the child. ProcessSpawn "{command} {args}: {os error}" when it
  // cannot be started ("... working directory {cwd}: {os error}" when the
  // working directory is what fails).
  static rt::Task<McpResult<std::unique_ptr<StdioTransport>>> create(StdioConfig config, TransportOptions options);
  ~StdioTransport() override;

  using Transport::request;
  rt::Task<McpResult<JsonRpcResponse>> request(JsonRpcRequest message, RequestOptions options) override;
  rt::Task<McpResult<void>> notify(JsonRpcRequest message) override;
  rt::Task<void> close() override;
  bool is_connected() const override;

  // The child's process id while it has not been reaped (tests).
  std::optional<int> pid() const;

 private:
  StdioTransport() = default;
  // Queues `message` as a line for the writer; the receiver learns how its
  // writing went. nullopt once the queue is closed. `state` (requests only)
  // lets a request withdraw its line while it is still queued.
  std::optional<rt::OneShotReceiver<McpResult<void>>> queue_line(const JsonRpcRequest& message,
                                                                  std::shared_ptr<std::atomic<uint8_t>> state);
  // True in a process forked after the transport was made.
  bool inherited() const;
  // Drops an inherited transport's hold on the parent's server: closes this
  // process's copies of the pipes and leaks the rest (see the .cc).
  void let_go();

  TransportOptions options_;
  std::shared_ptr<detail::Link> link_;
  std::shared_ptr<detail::ChildProcess> child_;
  std::atomic<uint64_t> next_id_{1};
  rt::JoinHandle<void> reader_;
  rt::JoinHandle<void> writer_;  // owns the child's standard input
  rt::JoinHandle<void> stderr_;  // reads the child's standard error
  uint64_t fork_generation_ = 0;
};

// Headers of a configuration checked and merged case-insensitively (the
// later name in the map's order wins).
McpResult<http::Headers> default_headers(const StringMap& configured);

namespace detail {
class AnswerPoster;
}  // namespace detail

class SseTransport final : public Transport {
 public:
  static rt::Task<McpResult<std::unique_ptr<SseTransport>>> create(SseConfig config, TransportOptions options);
  // Opens the event stream and starts its reader.
  // Timeout when the response head takes longer than `bound`.
  rt::Task<McpResult<void>> connect(std::chrono::milliseconds bound = kHttpTimeout);
  ~SseTransport() override;

  using Transport::request;
  rt::Task<McpResult<JsonRpcResponse>> request(JsonRpcRequest message, RequestOptions options) override;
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
  // A request's POST, then its answer (in the POST's body or on the stream),
  // without a bound of its own.
  rt::Task<McpResult<JsonRpcResponse>> posted_then_answered(const JsonRpcRequest& message,
                                                            rt::PendingReplies<uint64_t, McpResult<JsonRpcResponse>>::Waiter& waiter);

  bool inherited() const { return fork_generation_ != rt::fork_generation(); }

  std::string url_;
  TransportOptions options_;
  http::HttpClient client_;
  http::Headers headers_;
  uint64_t fork_generation_ = rt::fork_generation();
  std::shared_ptr<detail::Link> link_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<detail::AnswerPoster> answers_;
  std::atomic<uint64_t> next_id_{1};
  rt::JoinHandle<void> reader_;
};

class StreamableHttpTransport final : public Transport {
 public:
  // No network traffic.
  static rt::Task<McpResult<std::unique_ptr<StreamableHttpTransport>>> create(StreamableHttpConfig config,
                                                                              TransportOptions options);
  ~StreamableHttpTransport() override;

  using Transport::request;
  rt::Task<McpResult<JsonRpcResponse>> request(JsonRpcRequest message, RequestOptions options) override;
  rt::Task<McpResult<void>> notify(JsonRpcRequest message) override;
  rt::Task<void> close() override;
  bool is_connected() const override;
  // Names `version` in the MCP-Protocol-Version header from now on (a text
  // no header can carry is ignored).
  void use_protocol_version(std::string version) override;
  // Opens the session's own event stream (a GET), on which the server sends
  // what is tied to no call: its requests are answered there as on a
  // call's stream. A 405 says the server has none. Waits at most
  // kEndpointGrace for the stream's response head.
  rt::Task<void> initialized() override;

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
  // One request's POST and its answer, without a bound of its own (the
  // caller's `deadline` bounds it; progress reports restart it).
  rt::Task<McpResult<JsonRpcResponse>> exchange(http::HttpRequest post, uint64_t id, detail::AnswerWait& wait);
  // The answer to `id` in an event-stream response, read piece by piece and
  // taken as soon as it is whole; the server's own requests met on the way
  // are answered, its progress reports for `id` restart `deadline`.
  rt::Task<McpResult<JsonRpcResponse>> read_event_stream(http::HttpResponse& response, uint64_t id,
                                                         detail::AnswerWait& wait);
  // Gives the server up (it does not take our answers): every later message
  // fails with `why`.
  void give_up(const McpError& why);
  std::optional<McpError> given_up() const;

  std::string url_;
  TransportOptions options_;
  http::HttpClient client_;
  http::Headers headers_;
  std::shared_ptr<detail::AnswerPoster> answers_;
  mutable std::mutex session_mutex_;  // guards session_, protocol_version_ and failure_
  std::optional<std::string> session_;
  std::string protocol_version_;
  std::optional<McpError> failure_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_{false};
  uint64_t fork_generation_ = rt::fork_generation();
  rt::JoinHandle<void> listener_;  // the session's GET stream, once opened
};

// The first answer with numeric id `id` among the events of an event-stream
// body. An event's data lines are read joined with "\n" when that makes one
// JSON value, else each on its own.
std::optional<JsonRpcResponse> parse_sse_for_response(std::string_view body, uint64_t id);

// How many children started by stdio transports are not yet reaped (tests).
std::size_t live_children();

}  // namespace kavro::mcp
