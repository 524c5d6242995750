// MCPClientCore: the Python face of the MCP client. One object owns one
// McpClient, which lets its operations run side by side (mcp/client.h): a
// call to one server never waits for another server, and calls to one server
// share its connection. Awaitables keep their own handle on the client,
// which therefore outlives the Python object while an operation is in flight.
//
// Values cross as JSON: Python values go through json.dumps and the core's
// JSON reader; results are built as one JSON value and converted at the end.
// Every McpError becomes RuntimeError with its display text; a configuration
// dict the core refuses (mcp/config.h) is ValueError.
//
// A disconnect does not wait for operations in flight: the method first
// interrupts the client (mcp/client.h), which ends every connect or tool
// call asked for before it with ConnectionClosed (those not started yet
// without sending anything), then closes.
//
// GIL: the add methods take only the client's own short lock, and awaitable
// bodies never need the GIL (their Python result is made after the body
// ended), so the two never wait on each other.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/asyncio.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/json.h"
#include "binding/ref.h"
#include "binding/registry.h"
#include "mcp/client.h"
#include "mcp/config.h"
#include "registration.h"

namespace kavro::python {

namespace b = kavro::binding;

namespace {

// Set once by core_new and not reassigned by the methods below, which use `client` without a null
// test. It is a shared_ptr so that a task can hold the client without holding the Python object.
struct McpClientCoreState {
  std::shared_ptr<mcp::McpClient> client;
};

// The error mapper given to every awaitable in this file. It ignores its argument, so Python code
// can tell MCP failures apart by their text but not by their type.
PyObject* mcp_exception(const mcp::McpError&) { return PyExc_RuntimeError; }

// --- values across the boundary ---------------------------------------------------

// json.dumps with Python's defaults, then the core's reader (which refuses
// NaN and the infinities). A repeated key keeps its last value, as json.loads
// would: {1: 'a', '1': 'b'} is dumped with "1" twice and arrives as {"1":"b"}.
// `argument` names the value in the refusal of a text UTF-8 cannot hold.
bool python_to_json(PyObject* object, const char* argument, json::Value& out) {
  // Callers return nullptr as soon as this gives false, so every failing path has to leave a
  // Python exception set.
  std::string text;
  if (!b::py_json_dumps(object, text, argument)) return false;
  auto parsed = json::parse_last_wins(text);
  if (!parsed) {
    // The core's reader knows nothing of Python, so its refusal has to be turned into an exception
    // here.
    b::raise(PyExc_ValueError, parsed.error().message());
    return false;
  }
  // `out` is written on success only; after a refusal it still holds what the caller put there.
  out = std::move(*parsed);
  return true;
}

// An absent string becomes an explicit null, not a missing member, so a dict of a given kind has
// the same keys whatever the server left out. A string that is present but empty stays "".
json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// Each alternative of the variant gets its own "type" tag, the member by which Python code tells
// the dicts apart. The other keys differ from type to type.
json::Value tool_content_to_json(const mcp::ToolContent& c) {
  if (const auto* t = std::get_if<mcp::TextContent>(&c)) return {{"type", "text"}, {"text", t->text}};
  if (const auto* i = std::get_if<mcp::ImageContent>(&c)) {
    return {{"type", "image"}, {"data", i->data}, {"mime_type", i->mime_type}};
  }
  if (const auto* a = std::get_if<mcp::AudioContent>(&c)) {
    return {{"type", "audio"}, {"data", a->data}, {"mime_type", a->mime_type}};
  }
  if (const auto* l = std::get_if<mcp::ResourceLinkContent>(&c)) {
    // `size` is tested for presence, not for its value: a size of 0 reaches Python as 0, and only
    // a missing one becomes None.
    return {{"type", "resource_link"},
            {"uri", l->uri},
            {"name", l->name},
            {"title", opt(l->title)},
            {"description", opt(l->description)},
            {"mime_type", opt(l->mime_type)},
            {"size", l->size ? json::Value(*l->size) : json::Value()}};
  }
  // The last alternative is taken without a test. std::get throws std::bad_variant_access for any
  // other one, so a new content type needs its own branch above this line.
  const auto& r = std::get<mcp::ResourceContent>(c).resource;
  // The resource is nested one level deeper than the other contents' members. Both "text" and
  // "blob" are there in every case, None for the one that is not set.
  return {{"type", "resource"},
          {"resource", {{"uri", r.uri}, {"mime_type", opt(r.mime_type)}, {"text", opt(r.text)}, {"blob", opt(r.blob)}}}};
}

// Shared by call_tool_task and call_tool_auto_task, so both methods give the same dict. A result
// with is_error set passes through here as an ordinary value and raises nothing.
json::Value call_tool_result_to_json(const mcp::CallToolResult& r) {
  // Started as an array, not as a default value, so that a result without content arrives as []
  // and not as None.
  json::Value content = json::Value::array();
  for (const auto& c : r.content) content.push_back(tool_content_to_json(c));
  return {{"content", std::move(content)},
          {"is_error", r.is_error},
          {"structured_content", r.structured_content ? *r.structured_content : json::Value()}};
}

// Used by both listing tasks: list_server_tools gives these dicts bare, list_tools puts each one
// under "tool" beside its server's name.
json::Value tool_to_json(const mcp::McpTool& t) {
  return {{"name", t.name},
          {"description", opt(t.description)},
          {"input_schema", t.input_schema ? *t.input_schema : json::Value()}};
}

// Integers keep every digit, up to 2^64-1, as json.loads gives them.
PyObject* json_result(json::Value v) { return b::json_to_py(v, b::Unsigned::Exact); }
// The converter for operations without a value; connect and disconnect resolve to None through it.
PyObject* none_result(rt::Unit) { return b::none(); }

// --- the configuration dict of add_server ------------------------------------------

// nullopt with ValueError set when the core refuses the dict.
std::optional<mcp::ServerConfig> config_from_json(const json::Value& v) {
  // The core decides what a valid configuration is, and this function only carries its verdict
  // over. Rules about the dict's members therefore belong in the core's reader, not here.
  auto config = mcp::server_config_from_json(v);
  if (!config) {
    b::raise(PyExc_ValueError, config.error());
    return std::nullopt;
  }
  // The dereferenced value is moved out, so the strings of the configuration are not copied on
  // their way to store().
  return std::move(*config);
}

// --- tasks ---------------------------------------------------------------------------

// `since`: the interrupter's generation when the method was called.
rt::Task<mcp::McpResult<void>> connect_task(std::shared_ptr<mcp::McpClient> client, uint64_t since) {
  // The coroutine holds `client` by value in its frame. A reference parameter would dangle once
  // the Python method that made the task had returned.
  co_return co_await client->connect_all(since);
}

// Has no failure to report, yet returns McpResult<void> like connect_task, which lets both go
// through the same none_result and mcp_exception.
rt::Task<mcp::McpResult<void>> disconnect_task(std::shared_ptr<mcp::McpClient> client, uint64_t since) {
  co_await client->disconnect(since);
  co_return mcp::McpResult<void>();
}

// Has no error branch, since list_tools() yields the tools themselves and not a result that may
// fail. One tool "x" on server "a" gives [{"server": "a", "tool": {"name": "x", ...}}], and no
// tools give [].
rt::Task<mcp::McpResult<json::Value>> list_tools_task(std::shared_ptr<mcp::McpClient> client) {
  auto tools = co_await client->list_tools();
  json::Value out = json::Value::array();
  for (const auto& t : tools) out.push_back({{"server", t.server}, {"tool", tool_to_json(t.tool)}});
  co_return out;
}

// Unlike list_tools_task this one can fail, and its items carry no server name because the caller
// has already given it.
rt::Task<mcp::McpResult<json::Value>> list_server_tools_task(std::shared_ptr<mcp::McpClient> client,
                                                             std::string server) {
  auto tools = co_await client->list_server_tools(std::move(server));
  // The client's result and this task's result hold different value types, so the error is taken
  // out and wrapped again instead of being returned as it stands.
  if (!tools) co_return std::unexpected(std::move(tools.error()));
  json::Value out = json::Value::array();
  for (const auto& t : *tools) out.push_back(tool_to_json(t));
  co_return out;
}

// The strings and the JSON value are parameters by value, then moved on into the client. The work
// may go on after call_tool() has returned, when that method's locals are gone.
rt::Task<mcp::McpResult<json::Value>> call_tool_task(std::shared_ptr<mcp::McpClient> client, uint64_t since,
                                                     std::string server, std::string tool, json::Value arguments) {
  auto r = co_await client->call_tool(std::move(server), std::move(tool), std::move(arguments), since);
  // Only a call that brought back no result ends here and raises. A tool that ran and reported its
  // own failure goes on to the conversion below.
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return call_tool_result_to_json(*r);
}

// Differs from call_tool_task only in leaving the choice of the server to the client. An unknown
// or ambiguous tool name therefore shows up when the awaitable is awaited, not at the call.
rt::Task<mcp::McpResult<json::Value>> call_tool_auto_task(std::shared_ptr<mcp::McpClient> client, uint64_t since,
                                                          std::string tool, json::Value arguments) {
  auto r = co_await client->call_tool_auto(std::move(tool), std::move(arguments), since);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return call_tool_result_to_json(*r);
}

// Returns a copy of the shared_ptr, not a reference into the box: handed to a task, the copy is
// what keeps the client alive without `self`.
std::shared_ptr<mcp::McpClient> client_of(PyObject* self) { return b::unbox<McpClientCoreState>(self).client; }
// Has to be read in the Python method and passed to the task as `since`. A body that read it only
// when it started could already see the generation left by a later disconnect, and would then miss
// the interrupt meant for it.
uint64_t generation_of(PyObject* self) { return client_of(self)->interrupter()->generation(); }

// The last step of all four add methods. It runs only after every argument has been converted, so
// a refused call leaves the stored configurations as they were.
PyObject* store(PyObject* self, std::string name, mcp::ServerConfig config) {
  client_of(self)->add_server(std::move(name), std::move(config));
  return b::none();
}

// --- methods --------------------------------------------------------------------------

const b::Params kCoreNew("MCPClientCore", {"id", "answer_timeout=30.0", "total_timeout=600.0"});
// Both timeouts are checked before the client is made, so a refused value never reaches it. They
// are fixed from then on: no method of the class changes them.
PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    std::string id;
    // The core's constants count milliseconds and Python sees seconds, so 30000 becomes 30.0. The
    // defaults written in kCoreNew are separate text and have to be kept equal to these constants
    // by hand.
    double answer_timeout = static_cast<double>(mcp::kAnswerTimeout.count()) / 1000.0;
    double total_timeout = static_cast<double>(mcp::kTotalTimeout.count()) / 1000.0;
    if (!b::parse_tuple(kCoreNew, args, kwargs, id, answer_timeout, total_timeout)) return nullptr;
    // Whole milliseconds, at least one; a day at most keeps the clock sums
    // far from overflowing.
    if (!(answer_timeout > 0) || answer_timeout > 86400.0) {
      return b::raise(PyExc_ValueError, "answer_timeout must be a number of seconds above 0 and at most 86400");
    }
    // Written as !(x > 0), as in the check above, and not as x <= 0: every comparison with NaN is
    // false, so only this form refuses NaN. Infinity fails the upper bound.
    if (!(total_timeout > 0) || total_timeout > 86400.0) {
      return b::raise(PyExc_ValueError, "total_timeout must be a number of seconds above 0 and at most 86400");
    }
    // Rounds to the nearest millisecond: 2.5 gives 2500, while 0.0002 rounds to 0 and is lifted to
    // 1. The range checks have to come first, because llround has no defined result for NaN or for
    // values too large for its type.
    auto millis = [](double seconds) {
      return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(seconds * 1000.0)));
    };
    return b::make_instance(type, McpClientCoreState{std::make_shared<mcp::McpClient>(
                                      std::move(id), millis(answer_timeout), millis(total_timeout))});
  });
}

