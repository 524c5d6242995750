// McpClient's work: opening the transport a configuration names, the
// initialize handshake, paging through "tools/list", and tool calls with the
// rules that decide whether one may be sent again. Owns nothing beyond what
// client.h describes.
#include "mcp/client.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.h"

namespace kavro::mcp {

namespace {

// A server that keeps handing out cursors is cut off here rather than looped on.
constexpr int kMaxToolPages = 1000;

constexpr RequestOptions kNoProgress{};
// A tool call may run long: the server's progress reports keep it waiting.
constexpr RequestOptions kWithProgress{.progress = true};

// Roughly what a tool holds in memory, for the bound on one server's list.
std::size_t tool_bytes(const McpTool& t) {
  std::size_t n = sizeof(McpTool) + t.name.size();
  if (t.description) n += t.description->size();
  if (t.input_schema) n += json::write(*t.input_schema).size();
  return n;
}

rt::Task<McpResult<std::vector<McpTool>>> fetch_tools(Transport& transport, const std::string& server) {
  // A server may hand out a cursor it already gave (the same page again, or
  // a cycle of pages): the walk stops there, and a tool listed twice is kept
  // once, as first listed. A server whose list never ends (or is huge) is
  // cut at kMaxTools tools or kMaxToolBytes, with a warning: one server must
  // not fill the client.
  std::vector<McpTool> tools;
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> cursors;
  std::optional<std::string> cursor;
  std::size_t bytes = 0;
  for (int page = 0; page < kMaxToolPages; ++page) {
    std::optional<json::Value> params;
    if (cursor) params = json::Value{{"cursor", *cursor}};
    auto result = co_await request_result(transport, "tools/list", std::move(params), kNoProgress);
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto list = read_list_tools_result(*result);
    if (!list) co_return std::unexpected(McpError::Serialization(std::move(list.error())));
    for (auto& t : list->tools) {
      if (names.contains(t.name)) continue;
      const std::size_t size = tool_bytes(t);
      if (tools.size() >= kMaxTools || bytes + size > kMaxToolBytes) {
        log::warn(kClientTarget,
                  "MCP server {} lists more tools than the client keeps ({} tools, {} MiB); the list is cut after {} "
                  "tools",
                  server, kMaxTools, kMaxToolBytes >> 20, tools.size());
        co_return tools;
      }
      bytes += size;
      names.insert(t.name);
      tools.push_back(std::move(t));
    }
    if (!list->next_cursor || !cursors.insert(*list->next_cursor).second) co_return tools;
    cursor = std::move(list->next_cursor);
  }
  log::warn(kClientTarget, "MCP server {} kept paginating tools/list; stopped after {} pages", server, kMaxToolPages);
  co_return tools;
}

// The handshake over a fresh transport, and the tool list when the server
// has tools; the connection it makes still lacks its transport. initialize
// gets the connection's bound, not one call's answer wait: a server may
// take its time to start.
rt::Task<McpResult<std::shared_ptr<ServerConnection>>> handshake(Transport& transport, const std::string& name,
                                                                 std::chrono::milliseconds answer_wait) {
  const RequestOptions init_options{.wait = std::max<std::chrono::milliseconds>(answer_wait, kConnectTimeout)};
  auto init = co_await request_result(transport, "initialize", InitializeParams().to_json(), init_options);
  if (!init) co_return std::unexpected(std::move(init.error()));
  auto info = read_initialize_result(*init);
  if (!info) co_return std::unexpected(McpError::Serialization(std::move(info.error())));
  log::info(kClientTarget, "Connected to MCP server {} (version: {}, protocol: {})", info->server_info.name,
            info->server_info.version, info->protocol_version);
  // A server of an earlier protocol version may check that every later
  // request names the version it chose.
  transport.use_protocol_version(info->protocol_version);

  auto notified = co_await transport.notify(JsonRpcRequest::notification("notifications/initialized"));
  if (!notified) co_return std::unexpected(std::move(notified.error()));
  co_await transport.initialized();

  std::vector<McpTool> tools;
  if (info->capabilities.tools) {
    auto fetched = co_await fetch_tools(transport, name);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    tools = std::move(*fetched);
  }
  log::info(kClientTarget, "MCP server {} has {} tools available", name, tools.size());
  auto connection = std::make_shared<ServerConnection>();
  connection->capabilities = std::move(info->capabilities);
  connection->set_tools(std::make_shared<const std::vector<McpTool>>(std::move(tools)));
  co_return connection;
}

// Closes a connection's transport, holding the connection until the close is
// over, so that the close outlives a caller that stops waiting for it.
rt::Task<void> close_shared(std::shared_ptr<ServerConnection> connection) { co_await connection->transport->close(); }

using Opened = McpResult<std::unique_ptr<Transport>>;

rt::Task<Opened> open(StdioConfig config, TransportOptions options) {
  auto t = co_await StdioTransport::create(std::move(config), std::move(options));
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return std::unique_ptr<Transport>(std::move(*t));
}

rt::Task<Opened> open(SseConfig config, TransportOptions options) {
  auto t = co_await SseTransport::create(std::move(config), std::move(options));
  if (!t) co_return std::unexpected(std::move(t.error()));
  // The connection's bound: for the stream's response head, and for the
  // endpoint event a server that names it late still owes.
  auto opened = co_await (*t)->connect(kConnectTimeout);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::unique_ptr<Transport>(std::move(*t));
}

rt::Task<Opened> open(StreamableHttpConfig config, TransportOptions options) {
  auto t = co_await StreamableHttpTransport::create(std::move(config), std::move(options));
  if (!t) co_return std::unexpected(std::move(t.error()));
  co_return std::unique_ptr<Transport>(std::move(*t));
}

const McpTool* find_tool(const std::vector<McpTool>& tools, std::string_view tool) {
  for (const auto& t : tools) {
    if (t.name == tool) return &t;
  }
  return nullptr;
}

// One "tools/call" over `connection`, asking for progress reports; the tool
// is looked up in its list unless the caller just did so.
rt::Task<McpResult<CallToolResult>> call_on(ServerConnection& connection, const std::string& tool,
                                            const json::Value& arguments, bool tool_known = false) {
  if (!tool_known && find_tool(*connection.tools(), tool) == nullptr) {
    co_return std::unexpected(McpError::ToolNotFound(tool));
  }
  CallToolParams params{tool, std::nullopt};
  if (!arguments.is_null()) params.arguments = arguments;
  auto result = co_await request_result(*connection.transport, "tools/call", params.to_json(), kWithProgress);
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto call = read_call_tool_result(*result);
  if (!call) co_return std::unexpected(McpError::Serialization(std::move(call.error())));
  co_return std::move(*call);
}

}  // namespace

rt::Task<McpResult<json::Value>> request_result(Transport& transport, std::string method,
                                                std::optional<json::Value> params, RequestOptions options) {
  auto answer = co_await transport.request(JsonRpcRequest::create(std::move(method), std::move(params), 0), options);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto result = std::move(*answer).into_result();
  if (!result) co_return std::unexpected(McpError::Server(result.error().to_string()));
  co_return std::move(*result);
}

Interrupter::Interrupter() : signal_(rt::broadcast<uint64_t>(1).first) {}

void Interrupter::interrupt() { signal_.send(generation_.fetch_add(1) + 1); }

void Interrupter::interrupt_from(uint64_t since) {
  if (generation_.compare_exchange_strong(since, since + 1)) signal_.send(since + 1);
}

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

McpClient::McpClient(std::string id, std::chrono::milliseconds answer_wait, std::chrono::milliseconds total_wait)
    : id_(std::move(id)), answer_wait_(answer_wait), total_wait_(total_wait) {}

void McpClient::add_server(std::string name, ServerConfig config) {
  std::lock_guard lk(m_);
  configs_.insert_or_assign(std::move(name), std::move(config));
}

McpClient::Connection McpClient::connection(const std::string& server) const {
  std::lock_guard lk(m_);
  auto it = connections_.find(server);
  return it == connections_.end() ? nullptr : it->second;
}

std::shared_ptr<rt::AsyncMutex> McpClient::gate(const std::string& server) {
  std::lock_guard lk(m_);
  auto& g = gates_[server];
  if (!g) g = std::make_shared<rt::AsyncMutex>();
  return g;
}

rt::Task<McpResult<std::unique_ptr<Transport>>> McpClient::open_transport(ServerConfig config,
                                                                          TransportOptions options) {
  // One overload of open() per alternative: a transport added to ServerConfig
  // without its own does not compile.
  return std::visit([&](auto&& c) { return open(std::move(c), std::move(options)); }, std::move(config));
}

rt::Task<McpResult<void>> McpClient::connect_server(std::string name, ServerConfig config) {
  const uint64_t since = interrupter_->generation();
  auto server_gate = gate(name);
  auto guard = co_await server_gate->lock();
  auto connected = co_await connect_locked(std::move(name), std::move(config), since);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return McpResult<void>();
}

rt::Task<McpResult<McpClient::Connection>> McpClient::connect_locked(std::string name, ServerConfig config,
                                                                     uint64_t since) {
  log::info(kClientTarget, "Connecting to MCP server: {}", name);
  TransportOptions options{name, answer_wait_, total_wait_};
  auto tools_changed = options.tools_changed;
  auto opened = co_await open_transport(std::move(config), std::move(options));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<Transport> transport = std::move(*opened);
  auto conn = co_await handshake(*transport, name, answer_wait_);
  if (!conn) {
    // The server may already hold a session for this connection: it is
    // ended now rather than left to count against the server's cap.
    co_await transport->close();
    co_return std::unexpected(std::move(conn.error()));
  }
  Connection fresh = std::move(*conn);
  fresh->transport = std::move(transport);
  fresh->tools_changed = std::move(tools_changed);
  fresh->name = name;
  // A change announced during the handshake is already in the list read.
  fresh->tools_changed->store(false);

  Connection replaced;
  bool stale = false;
  {
    std::lock_guard lk(m_);
    // A disconnect came after this connect was asked for: the connection
    // is not kept.
    stale = interrupter_->generation() != since;
    if (!stale) replaced = std::exchange(connections_[name], fresh);
  }
  if (stale) {
    co_await close_shared(std::move(fresh));
    co_return std::unexpected(McpError::ConnectionClosed());
  }
  // No call finds the replaced connection any more. Unused, it is closed
  // now (a stdio child ended, a session ended); the calls under way on it
  // keep it until they end, and it goes with the last of them.
  if (replaced && replaced.use_count() == 1) co_await close_shared(std::move(replaced));
  co_return fresh;
}

rt::Task<McpResult<void>> McpClient::connect_all(std::optional<uint64_t> since) {
  const uint64_t generation = since.value_or(interrupter_->generation());
  co_return co_await unless_interrupted(generation, connect_each(generation));
}

rt::Task<McpResult<void>> McpClient::connect_gated(std::string name, ServerConfig config, uint64_t since) {
  auto server_gate = gate(name);
  auto guard = co_await server_gate->lock();
  auto connected = co_await connect_locked(std::move(name), std::move(config), since);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return McpResult<void>();
}

rt::Task<std::vector<McpResult<void>>> McpClient::connect_from(std::vector<std::pair<std::string, ServerConfig>>& configs,
                                                                std::size_t i, uint64_t since) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<McpResult<void>> out;
  if (i == configs.size()) co_return out;
  // This server and the rest at once; both sides run to their end (neither
  // throws), and a cancellation reaches both and is waited out.
  auto [first, rest] =
      co_await (connect_gated(configs[i].first, configs[i].second, since) && connect_from(configs, i + 1, since));
  out.reserve(rest.size() + 1);
  out.push_back(std::move(first));
  std::move(rest.begin(), rest.end(), std::back_inserter(out));
  co_return out;
}

