// McpError: the one error type of the MCP client. Every fallible operation of
// the transports and the client returns it; it leaves the client only as its
// display text (to_string), never converted into SdkError.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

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
  static McpError Timeout() { return {Kind::Timeout, {}}; }
  static McpError ConnectionClosed() { return {Kind::ConnectionClosed, {}}; }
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

  Kind kind() const { return kind_; }
  // The payload text ("" for the kinds without one).
  const std::string& detail() const { return detail_; }
  // "Transport error: {}", "Operation timed out", ...
  std::string to_string() const;
  // Timeout or ConnectionClosed: what the client's reconnect-once rule reacts to.
  bool is_connection_loss() const { return kind_ == Kind::Timeout || kind_ == Kind::ConnectionClosed; }
  bool is_session_gone() const { return session_gone_; }

 private:
  McpError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
  bool session_gone_ = false;
};

template <class T>
using McpResult = std::expected<T, McpError>;

// The operating system's text of an error number, as "{text} (os error {n})".
std::string os_error_text(int errno_value);

}  // namespace kavro::mcp