const b::Params kAddServer("add_server", {"name", "config"});
// Converts in three steps: Python arguments, then dict to JSON, then JSON to ServerConfig. Each
// step returns at once on failure with its own exception, and only a configuration that passed all
// three is stored.
PyObject* add_server(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string name;
    // Taken as a raw object because its members are judged by the core, not by the argument
    // parser. No reference is released here, so treat it as borrowed for the length of the call.
    PyObject* config = nullptr;
    if (!b::parse(kAddServer, args, nargs, kwnames, name, config)) return nullptr;
    json::Value value;
    if (!python_to_json(config, "config", value)) return nullptr;
    auto parsed = config_from_json(value);
    if (!parsed) return nullptr;
    return store(self, std::move(name), std::move(*parsed));
  });
}

const b::Params kAddStdioServer("add_stdio_server", {"name", "command", "args=None", "env=None", "cwd=None"});
// Needs no JSON step, since every member has a typed argument of its own. parse writes `command`
// and `cwd` straight into the configuration.
PyObject* add_stdio_server(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string name;
    mcp::StdioConfig c;
    std::optional<std::vector<std::string>> argv;
    std::optional<b::StrMap> env;
    if (!b::parse(kAddStdioServer, args, nargs, kwnames, name, c.command, argv, env, c.cwd)) return nullptr;
    // `args` and `env` pass through optionals so that None leaves the defaults of StdioConfig
    // alone. An empty list or dict counts as given and is assigned.
    if (argv) c.args = std::move(*argv);
    if (env) c.env = std::move(*env);
    return store(self, std::move(name), mcp::ServerConfig(std::move(c)));
  });
}

