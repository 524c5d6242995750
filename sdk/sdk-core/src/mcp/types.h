// The records the MCP client exchanges with a server (JSON-RPC 2.0 messages and
// the results of "initialize", "tools/list" and "tools/call") and the records
// that say how to reach a server. All are plain values.
//
// Writing: JsonRpcRequest::serialize is the one writer every transport uses.
// Reading: read_response is the one reader every transport uses; the result
// readers turn a result value into a record. Reader failures are texts in the
// JSON reader's words ("missing field `id`", "invalid type: ..., expected
// struct McpTool"); callers wrap them into McpError::Serialization.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"

namespace kavro::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kClientName = "kavro-sdk";
inline constexpr std::string_view kClientVersion = "0.1.1";

// A reader's failure text.
template <class T>
using ReadResult = std::expected<T, std::string>;

// Number (the only kind the client sends and matches answers by), String, Null.
struct JsonRpcId {
  std::variant<uint64_t, std::string, std::monostate> value = std::monostate{};

  static JsonRpcId number(uint64_t n) { return {n}; }
  static JsonRpcId string(std::string s) { return {std::move(s)}; }
  static JsonRpcId null() { return {}; }
  const uint64_t* as_number() const { return std::get_if<uint64_t>(&value); }
  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  bool operator==(const JsonRpcId&) const = default;
};

// One outgoing message: a request, or a notification (id Null, no "id" written).
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::string method;
  std::optional<json::Value> params;
  JsonRpcId id;

  // The client passes id 0; a transport's request() puts its own id in.
  static JsonRpcRequest create(std::string method, std::optional<json::Value> params, uint64_t id);
  static JsonRpcRequest notification(std::string method, std::optional<json::Value> params = std::nullopt);
  // Compact JSON text: "jsonrpc", "method", then "params" and "id" when present.
  std::string serialize() const;
};

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;
  // "JSON-RPC Error {code}: {message}"; data is never shown.
  std::string to_string() const;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;
  JsonRpcId id;

  // The error when present, else the result (JSON null when absent).
  std::expected<json::Value, JsonRpcError> into_result() &&;
};

// Readers of an incoming message: bytes/text must hold exactly one JSON value
// with nothing but blanks, tabs, CR and LF around it. A member of the message
// or of its error record given twice fails ("duplicate field `id` at line 1
// column 15"); a key repeated anywhere else (inside the result, in members
// the client does not read) keeps its last value. read_message stops at the
// value, for a transport that first sorts the server's own requests out.
//
// Incoming text is read in the dialect of Python's json module, which most
// servers write with: NaN, Infinity and -Infinity are numbers, a \u escape of
// a lone surrogate reads as U+FFFD, and values may nest kMaxMessageDepth deep.
ReadResult<json::Value> read_message(std::string_view text);
// A message with a top-level "method" (of any value) is never an answer: the
// readers refuse it with kNotAnAnswer.
ReadResult<JsonRpcResponse> read_response(std::string_view text);
ReadResult<JsonRpcResponse> read_response_value(const json::Value& value);
inline constexpr std::string_view kNotAnAnswer = "a message with a top-level \"method\" is the server's, not an answer";

// As deep as Python's json module reads under its default recursion limit.
inline constexpr std::size_t kMaxMessageDepth = 1000;

// The numeric id of an answer that does not read, or is cut short: the value
// of the top-level member "id" when it is a whole number and the text up to
// it is well-formed enough to find it. For failing the one call an
// unreadable answer was meant for. A message with a top-level "method"
// member shows no id: it is the server's own request or notification, whose
// ids come from the server's counter and may equal one of ours.
std::optional<uint64_t> shown_request_id(std::string_view text);

// shown_request_id over a text that arrives in pieces and is not kept (a
// line too long to hold, skipped as it is read): the top-level "id" and
// "method" are found wherever they stand among the members, as long as the
// text before them is well-formed enough to walk.
class RequestIdScanner {
 public:
  void feed(std::string_view piece);
  // The id of the answer the text shows (never one of a message with a
  // top-level "method"), as far as the text was fed.
  std::optional<uint64_t> id() const;
  // True once a top-level "method" member was seen: the server's own message.
  bool from_server() const { return method_; }
  // True once more text cannot change the outcome (a "method" seen, the
  // top-level object walked to its end, or not an object that can be walked).
  bool settled() const { return method_ || state_ == State::Done || state_ == State::Failed; }

