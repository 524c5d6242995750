// McpError's constructors and display text.
#include "mcp/error.h"

#include <cstring>

#include <fmt/format.h>

#include "mcp/transport.h"

namespace kavro::mcp {

// The number is kept beside the text so that the error stays identifiable whatever wording the
// platform gives it: on Linux, 2 reads "No such file or directory (os error 2)".
std::string os_error_text(int errno_value) {
  return fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
}

McpError McpError::Io(int errno_value) { return {Kind::Io, os_error_text(errno_value)}; }

// A time-out drops the HTTP client's text and displays as the bare "Operation timed out". No
// result is marked unsent here, not even a failed connect: never_sent() stays false unless the
// caller adds the mark.
McpError McpError::from_http(const http::HttpError& e) {
  switch (e.kind) {
    case http::HttpError::Kind::Timeout: return Timeout();
    case http::HttpError::Kind::Connect: return Transport(fmt::format("Connection failed: {}", e.text));
    default: return Http(e.text);
  }
}

// Shows only kind and detail. The session-gone, unsent and overall marks leave no trace in the
// text, so code that depends on them must ask the error itself.
std::string McpError::to_string() const {
  switch (kind_) {
    case Kind::Transport: return "Transport error: " + detail_;
    case Kind::JsonRpc: return "JSON-RPC error: " + detail_;
    case Kind::Serialization: return "Serialization error: " + detail_;
    case Kind::Protocol: return "Protocol error: " + detail_;
    case Kind::NotInitialized: return "Server not initialized";
    case Kind::ToolNotFound: return "Tool not found: " + detail_;
    case Kind::Server: return "Server error: " + detail_;
    case Kind::Timeout: return detail_.empty() ? "Operation timed out" : "Operation timed out: " + detail_;
    case Kind::ConnectionClosed: return detail_.empty() ? "Connection closed" : "Connection closed: " + detail_;
    case Kind::Http: return "HTTP error: " + detail_;
    case Kind::ProcessSpawn: return "Failed to spawn process: " + detail_;
    case Kind::Io: return "IO error: " + detail_;
  }
  // Reached only by a value outside the enumerators, as each of them returns above; a new kind
  // needs its own case to get a prefix.
  return detail_;
}

// Dividing by 1000.0 keeps fractions of a second, and the g format drops trailing zeros: 30000 ms
// gives "30 s" and 1500 ms gives "1.5 s". It keeps six significant digits, so 1234567 ms shows as
// "1234.57 s".
std::string wait_text(std::chrono::milliseconds wait) {
  return fmt::format("{:g} s", static_cast<double>(wait.count()) / 1000.0);
}

McpError no_answer(std::string_view method, std::chrono::milliseconds wait) {
  return McpError::Timeout(fmt::format("no answer to {} within {}", method, wait_text(wait)));
}

McpError no_answer(std::string_view method, std::chrono::milliseconds wait, std::chrono::milliseconds total,
                   bool at_limit) {
  // The answer wait ran out, so the total bound is left out of the text and the error is not
  // marked overall.
  if (!at_limit) return no_answer(method, wait);
  return McpError::Timeout(
             fmt::format("no answer to {} within {} in all, progress reports included", method, wait_text(total)))
      .overall();
}

McpError call_timed_out(std::string_view server, std::string_view tool, std::chrono::milliseconds wait, bool sent,
                        std::optional<std::chrono::milliseconds> total) {
  // Tested before `sent`, which is ignored once a total is given: the text then says the call may
  // have run. Both bounds are named, as the shorter one alone would not explain how the call
  // lasted so long.
  if (total) {
    return McpError::Timeout(fmt::format(
        "tool '{}' of MCP server '{}' gave no answer within {} in all (its progress reports restart only the {} "
        "answer wait); it may have run, so it is not sent again",
        tool, server, wait_text(*total), wait_text(wait)));
  }
  // The one text here that rules out the tool having run. The wording does not set the unsent
  // mark; the error returned is a plain Timeout.
  if (!sent) {
    return McpError::Timeout(fmt::format(
        "MCP server '{}' did not read the call of tool '{}' within {}; nothing of it was sent", server, tool,
        wait_text(wait)));
  }
  return McpError::Timeout(fmt::format(
      "tool '{}' of MCP server '{}' gave no answer within {}; it may have run, so it is not sent again", tool, server,
      wait_text(wait)));
}

McpError server_gone(std::string_view server, std::string_view how, std::string_view stderr_tail) {
  // Without captured output the sentence ends after `how`, rather than announcing an empty
  // quotation.
  if (stderr_tail.empty()) return McpError::ConnectionClosed(fmt::format("MCP server '{}' {}", server, how));
  return McpError::ConnectionClosed(
      fmt::format("MCP server '{}' {}; its standard error ended with:\n{}", server, how, stderr_tail));
}

McpError server_not_reading(std::string_view server, std::string_view what) {
  return McpError::ConnectionClosed(fmt::format(
      "MCP server '{}' does not take what the client sends ({} waiting); the connection was given up", server, what));
}

McpError too_large(std::optional<uint64_t> id) {
  // With no id the text says just "answer", for when the request it belongs to is not known.
  // Shifting by 20 divides the byte limit by 1048576 and rounds down to whole MiB.
  const std::string what = id ? fmt::format("answer to request {}", *id) : std::string("answer");
  return McpError::Transport(fmt::format("{} exceeds the message limit of {} MiB", what, kMaxMessageBytes >> 20));
}

McpError unreadable_answer(uint64_t id, std::string_view why) {
  return McpError::Transport(fmt::format("unreadable answer to request {}: {}", id, why));
}

// Returns bare text, not an McpError, so the caller chooses the kind to wrap it in.
std::string unusable_cwd(std::string_view command_and_args, std::string_view cwd, int errno_value) {
  return fmt::format("{}: working directory {}: {}", command_and_args, cwd, os_error_text(errno_value));
}

}  // namespace kavro::mcp
