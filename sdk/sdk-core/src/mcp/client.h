// McpClient: the configurations of named MCP servers and one live connection
// per server. A connection is made by the initialize handshake, after which
// the server's tool list (every page of it) is cached for the connection's
// life.
//
// Concurrency. Every operation may run at any time beside any other, from any
// thread: a call to one server never waits for another server, and calls to
// one server share its connection, their answers told apart by id. Inside,
// one mutex guards the configurations and the connection map for a lookup,
// an insert or a removal, never across a wait; each server name has an async
// gate that lets one connect of it run at a time (so that calls finding their
// connection lost reconnect it once, not once each). Lock order: a server's
// gate, then the mutex. A connection replaced while calls are under way on it
// stays theirs until the last of them ends, and then goes (dropping a
// connection drops its transport, which for stdio ends the child).
//
// A call on a configured server that is not connected (never connected, or
// its connection lost and a reconnect failed) connects it first, under the
// server's gate: a server that comes back is used again.
//
// Calls are never run twice unasked. Each request waits at most the client's
// answer wait (restarted by the server's progress reports on a call) and
// then fails with Timeout naming the tool and the wait: the server may have
// read the call, so it is not sent again. A call is sent again, once, after a
// reconnect, only when the first sending provably never reached the server
// (the connection was already lost), when the server forgot the session
// (SessionGone: it refused the call), or when the tool declares itself
// idempotent.
//
// Disconnecting ends what is in flight. The operations that wait on a server
// (connect_all, call_tool, call_tool_auto) stop with ConnectionClosed as soon
// as the client's Interrupter is interrupted, which any thread may do at any
// time; what they were doing is abandoned, nothing is reconnected or sent
// again, and a connect asked for before the interrupt stores no connection.
// So a disconnect never waits behind a call that hangs: interrupt first, then
// disconnect().
//
// Log events carry the target "kavro_sdk_core::mcp::client".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
  // The same, unless the generation has already moved on from `since`: the
  // caller and a task it started may both call it, and it happens once.
  void interrupt_from(uint64_t since);
  // Returns once the generation is no longer `since`.
  rt::Task<void> after(uint64_t since) const;

 private:
  std::atomic<uint64_t> generation_{0};
  rt::BroadcastSender<uint64_t> signal_;
};

using ToolList = std::shared_ptr<const std::vector<McpTool>>;

struct ServerConnection {
  std::string name;  // the server's configured name
  std::unique_ptr<Transport> transport;
  ServerCapabilities capabilities;
  bool initialized = true;
  // Set by the transport when the server says its tool list changed: the
  // list is read again before it is next used.
  std::shared_ptr<std::atomic<bool>> tools_changed = std::make_shared<std::atomic<bool>>(false);

  // In the server's order; replaced whole when read again.
  ToolList tools() const {
    std::lock_guard lk(m_);
    return tools_;
  }
  void set_tools(ToolList tools) {
    std::lock_guard lk(m_);
    tools_ = std::move(tools);
  }

 private:
  mutable std::mutex m_;
  ToolList tools_ = std::make_shared<const std::vector<McpTool>>();
};

class McpClient {
 public:
  // `answer_wait`: how long each request waits for its answer (restarted by
  // the server's progress reports on a tool call); `total_wait`: the most a
  // request may last in all, progress reports or not.
  explicit McpClient(std::string id, std::chrono::milliseconds answer_wait = kAnswerTimeout,
                     std::chrono::milliseconds total_wait = kTotalTimeout);
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  const std::string& id() const { return id_; }
  std::chrono::milliseconds answer_wait() const { return answer_wait_; }
  std::chrono::milliseconds total_wait() const { return total_wait_; }
  // Stores (or replaces) a configuration; connects nothing.
  void add_server(std::string name, ServerConfig config);

  // Every task below references the client: keep it alive until the task ends.

  // Handshake and tool list; on success the connection replaces any older
  // one of that name (which goes once no call uses it any more). On failure
  // the map is untouched and the transport opened for it is closed (a
  // session the server opened ended).
  rt::Task<McpResult<void>> connect_server(std::string name, ServerConfig config);
  // `since`, below: the interrupter's generation the operation belongs to (by
  // default the one at its start); an operation asked for before an
  // interrupt but started after it stops at once, having sent nothing.

