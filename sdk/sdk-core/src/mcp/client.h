// McpClient: the configurations of named MCP servers and one live connection
// per server. A connection is made by the initialize handshake, after which
// the server's tool list (every page of it) is cached for the connection's
// life. A tool call that finds its connection lost (Timeout or
// ConnectionClosed), or its session forgotten by the server (SessionGone),
// reconnects once from the stored configuration and retries once.
//
// Ownership and locks: the client owns `configs_` and, through the
// connections map, every connection with its transport. The caller serialises
// all operations of one client (the Python class holds it behind one async
// mutex); inside, the map sits behind an async read-write lock. Lock order:
// the caller's mutex, then the map's lock. The read lock is held across a
// whole "tools/call" exchange; the write lock only to insert, remove and close.
// Dropping a connection drops its transport, which for stdio ends the child.
//
// Disconnecting ends what is in flight. The operations that wait on a server
// (connect_all, call_tool, call_tool_auto) stop with ConnectionClosed as soon
// as the client's Interrupter is interrupted, which any thread may do at any
// time without the caller's serialisation; what they were doing is
// abandoned, nothing is reconnected or sent again. So a disconnect does not
// queue behind a call that hangs: interrupt first, then disconnect().
//
// Log events carry the target "kavro_sdk_core::mcp::client".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/error.h"
#include "mcp/transport.h"
#include "mcp/types.h"
#include "runtime/runtime.h"

namespace kavro::mcp {

inline constexpr std::string_view kClientTarget = "kavro_sdk_core::mcp::client";

struct McpToolWithServer {
  std::string server;
  McpTool tool;
};

// Generations of "stop what you are doing". Thread-safe; shared by a client
// and whoever may ask it to stop.
class Interrupter {
 public:
  Interrupter();
  uint64_t generation() const { return generation_.load(); }
  // Moves to the next generation; every wait in after() of an older one ends.
  void interrupt();
  // Returns once the generation is no longer `since`.
  rt::Task<void> after(uint64_t since) const;

 private:
  std::atomic<uint64_t> generation_{0};
  rt::BroadcastSender<uint64_t> signal_;
};

struct ServerConnection {
  std::unique_ptr<Transport> transport;
  std::vector<McpTool> tools;  // in the server's order; fixed for the connection's life
  ServerCapabilities capabilities;
  bool initialized = true;
};

class McpClient {
 public:
  explicit McpClient(std::string id);

  const std::string& id() const { return id_; }
  // Stores (or replaces) a configuration; connects nothing.
  void add_server(std::string name, ServerConfig config);

  // Every task below references the client: keep it alive until the task ends.

  // Handshake and tool list; on success the connection replaces any older one
  // of that name, which is closed. On failure the map is untouched and the
  // transport opened for it is closed (a session the server opened ended).
  rt::Task<McpResult<void>> connect_server(std::string name, ServerConfig config);
  // `since`, below: the interrupter's generation the operation belongs to (by
  // default the one at its start); an operation asked for before an
  // interrupt but started after it stops at once, having sent nothing.

  // Every configured server in the map's order; the first failure ends the walk.
  rt::Task<McpResult<void>> connect_all(std::optional<uint64_t> since = std::nullopt);
  rt::Task<McpResult<CallToolResult>> call_tool_inner(std::string server, std::string tool, json::Value arguments);
  // JSON null arguments send no "arguments" member.
  rt::Task<McpResult<CallToolResult>> call_tool(std::string server, std::string tool, json::Value arguments,
                                                std::optional<uint64_t> since = std::nullopt);
  rt::Task<McpResult<void>> reconnect_server(std::string server);
  rt::Task<std::vector<McpToolWithServer>> list_tools();
  rt::Task<McpResult<std::vector<McpTool>>> list_server_tools(std::string server);
  rt::Task<McpResult<CallToolResult>> call_tool_auto(std::string tool, json::Value arguments,
                                                     std::optional<uint64_t> since = std::nullopt);
  // Closes and drops every connection, all closes at once (so the whole takes
  // about one close's bound); the configurations stay. Waits for operations
  // in flight unless the interrupter was interrupted first.
  rt::Task<void> disconnect();
  // Usable from any thread, without the caller's serialisation.
  const std::shared_ptr<Interrupter>& interrupter() const { return interrupter_; }

  // Builds the transport of a configuration (SSE: its stream is opened).
  static rt::Task<McpResult<std::unique_ptr<Transport>>> open_transport(ServerConfig config);

 private:
  struct Connections {
    rt::AsyncRwLock lock;
    std::map<std::string, ServerConnection> map;
  };

  // `work`, unless the interrupter leaves generation `since` first
  // (ConnectionClosed; `work` is then cancelled).
  template <class T>
  rt::Task<McpResult<T>> unless_interrupted(uint64_t since, rt::Task<McpResult<T>> work);
  rt::Task<McpResult<void>> connect_each();
  rt::Task<McpResult<CallToolResult>> call_with_retry(std::string server, std::string tool, json::Value arguments,
                                                      uint64_t since);

  std::string id_;
  std::map<std::string, ServerConfig> configs_;
  std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
  std::shared_ptr<Interrupter> interrupter_ = std::make_shared<Interrupter>();
};

// The result of one request, with a JSON-RPC error answer as
// McpError::Server "JSON-RPC Error {code}: {message}".
rt::Task<McpResult<json::Value>> request_result(Transport& transport, std::string method,
                                                std::optional<json::Value> params);

}  // namespace kavro::mcp