// The common body of the two HTTP kinds. Config has to be constructible from the URL, have a
// `headers` member and offer with_header on an rvalue. It has no b::guard of its own, so callers
// must wrap it in one.
template <class Config>
PyObject* add_http_server(const b::Params& params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  std::string name, url;
  std::optional<b::StrMap> headers;
  std::optional<std::string> api_key;
  if (!b::parse(params, args, nargs, kwnames, name, url, headers, api_key)) return nullptr;
  Config c(std::move(url));
  // Has to come before the api_key step: the assignment replaces the whole header map and would
  // otherwise throw away the X-API-KEY entry.
  if (headers) c.headers = std::move(*headers);
  // with_header is called on the moved configuration and its result is assigned back, so the URL
  // and the headers set so far are carried along. The test is for presence: an empty api_key still
  // sets the header.
  if (api_key) c = std::move(c).with_header("X-API-KEY", std::move(*api_key));
  return store(self, std::move(name), mcp::ServerConfig(std::move(c)));
}

const b::Params kAddSseServer("add_sse_server", {"name", "url", "headers=None", "api_key=None"});
// Only picks the configuration type and its parameter list; the guard stands here because the
// template has none.
PyObject* add_sse_server(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard(
      [&]() -> PyObject* { return add_http_server<mcp::SseConfig>(kAddSseServer, self, args, nargs, kwnames); });
}

