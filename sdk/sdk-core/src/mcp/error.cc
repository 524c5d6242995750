// McpError's constructors and display text.
#include "mcp/error.h"

#include <cstring>

#include <fmt/format.h>

namespace kavro::mcp {

std::string os_error_text(int errno_value) {
  return fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
}

McpError McpError::Io(int errno_value) { return {Kind::Io, os_error_text(errno_value)}; }

McpError McpError::from_http(const http::HttpError& e) {
  switch (e.kind) {
    case http::HttpError::Kind::Timeout: return Timeout();
    case http::HttpError::Kind::Connect: return Transport(fmt::format("Connection failed: {}", e.text));
    default: return Http(e.text);
  }
}

std::string McpError::to_string() const {
  switch (kind_) {
    case Kind::Transport: return "Transport error: " + detail_;
    case Kind::JsonRpc: return "JSON-RPC error: " + detail_;
    case Kind::Serialization: return "Serialization error: " + detail_;
    case Kind::Protocol: return "Protocol error: " + detail_;
    case Kind::NotInitialized: return "Server not initialized";
    case Kind::ToolNotFound: return "Tool not found: " + detail_;
    case Kind::Server: return "Server error: " + detail_;
    case Kind::Timeout: return "Operation timed out";
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::Http: return "HTTP error: " + detail_;
    case Kind::ProcessSpawn: return "Failed to spawn process: " + detail_;
    case Kind::Io: return "IO error: " + detail_;
  }
  return detail_;
}

}  // namespace kavro::mcp
