// McpClient's work: opening the transport a configuration names, the
// initialize handshake, paging through "tools/list", and tool calls with their
// one reconnect. Owns nothing beyond what client.h describes.
#include "mcp/client.h"

#include <algorithm>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.h"

namespace kavro::mcp {

namespace {

// A server that keeps handing out cursors is cut off here rather than looped on.
constexpr int kMaxToolPages = 1000;

rt::Task<McpResult<std::vector<McpTool>>> fetch_tools(Transport& transport) {
  // A server may hand out a cursor it already gave (the same page again, or
  // a cycle of pages): the walk stops there, and a tool listed twice is kept
  // once, as first listed.
  std::vector<McpTool> tools;
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> cursors;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    std::optional<json::Value> params;
    if (cursor) params = json::Value{{"cursor", *cursor}};
    auto result = co_await request_result(transport, "tools/list", std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto list = read_list_tools_result(*result);
    if (!list) co_return std::unexpected(McpError::Serialization(std::move(list.error())));
    for (auto& t : list->tools) {
      if (names.insert(t.name).second) tools.push_back(std::move(t));
    }
    if (!list->next_cursor || !cursors.insert(*list->next_cursor).second) co_return tools;
    cursor = std::move(list->next_cursor);
  }
  log::warn(kClientTarget, "MCP server kept paginating tools/list; stopped after {} pages", kMaxToolPages);
  co_return tools;
}

// The handshake over a fresh transport, and the tool list when the server
// has tools; the connection it makes still lacks its transport.
rt::Task<McpResult<ServerConnection>> handshake(Transport& transport, const std::string& name) {
  auto init = co_await request_result(transport, "initialize", InitializeParams().to_json());
  if (!init) co_return std::unexpected(std::move(init.error()));
  auto info = read_initialize_result(*init);
  if (!info) co_return std::unexpected(McpError::Serialization(std::move(info.error())));
  log::info(kClientTarget, "Connected to MCP server {} (version: {}, protocol: {})", info->server_info.name,
            info->server_info.version, info->protocol_version);

  auto notified = co_await transport.notify(JsonRpcRequest::notification("notifications/initialized"));
  if (!notified) co_return std::unexpected(std::move(notified.error()));

  std::vector<McpTool> tools;
  if (info->capabilities.tools) {
    auto fetched = co_await fetch_tools(transport);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    tools = std::move(*fetched);
  }
  log::info(kClientTarget, "MCP server {} has {} tools available", name, tools.size());
  co_return ServerConnection{nullptr, std::move(tools), std::move(info->capabilities), true};
}

// Owns the transport until its close is over, so that the close outlives a
// caller that stops waiting for it.
rt::Task<void> close_owned(std::unique_ptr<Transport> transport) { co_await transport->close(); }

using Opened = McpResult<std::unique_ptr<Transport>>;

rt::Task<Opened> open(StdioConfig config) {
  auto t = co_await StdioTransport::create(std::move(config));
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return std::unique_ptr<Transport>(std::move(*t));
}

rt::Task<Opened> open(SseConfig config) {
  auto t = co_await SseTransport::create(std::move(config));
  if (!t) co_return std::unexpected(std::move(t.error()));
  auto opened = co_await (*t)->connect();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::unique_ptr<Transport>(std::move(*t));
}

rt::Task<Opened> open(StreamableHttpConfig config) {
  auto t = co_await StreamableHttpTransport::create(std::move(config));
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return std::unique_ptr<Transport>(std::move(*t));
}

}  // namespace

rt::Task<McpResult<json::Value>> request_result(Transport& transport, std::string method,
                                                std::optional<json::Value> params) {
  auto answer = co_await transport.request(JsonRpcRequest::create(std::move(method), std::move(params), 0));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto result = std::move(*answer).into_result();
  if (!result) co_return std::unexpected(McpError::Server(result.error().to_string()));
  co_return std::move(*result);
}

Interrupter::Interrupter() : signal_(rt::broadcast<uint64_t>(1).first) {}

void Interrupter::interrupt() { signal_.send(generation_.fetch_add(1) + 1); }

rt::Task<void> Interrupter::after(uint64_t since) const {
  // Subscribed before the generation is read: an interrupt in between is
  // still received.
  auto signal = signal_.subscribe();
  while (generation() == since) {
    // Lagged or a value: the generation is read again. The sender lives as
    // long as this object, so Closed never comes. Cancelled (the call it
    // races finished first, the usual end): returns without an exception.
    if (!co_await signal.recv_or_cancelled()) co_return;
  }
}

template <class T>
rt::Task<McpResult<T>> McpClient::unless_interrupted(uint64_t since, rt::Task<McpResult<T>> work) {
  using namespace asio::experimental::awaitable_operators;
  auto interrupter = interrupter_;
  if (interrupter->generation() != since) co_return std::unexpected(McpError::ConnectionClosed());
  auto outcome = co_await (std::move(work) || interrupter->after(since));
  if (outcome.index() != 0) {
    // after() also returns when it is cancelled: with no interrupt, this
    // coroutine itself was cancelled, and the call ends as it would have.
    if (interrupter->generation() == since) throw std::system_error(asio::error::operation_aborted);
    co_return std::unexpected(McpError::ConnectionClosed());
  }
  co_return std::move(std::get<0>(outcome));
}

McpClient::McpClient(std::string id) : id_(std::move(id)) {}

void McpClient::add_server(std::string name, ServerConfig config) {
  configs_.insert_or_assign(std::move(name), std::move(config));
}

rt::Task<McpResult<std::unique_ptr<Transport>>> McpClient::open_transport(ServerConfig config) {
  // One overload of open() per alternative: a transport added to ServerConfig
  // without its own does not compile.
  return std::visit([](auto&& c) { return open(std::move(c)); }, std::move(config));
}

rt::Task<McpResult<void>> McpClient::connect_server(std::string name, ServerConfig config) {
  log::info(kClientTarget, "Connecting to MCP server: {}", name);
  auto opened = co_await open_transport(std::move(config));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<Transport> transport = std::move(*opened);
  auto conn = co_await handshake(*transport, name);
  if (!conn) {
    // The server may already hold a session for this connection: it is
    // ended now rather than left to count against the server's cap.
    co_await transport->close();
    co_return std::unexpected(std::move(conn.error()));
  }
  conn->transport = std::move(transport);

  std::optional<ServerConnection> replaced;
  {
    auto connections = connections_;
    auto guard = co_await connections->lock.write();
    auto it = connections->map.find(name);
    if (it == connections->map.end()) {
      connections->map.emplace(std::move(name), std::move(*conn));
    } else {
      replaced = std::exchange(it->second, std::move(*conn));
    }
  }
  // No call can be on the replaced connection any more (it left the map
  // under the write lock); it is closed like any other: a stdio child ended,
  // a session ended.
  if (replaced) co_await replaced->transport->close();
  co_return McpResult<void>();
}

rt::Task<McpResult<void>> McpClient::connect_all(std::optional<uint64_t> since) {
  co_return co_await unless_interrupted(since.value_or(interrupter_->generation()), connect_each());
}

rt::Task<McpResult<void>> McpClient::connect_each() {
  // A copy: the walk must not depend on the map while it awaits.
  auto configs = configs_;
  for (auto& [name, config] : configs) {
    auto r = co_await connect_server(name, config);
    if (!r) co_return r;
  }
  co_return McpResult<void>();
}

rt::Task<McpResult<CallToolResult>> McpClient::call_tool_inner(std::string server, std::string tool,
                                                               json::Value arguments) {
  auto connections = connections_;
  auto guard = co_await connections->lock.read();
  auto it = connections->map.find(server);
  if (it == connections->map.end()) co_return std::unexpected(McpError::Server("Server not connected: " + server));
  const auto& tools = it->second.tools;
  if (std::none_of(tools.begin(), tools.end(), [&](const McpTool& t) { return t.name == tool; })) {
    co_return std::unexpected(McpError::ToolNotFound(tool));
  }
  CallToolParams params{tool, std::nullopt};
  if (!arguments.is_null()) params.arguments = std::move(arguments);
  auto result = co_await request_result(*it->second.transport, "tools/call", params.to_json());
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto call = read_call_tool_result(*result);
  if (!call) co_return std::unexpected(McpError::Serialization(std::move(call.error())));
  co_return std::move(*call);
}

rt::Task<McpResult<CallToolResult>> McpClient::call_tool(std::string server, std::string tool, json::Value arguments,
                                                         std::optional<uint64_t> since) {
  const uint64_t generation = since.value_or(interrupter_->generation());
  co_return co_await unless_interrupted(
      generation, call_with_retry(std::move(server), std::move(tool), std::move(arguments), generation));
}

rt::Task<McpResult<CallToolResult>> McpClient::call_with_retry(std::string server, std::string tool,
                                                               json::Value arguments, uint64_t since) {
  auto first = co_await call_tool_inner(server, tool, arguments);
  if (first) co_return first;
  // A connection lost to a disconnect is not made again.
  if (interrupter_->generation() != since) co_return std::unexpected(McpError::ConnectionClosed());
  if (first.error().is_session_gone()) {
    // The server forgot the session (typically it restarted): one new session, one retry.
    log::warn(kClientTarget, "MCP server {} lost the session ({}), starting a new one", server,
              first.error().to_string());
  } else if (first.error().is_connection_loss()) {
    log::warn(kClientTarget, "MCP server {} disconnected, attempting reconnect", server);
  } else {
    co_return first;
  }
  auto reconnected = co_await reconnect_server(server);
  if (!reconnected) co_return std::unexpected(std::move(reconnected.error()));
  co_return co_await call_tool_inner(std::move(server), std::move(tool), std::move(arguments));
}

rt::Task<McpResult<void>> McpClient::reconnect_server(std::string server) {
  auto cfg = configs_.find(server);
  if (cfg == configs_.end()) co_return std::unexpected(McpError::Server("No config for server: " + server));
  ServerConfig config = cfg->second;
  {
    auto connections = connections_;
    auto guard = co_await connections->lock.write();
    auto it = connections->map.find(server);
    if (it != connections->map.end()) {
      ServerConnection old = std::move(it->second);
      connections->map.erase(it);
      co_await old.transport->close();
    }
  }
  co_return co_await connect_server(std::move(server), std::move(config));
}

rt::Task<std::vector<McpToolWithServer>> McpClient::list_tools() {
  auto connections = connections_;
  auto guard = co_await connections->lock.read();
  std::vector<McpToolWithServer> out;
  for (const auto& [name, conn] : connections->map) {
    for (const auto& t : conn.tools) out.push_back({name, t});
  }
  co_return out;
}

rt::Task<McpResult<std::vector<McpTool>>> McpClient::list_server_tools(std::string server) {
  auto connections = connections_;
  auto guard = co_await connections->lock.read();
  auto it = connections->map.find(server);
  if (it == connections->map.end()) co_return std::unexpected(McpError::Server("Server not connected: " + server));
  co_return it->second.tools;
}

rt::Task<McpResult<CallToolResult>> McpClient::call_tool_auto(std::string tool, json::Value arguments,
                                                              std::optional<uint64_t> since) {
  const uint64_t generation = since.value_or(interrupter_->generation());
  std::vector<std::string> servers;
  {
    auto connections = connections_;
    auto guard = co_await connections->lock.read();
    for (const auto& [name, conn] : connections->map) {
      if (std::any_of(conn.tools.begin(), conn.tools.end(), [&](const McpTool& t) { return t.name == tool; })) {
        servers.push_back(name);
      }
    }
  }
  if (servers.empty()) co_return std::unexpected(McpError::ToolNotFound(tool));
  if (servers.size() > 1) {
    co_return std::unexpected(McpError::Server(
        fmt::format("ambiguous tool '{}': found on servers [{}]. Use call_tool() with an explicit server name.", tool,
                    fmt::join(servers, ", "))));
  }
  co_return co_await call_tool(std::move(servers.front()), std::move(tool), std::move(arguments), generation);
}

rt::Task<void> McpClient::disconnect() {
  auto connections = connections_;
  auto guard = co_await connections->lock.write();
  auto all = std::move(connections->map);
  connections->map.clear();
  // Every connection closes at once: each close is bounded (a session's end,
  // a child's stop), and a few slow servers cost that bound once, not once
  // each. A close goes on to its end if this wait is cancelled.
  std::vector<rt::JoinHandle<void>> closing;
  for (auto& [name, conn] : all) {
    log::info(kClientTarget, "Disconnecting from MCP server: {}", name);
    closing.push_back(rt::spawn(close_owned(std::move(conn.transport))));
  }
  for (const auto& close : closing) co_await close.join();
}

}  // namespace kavro::mcp