const b::Params kAddStreamableHttpServer("add_streamable_http_server", {"name", "url", "headers=None", "api_key=None"});
PyObject* add_streamable_http_server(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    return add_http_server<mcp::StreamableHttpConfig>(kAddStreamableHttpServer, self, args, nargs, kwnames);
  });
}

// Everything needed from `self` is read here, while the method runs under the GIL. The task gets
// the client and the generation and never touches the Python object.
PyObject* connect(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    return b::to_awaitable(connect_task(client_of(self), generation_of(self)), none_result, mcp_exception);
  });
}

PyObject* disconnect(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    // Whichever comes first, this or the task's start, interrupts what was
    // asked for before; a refused call (no event loop) interrupts nothing.
    const uint64_t since = generation_of(self);
    // The task and the interrupt below share one `since`. Were it read again after the interrupt,
    // the task would carry the newer generation and could end work asked for later: a connect()
    // called right after disconnect() must not be ended by a disconnect task that starts after it.
    PyObject* awaitable = b::to_awaitable(disconnect_task(client_of(self), since), none_result, mcp_exception);
    if (awaitable != nullptr) client_of(self)->interrupter()->interrupt_from(since);
    return awaitable;
  });
}

// Passes no generation, unlike connect and the tool calls: an interrupt ends those two kinds of
// operation, and listing is neither.
PyObject* list_tools(PyObject* self, PyObject*) {
  return b::guard(
      [&]() -> PyObject* { return b::to_awaitable(list_tools_task(client_of(self)), json_result, mcp_exception); });
}

const b::Params kListServerTools("list_server_tools", {"server"});
// Only the argument's type is checked at the call. Whether the server is connected is found out in
// the task, so that failure comes from awaiting the result.
PyObject* list_server_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string server;
    if (!b::parse(kListServerTools, args, nargs, kwnames, server)) return nullptr;
    return b::to_awaitable(list_server_tools_task(client_of(self), std::move(server)), json_result, mcp_exception);
  });
}