rt::Task<McpResult<void>> McpClient::connect_each(uint64_t since) {
  std::vector<std::pair<std::string, ServerConfig>> configs;
  {
    std::lock_guard lk(m_);
    // The walk must not depend on the map while it awaits.
    configs.assign(configs_.begin(), configs_.end());
  }
  // Every server starts at once: one slow to answer holds no other.
  auto results = co_await connect_from(configs, 0, since);
  for (auto& r : results) {
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  co_return McpResult<void>();
}

rt::Task<McpResult<CallToolResult>> McpClient::call_tool(std::string server, std::string tool, json::Value arguments,
                                                         std::optional<uint64_t> since) {
  const uint64_t generation = since.value_or(interrupter_->generation());
  co_return co_await unless_interrupted(
      generation, call_with_retry(std::move(server), std::move(tool), std::move(arguments), generation));
}

rt::Task<McpResult<CallToolResult>> McpClient::call_with_retry(std::string server, std::string tool,
                                                               json::Value arguments, uint64_t since) {
  Connection used = connection(server);
  if (!used || !used->transport->is_connected()) {
    // Not connected (never, or lost and a reconnect failed): connected now,
    // once per server at a time; an unknown server stays unknown.
    {
      std::lock_guard lk(m_);
      if (!configs_.contains(server)) co_return std::unexpected(McpError::Server("Server not connected: " + server));
    }
    auto made = co_await connection_for_retry(server, used, used != nullptr, since);
    if (!made) co_return std::unexpected(std::move(made.error()));
    used = std::move(*made);
  }
  // Every call passes here: the list is read again (an await) only when the
  // server said it changed.
  ToolList tools;
  if (used->tools_changed->load()) {
    tools = co_await current_tools(used);
  } else {
    tools = used->tools();
  }
  const McpTool* known = find_tool(*tools, tool);
  if (known == nullptr) co_return std::unexpected(McpError::ToolNotFound(tool));
  const bool idempotent = known->idempotent;
  // A time-out here says which call it was; it is never sent again unasked.
  const auto timed_out = [&](const McpError& e) {
    if (e.is_overall()) return call_timed_out(server, tool, answer_wait_, true, total_wait_);
    return call_timed_out(server, tool, answer_wait_, !e.never_sent());
  };

  auto first = co_await call_on(*used, tool, arguments, true);
  if (first) co_return first;
  // A connection lost to a disconnect is not made again.
  if (interrupter_->generation() != since) co_return std::unexpected(McpError::ConnectionClosed());
  const McpError& failed = first.error();
  bool renew = false;
  if (failed.is_session_gone()) {
    // The server forgot the session (typically it restarted) and refused the
    // call: one new session, one more sending.
    log::warn(kClientTarget, "MCP server {} lost the session ({}), starting a new one", server, failed.to_string());
    renew = true;
  } else if (failed.is_connection_closed() && (failed.never_sent() || idempotent)) {
    log::warn(kClientTarget, "MCP server {} disconnected, attempting reconnect", server);
    renew = true;
  } else if (failed.is_timeout() && idempotent) {
    // Sent again over the same connection while it lasts.
    log::warn(kClientTarget, "MCP server {} gave no answer to the idempotent tool {}, sending it again", server, tool);
  } else {
    if (failed.is_timeout()) co_return std::unexpected(timed_out(failed));
    co_return first;
  }
  auto next = co_await connection_for_retry(server, used, renew, since);
  if (!next) co_return std::unexpected(std::move(next.error()));
  auto second = co_await call_on(**next, tool, arguments);
  if (!second && second.error().is_timeout()) co_return std::unexpected(timed_out(second.error()));
  co_return second;
}

rt::Task<McpResult<McpClient::Connection>> McpClient::connection_for_retry(const std::string& server,
                                                                           const Connection& used, bool renew,
                                                                           uint64_t since) {
  auto server_gate = gate(server);
  auto guard = co_await server_gate->lock();
  ServerConfig config;
  Connection current;
  {
    std::lock_guard lk(m_);
    if (auto it = connections_.find(server); it != connections_.end()) current = it->second;
    // Another call made a new connection while this one waited for the gate.
    if (current && current != used && current->transport->is_connected()) co_return current;
    if (current && current == used && !renew && used->transport->is_connected()) co_return current;
    auto cfg = configs_.find(server);
    if (cfg == configs_.end()) co_return std::unexpected(McpError::Server("No config for server: " + server));
    config = cfg->second;
    if (current) connections_.erase(server);
  }
  // The old connection goes first (a stdio child ended, a session ended);
  // should the new one fail, the server is left with none, and the next
  // call on it tries again.
  if (current) co_await close_shared(std::move(current));
  co_return co_await connect_locked(server, std::move(config), since);
}

rt::Task<ToolList> McpClient::current_tools(const Connection& connection) {
  if (!connection->tools_changed->load()) co_return connection->tools();
  // Read again by the first caller to see the change (the others use the
  // list there was meanwhile); a failed reading keeps that list too.
  if (connection->tools_changed->exchange(false)) {
    auto fetched = co_await fetch_tools(*connection->transport, connection->name);
    if (fetched) {
      connection->set_tools(std::make_shared<const std::vector<McpTool>>(std::move(*fetched)));
    } else {
      log::warn(kClientTarget, "Reading the changed tool list failed: {}", fetched.error().to_string());
    }
  }
  co_return connection->tools();
}

rt::Task<std::vector<McpToolWithServer>> McpClient::list_tools() {
  std::vector<std::pair<std::string, Connection>> all;
  {
    std::lock_guard lk(m_);
    all.assign(connections_.begin(), connections_.end());
  }
  std::vector<McpToolWithServer> out;
  for (const auto& [name, conn] : all) {
    const ToolList tools = co_await current_tools(conn);
    for (const auto& t : *tools) out.push_back({name, t});
  }
  co_return out;
}

rt::Task<McpResult<std::vector<McpTool>>> McpClient::list_server_tools(std::string server) {
  Connection conn = connection(server);
  if (!conn) co_return std::unexpected(McpError::Server("Server not connected: " + server));
  co_return *co_await current_tools(conn);
}

rt::Task<McpResult<CallToolResult>> McpClient::call_tool_auto(std::string tool, json::Value arguments,
                                                              std::optional<uint64_t> since) {
  const uint64_t generation = since.value_or(interrupter_->generation());
  std::vector<std::pair<std::string, Connection>> all;
  {
    std::lock_guard lk(m_);
    all.assign(connections_.begin(), connections_.end());
  }
  std::vector<std::string> servers;
  for (const auto& [name, conn] : all) {
    if (find_tool(*co_await current_tools(conn), tool) != nullptr) servers.push_back(name);
  }
  if (servers.empty()) co_return std::unexpected(McpError::ToolNotFound(tool));
  if (servers.size() > 1) {
    co_return std::unexpected(McpError::Server(
        fmt::format("ambiguous tool '{}': found on servers [{}]. Use call_tool() with an explicit server name.", tool,
                    fmt::join(servers, ", "))));
  }
  co_return co_await call_tool(std::move(servers.front()), std::move(tool), std::move(arguments), generation);
}

rt::Task<void> McpClient::disconnect(std::optional<uint64_t> since) {
  if (since) interrupter_->interrupt_from(*since);
  std::map<std::string, Connection> all;
  {
    std::lock_guard lk(m_);
    all.swap(connections_);
  }
  // Every connection closes at once: each close is bounded (a session's end,
  // a child's stop), and a few slow servers cost that bound once, not once
  // each. A close goes on to its end if this wait is cancelled.
  std::vector<rt::JoinHandle<void>> closing;
  for (auto& [name, conn] : all) {
    log::info(kClientTarget, "Disconnecting from MCP server: {}", name);
    closing.push_back(rt::spawn(close_shared(std::move(conn))));
  }
  for (const auto& close : closing) co_await close.join();
}

}  // namespace kavro::mcp
