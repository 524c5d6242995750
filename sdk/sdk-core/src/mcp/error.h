// McpError: the one error type of the MCP client. Every fallible operation of
// the transports and the client returns it; it leaves the client only as its
// display text (to_string), never converted into SdkError.
//
// Every text the client writes into an error is made in error.cc: the kinds'
// display texts and the builders at the end of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/status.h"
#include "mcp/types.h"

namespace kavro::mcp {

class McpError {
 public:
  enum class Kind : uint8_t {
    Transport,
    JsonRpc,
    Serialization,
    Protocol,
    NotInitialized,
    ToolNotFound,
    Server,
    Timeout,
    ConnectionClosed,
    Http,
    ProcessSpawn,
    Io,
  };

  static McpError Transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static McpError JsonRpc(JsonRpcError e) { return {Kind::JsonRpc, e.to_string()}; }
  static McpError Serialization(std::string json_error) { return {Kind::Serialization, std::move(json_error)}; }
  static McpError Protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static McpError NotInitialized() { return {Kind::NotInitialized, {}}; }
  static McpError ToolNotFound(std::string tool) { return {Kind::ToolNotFound, std::move(tool)}; }
  static McpError Server(std::string text) { return {Kind::Server, std::move(text)}; }
  // "Operation timed out", or with `why`: "Operation timed out: {why}".
  static McpError Timeout(std::string why = {}) { return {Kind::Timeout, std::move(why)}; }
  // "Connection closed", or with `why`: "Connection closed: {why}".
  static McpError ConnectionClosed(std::string why = {}) { return {Kind::ConnectionClosed, std::move(why)}; }
  static McpError Http(std::string text) { return {Kind::Http, std::move(text)}; }
  // An Http error for a request whose session the server no longer knows
  // (404 to a request that carried a session id, as after a server restart):
  // displayed like any Http error, but a new session may mend it.
  static McpError SessionGone(std::string text) {
    McpError e{Kind::Http, std::move(text)};
    e.session_gone_ = true;
    return e;
  }
  static McpError ProcessSpawn(std::string text) { return {Kind::ProcessSpawn, std::move(text)}; }
  // `errno_value`: the operating system's error number.
  static McpError Io(int errno_value);
  static McpError Io(std::string text) { return {Kind::Io, std::move(text)}; }
  // A failure of the HTTP client: time-out, failed connection, anything else.
  static McpError from_http(const http::HttpError& e);

  // Marks a request's failure as one that provably happened before any of
  // the request left for the server (the transport was closed, the pipe
  // refused the line, the connection was never made): sending it again
  // cannot run anything twice. Without the mark, a failure may have come
  // after the server read the request.
  McpError unsent() && {
    unsent_ = true;
    return std::move(*this);
  }

  // Marks a Timeout as the end of the total bound on a request (the server
  // kept reporting progress), not of the answer wait.
  McpError overall() && {
    overall_ = true;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // The payload text ("" for the kinds without one).
  const std::string& detail() const { return detail_; }
  // "Transport error: {}", "Operation timed out", ...
  std::string to_string() const;
  bool is_timeout() const { return kind_ == Kind::Timeout; }
  bool is_connection_closed() const { return kind_ == Kind::ConnectionClosed; }
  bool is_session_gone() const { return session_gone_; }
  bool never_sent() const { return unsent_; }
  bool is_overall() const { return overall_; }

 private:
  McpError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
  bool session_gone_ = false;
  bool unsent_ = false;
  bool overall_ = false;
};

template <class T>
using McpResult = std::expected<T, McpError>;

// The operating system's text of an error number, as "{text} (os error {n})".
std::string os_error_text(int errno_value);

// --- the client's own error texts ---------------------------------------------

// A wait as the texts show it: "30 s", "0.5 s".
std::string wait_text(std::chrono::milliseconds wait);

// Timeout: "no answer to {method} within {wait}".
McpError no_answer(std::string_view method, std::chrono::milliseconds wait);
// The same for a request whose wait ended: when `at_limit`, the total bound
// `total` ended it ("no answer to {method} within {total} in all, progress
// reports included", marked overall()), else the answer wait.
McpError no_answer(std::string_view method, std::chrono::milliseconds wait, std::chrono::milliseconds total,
                   bool at_limit);
// Timeout of a tool call that is not sent again. `sent`: the request may have
// reached the server (so the tool may have run); otherwise the server never
// took it (it left the request unread for the whole wait).
// `total`: set when the total bound on the call, not the answer wait, ran out.
McpError call_timed_out(std::string_view server, std::string_view tool, std::chrono::milliseconds wait, bool sent,
                        std::optional<std::chrono::milliseconds> total = std::nullopt);

// ConnectionClosed for a stdio server whose output ended: `how` says what
// became of the process ("exited with status 1", "was killed by signal 9",
// "closed its standard output"); `stderr_tail` is the end of what it wrote
// to its standard error (may be empty).
McpError server_gone(std::string_view server, std::string_view how, std::string_view stderr_tail);
// ConnectionClosed for a server that does not take what the client sends:
// `what` says how much is waiting ("3 answers, 3.0 MiB").
McpError server_not_reading(std::string_view server, std::string_view what);

// Transport: "answer to request {id} exceeds the message limit of {N} MiB".
McpError too_large(std::optional<uint64_t> id);
// Transport: "unreadable answer to request {id}: {reader's error}".
McpError unreadable_answer(uint64_t id, std::string_view why);
// ProcessSpawn's text when the working directory cannot be used:
// "{command} {args}: working directory {cwd}: {os error}".
std::string unusable_cwd(std::string_view command_and_args, std::string_view cwd, int errno_value);

}  // namespace kavro::mcp