// None (or absent) is JSON null: a call without arguments.
bool load_arguments(PyObject* arguments, json::Value& out) {
  // `out` is left as it is, so callers have to pass a fresh json::Value for this to mean null. An
  // empty dict is not None: it goes through the conversion and is sent as {}.
  if (arguments == nullptr || arguments == Py_None) return true;
  return python_to_json(arguments, "arguments", out);
}

const b::Params kCallTool("call_tool", {"server", "tool_name", "arguments=None"});
// The arguments are turned into JSON before the awaitable is made. json.dumps needs the GIL, which
// the task body does not hold, and a value that cannot be serialised is thus reported at the call.
PyObject* call_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string server, tool;
    PyObject* arguments = nullptr;
    if (!b::parse(kCallTool, args, nargs, kwnames, server, tool, arguments)) return nullptr;
    json::Value value;
    if (!load_arguments(arguments, value)) return nullptr;
    // C++ leaves open in which order these arguments are evaluated. That does no harm here, as
    // each move takes a different local and the two reads of `self` change nothing.
    return b::to_awaitable(
        call_tool_task(client_of(self), generation_of(self), std::move(server), std::move(tool), std::move(value)),
        json_result, mcp_exception);
  });
}

const b::Params kCallToolAuto("call_tool_auto", {"tool_name", "arguments=None"});
// Follows call_tool step by step, without a server argument. A change to how arguments are loaded
// or generations are read has to be made in both.
PyObject* call_tool_auto(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string tool;
    PyObject* arguments = nullptr;
    if (!b::parse(kCallToolAuto, args, nargs, kwnames, tool, arguments)) return nullptr;
    json::Value value;
    if (!load_arguments(arguments, value)) return nullptr;
    return b::to_awaitable(call_tool_auto_task(client_of(self), generation_of(self), std::move(tool), std::move(value)),
                           json_result, mcp_exception);
  });
}

// The figures in this text are copies: the defaults stand in the core's constants and again in
// kCoreNew. Whoever changes one has to change the others.
constexpr const char kCoreDoc[] =
    "A client of MCP servers (local processes, SSE or streamable HTTP) named `id`.\n\n"
    "Store server configurations with the add_* methods, then await connect(),\n"
    "list_tools() and call_tool(); await disconnect() when done. Awaitable methods\n"
    "need a running asyncio event loop and raise RuntimeError on failure: each returns\n"
    "an asyncio future of the running event loop, whose work starts at the call. Calls\n"
    "may run concurrently (asyncio.gather): a slow server holds only its own calls.\n\n"
    "answer_timeout: seconds each request waits for its answer (default 30); a\n"
    "tool's progress reports start the wait again. total_timeout: the most a\n"
    "request may last in all, progress reports or not (default 600). A call that\n"
    "times out raises RuntimeError naming the tool and the wait, is called off at\n"
    "the server (notifications/cancelled, as is a call whose awaitable is\n"
    "cancelled), and is not sent again: the server may have run it. Only a call\n"
    "that never reached the server, or one of a tool that declares itself\n"
    "idempotent, is sent again (once, after a reconnect). Connecting (initialize)\n"
    "waits up to 60 s or answer_timeout, whichever is longer. A call on a\n"
    "configured server that is not connected (its connection lost and a reconnect\n"
    "failed) connects it first.";
constexpr const char kAddServerDoc[] =
    "Store a server configuration given as a dict under `name` (replacing one of\n"
    "that name; nothing connects yet): {\"command\", \"args\", \"env\", \"cwd\"} for a\n"
    "local process, or {\"url\", \"transport\" (\"sse\", the default, or\n"
    "\"streamable_http\"), \"headers\"}; None counts as not given. Returns None.\n"
    "Raises ValueError naming the member for a config the client cannot use in full:\n"
    "not a dict, neither or both of \"command\" and \"url\", a member of the wrong type\n"
    "(\"args\" a str, a number in \"env\"), one the other kind of server uses, or\n"
    "another transport.";
constexpr const char kAddStdioDoc[] =
    "Store a local server started as `command` with `args`, `env` and `cwd`, under\n"
    "`name` (replacing one of that name; nothing starts yet). Returns None. Raises\n"
    "TypeError for an argument of the wrong type (`args` is a list of str, not a str).";
constexpr const char kAddSseDoc[] =
    "Store an SSE server at `url` under `name` (replacing one of that name). `headers`\n"
    "go with every request; `api_key` is sent as the X-API-KEY header. Returns None.\n"
    "Raises TypeError for an argument of the wrong type; a bad URL fails at connect().";