 private:
  enum class State : uint8_t {
    Start, BeforeKey, Key, KeyEscape, AfterKey, BeforeValue, Number, AfterNumber, Value, String, StringEscape,
    Done, Failed,
  };
  State state_ = State::Start;
  std::string key_;  // the current key's raw bytes, kept up to seven
  std::optional<uint64_t> found_;
  bool method_ = false;
  uint64_t number_ = 0;
  std::size_t digits_ = 0;
  std::size_t depth_ = 0;  // nesting inside a member's value
};
std::optional<uint64_t> shown_request_id(const json::Value& message);

// --- records the client writes ---------------------------------------------
struct RootsCapability {
  bool list_changed = false;
};
struct SamplingCapability {};
struct ClientCapabilities {
  std::optional<RootsCapability> roots;
  std::optional<SamplingCapability> sampling;
};
struct ClientInfo {
  std::string name;
  std::string version;
};
struct InitializeParams {
  std::string protocol_version{kProtocolVersion};
  ClientCapabilities capabilities;
  ClientInfo client_info{std::string(kClientName), std::string(kClientVersion)};
  json::Value to_json() const;
};
struct CallToolParams {
  std::string name;
  std::optional<json::Value> arguments;
  json::Value to_json() const;
};

// --- records the client reads ----------------------------------------------
struct ToolsCapability {
  bool list_changed = false;
};
struct ResourcesCapability {
  bool subscribe = false;
  bool list_changed = false;
};
struct PromptsCapability {
  bool list_changed = false;
};
struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  std::optional<PromptsCapability> prompts;
};
struct ServerInfo {
  std::string name;
  std::string version;
};
struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  ServerInfo server_info;
};
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> input_schema;
  // The server says calling it again with the same arguments changes nothing
  // more ("annotations": {"idempotentHint": true}): a call of it that may
  // have reached the server can still be sent again.
  bool idempotent = false;
};
struct ListToolsResult {
  std::vector<McpTool> tools;
  // The cursor of the next page, when the server has more tools.
  std::optional<std::string> next_cursor;
};
// An embedded resource: its text, or its binary content as base64 (`blob`).
struct ResourceReference {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;  // base64, as received
};
struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;
  std::string mime_type;
};
struct AudioContent {
  std::string data;  // base64, as received
  std::string mime_type;
};
// A link to a resource the server can give (it is not read here).
struct ResourceLinkContent {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<uint64_t> size;  // bytes
};
struct ResourceContent {
  ResourceReference resource;
};
// The content items of the protocol version the client announces; an item
// of any other type fails the whole result.
using ToolContent = std::variant<TextContent, ImageContent, ResourceContent, AudioContent, ResourceLinkContent>;
struct CallToolResult {
  std::vector<ToolContent> content;
  bool is_error = false;
  // "structuredContent": the result as one JSON value, beside or instead of
  // the content items; absent when the server sent none (or null).
  std::optional<json::Value> structured_content;
};

ReadResult<InitializeResult> read_initialize_result(const json::Value& v);
ReadResult<ListToolsResult> read_list_tools_result(const json::Value& v);
ReadResult<CallToolResult> read_call_tool_result(const json::Value& v);

// --- how to reach a server (never sent) ---------------------------------------
// Header and env maps are matched exactly (case-sensitive); iteration order is
// the map's own.
using StringMap = std::map<std::string, std::string>;

struct StdioConfig {
  std::string command;
  std::vector<std::string> args;
  StringMap env;  // added to the inherited environment
  std::optional<std::string> cwd;
};

struct SseConfig {
  std::string url;
  StringMap headers;  // sent with every request of the connection
  explicit SseConfig(std::string u) : url(std::move(u)) {}
  SseConfig with_header(std::string name, std::string value) &&;
};

struct StreamableHttpConfig {
  std::string url;
  StringMap headers;
  explicit StreamableHttpConfig(std::string u) : url(std::move(u)) {}
  StreamableHttpConfig with_header(std::string name, std::string value) &&;
};

using ServerConfig = std::variant<StdioConfig, SseConfig, StreamableHttpConfig>;

}  // namespace kavro::mcp