  // Every configured server, all at once (one slow to start holds no
  // other); the first failure in the map's order is returned, every server
  // that could be connected stays connected.
  rt::Task<McpResult<void>> connect_all(std::optional<uint64_t> since = std::nullopt);
  // JSON null arguments send no "arguments" member.
  rt::Task<McpResult<CallToolResult>> call_tool(std::string server, std::string tool, json::Value arguments,
                                                std::optional<uint64_t> since = std::nullopt);
  rt::Task<std::vector<McpToolWithServer>> list_tools();
  rt::Task<McpResult<std::vector<McpTool>>> list_server_tools(std::string server);
  rt::Task<McpResult<CallToolResult>> call_tool_auto(std::string tool, json::Value arguments,
                                                     std::optional<uint64_t> since = std::nullopt);
  // Closes and drops every connection, all closes at once (so the whole takes
  // about one close's bound); the configurations stay. Calls under way on
  // them end with ConnectionClosed. With `since`, the interrupter is first
  // moved on from that generation (interrupt_from), so that nothing asked
  // for before the disconnect sees a connection closed under it as a failure
  // of its own.
  rt::Task<void> disconnect(std::optional<uint64_t> since = std::nullopt);
  // Usable from any thread.
  const std::shared_ptr<Interrupter>& interrupter() const { return interrupter_; }

  // Builds the transport of a configuration (SSE: its stream is opened).
  static rt::Task<McpResult<std::unique_ptr<Transport>>> open_transport(ServerConfig config,
                                                                        TransportOptions options);

 private:
  using Connection = std::shared_ptr<ServerConnection>;

  // `work`, unless the interrupter leaves generation `since` first
  // (ConnectionClosed; `work` is then cancelled).
  template <class T>
  rt::Task<McpResult<T>> unless_interrupted(uint64_t since, rt::Task<McpResult<T>> work);
  rt::Task<McpResult<void>> connect_each(uint64_t since);
  rt::Task<std::vector<McpResult<void>>> connect_from(std::vector<std::pair<std::string, ServerConfig>>& configs,
                                                      std::size_t i, uint64_t since);
  // connect_locked under the server's gate.
  rt::Task<McpResult<void>> connect_gated(std::string name, ServerConfig config, uint64_t since);
  // connect_server with the server's gate held by the caller; the new
  // connection is stored only while the interrupter is still at `since`.
  rt::Task<McpResult<Connection>> connect_locked(std::string name, ServerConfig config, uint64_t since);
  rt::Task<McpResult<CallToolResult>> call_with_retry(std::string server, std::string tool, json::Value arguments,
                                                      uint64_t since);
  // The connection a retry goes over: `used` when it still serves (and
  // `renew` is false), one another call made meanwhile, or a new one. With
  // `used` null: the server's connection when it is connected, else a new
  // one. A failed connect leaves no connection behind, and the next call
  // tries again.
  rt::Task<McpResult<Connection>> connection_for_retry(const std::string& server, const Connection& used, bool renew,
                                                       uint64_t since);
  // The connection's tools, read again first when the server said they changed.
  rt::Task<ToolList> current_tools(const Connection& connection);
  Connection connection(const std::string& server) const;
  std::shared_ptr<rt::AsyncMutex> gate(const std::string& server);

  std::string id_;
  std::chrono::milliseconds answer_wait_;
  std::chrono::milliseconds total_wait_;
  mutable std::mutex m_;  // guards configs_, connections_ and gates_
  std::map<std::string, ServerConfig> configs_;
  std::map<std::string, Connection> connections_;
  std::map<std::string, std::shared_ptr<rt::AsyncMutex>> gates_;
  std::shared_ptr<Interrupter> interrupter_ = std::make_shared<Interrupter>();
};

// The result of one request, with a JSON-RPC error answer as
// McpError::Server "JSON-RPC Error {code}: {message}".
rt::Task<McpResult<json::Value>> request_result(Transport& transport, std::string method,
                                                std::optional<json::Value> params, RequestOptions options);

}  // namespace kavro::mcp