constexpr const char kAddStreamableDoc[] =
    "Store a streamable HTTP server at `url` under `name` (replacing one of that\n"
    "name). `headers` go with every request; `api_key` is sent as the X-API-KEY\n"
    "header. Returns None. Raises TypeError for an argument of the wrong type; a bad\n"
    "URL fails at connect().";
constexpr const char kConnectDoc[] =
    "Connect every stored server, all at once. Awaitable of None; raises\n"
    "RuntimeError naming the first failure in the order the servers are stored\n"
    "by name (every other server that could be connected stays connected). At\n"
    "most 10,000 tools (about 32 MiB of them) are kept of one server, with a\n"
    "warning when its list is cut.";
constexpr const char kDisconnectDoc[] =
    "Close every connection, keeping the configurations (connect() may follow).\n"
    "Awaitable of None; never raises.";
// The keys named here are built in list_tools_task and tool_to_json; renaming one there has to be
// followed here and in the next text.
constexpr const char kListToolsDoc[] =
    "The tools of every connected server. Awaitable of a list of\n"
    "{\"server\": name, \"tool\": {\"name\", \"description\", \"input_schema\"}}, from\n"
    "the lists read at connect. Never raises for want of connections: without them\n"
    "the list is empty.";
constexpr const char kListServerToolsDoc[] =
    "The tools of one connected server. Awaitable of a list of {\"name\",\n"
    "\"description\", \"input_schema\"}; raises RuntimeError when `server` is not\n"
    "connected.";
// The result's keys come from call_tool_result_to_json, and the members of each content dict from
// tool_content_to_json.
constexpr const char kCallToolDoc[] =
    "Call `tool_name` on `server` with `arguments` (JSON-serialisable; None for\n"
    "none). Awaitable of {\"content\": [content dicts, each with \"type\"],\n"
    "\"is_error\": bool, \"structured_content\": the server's structured result or\n"
    "None}; a tool's own failure is a result with is_error True. Raises\n"
    "RuntimeError when the server is not configured, cannot be connected or the\n"
    "call fails (past the\n"
    "answer wait: \"Operation timed out: ...\" naming the tool and the wait; the call\n"
    "is not sent again), and at the call when `arguments` cannot be serialised.";
constexpr const char kCallToolAutoDoc[] =
    "Call `tool_name` on the one connected server that lists it, as call_tool()\n"
    "does: an awaitable of the same result. Raises RuntimeError \"Tool not found: ...\" when no connected server lists\n"
    "it, and names the servers when several do (use call_tool() then).";

// core_new and dealloc_boxed have to name the same state type as the size given here, since one
// fills the box and the other destroys it. Methods with arguments are registered through the same
// Params object that their body parses with, so signature and parsing cannot drift apart. The two
// empty lists at the end are the attributes and type slots, which the classes in memory.cc fill.
const b::ClassDef kMcpClientCore{
    "kavro._core",
    "MCPClientCore",
    kCoreNew.signature(),
    kCoreDoc,
    sizeof(b::Boxed<McpClientCoreState>),
    core_new,
    b::dealloc_boxed<McpClientCoreState>,
    {
        b::fast_method(kAddServer, add_server, kAddServerDoc),
        b::fast_method(kAddStdioServer, add_stdio_server, kAddStdioDoc),
        b::fast_method(kAddSseServer, add_sse_server, kAddSseDoc),
        b::fast_method(kAddStreamableHttpServer, add_streamable_http_server, kAddStreamableDoc),
        b::noargs_method("connect", connect, kConnectDoc),
        b::noargs_method("disconnect", disconnect, kDisconnectDoc),
        b::noargs_method("list_tools", list_tools, kListToolsDoc),
        b::fast_method(kListServerTools, list_server_tools, kListServerToolsDoc),
        b::fast_method(kCallTool, call_tool, kCallToolDoc),
        b::fast_method(kCallToolAuto, call_tool_auto, kCallToolAutoDoc),
    },
    {},
    {},
};

}  // namespace

// Stands outside the unnamed namespace so that the module's set-up code can call it. The result of
// add_class is passed on as it is.
bool register_mcp_client_core(PyObject* module) { return b::add_class(module, kMcpClientCore); }

}  // namespace kavro::python
