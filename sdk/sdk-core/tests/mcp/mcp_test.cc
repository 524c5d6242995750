// The MCP records, errors, answers to the server's requests and its progress
// reports, the event-stream answer scan, SSE connect against loopback peers
// that stall, the stdio transport against a hand-written line peer
// (tests/mcp/peers/raw_stdio_server.py: answer waits that cover the queue,
// a server that ends) and the client's handshake, tool pagination and
// not-sending-twice rule over it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/client.h"
#include "mcp/config.h"
#include "mcp/error.h"
#include "mcp/link.h"
#include "mcp/server_request.h"
#include "mcp/transport.h"
#include "mcp/types.h"

namespace kavro::mcp {
namespace {

using json::Value;

// --- records ------------------------------------------------------------------------

TEST(McpRecords, WriterForms) {
  auto init = JsonRpcRequest::create("initialize", InitializeParams().to_json(), 1);
  EXPECT_EQ(init.serialize(),
            R"({"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"kavro-sdk",)"
            R"("version":"0.1.1"},"protocolVersion":"2025-11-25"},"id":1})");
  EXPECT_EQ(JsonRpcRequest::notification("notifications/initialized").serialize(),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  auto list = JsonRpcRequest::create("tools/list", std::nullopt, 0);
  list.id = JsonRpcId::number(7);
  EXPECT_EQ(list.serialize(), R"({"jsonrpc":"2.0","method":"tools/list","id":7})");
  list.id = JsonRpcId::number(UINT64_MAX);
  EXPECT_EQ(list.serialize(), R"({"jsonrpc":"2.0","method":"tools/list","id":18446744073709551615})");
  EXPECT_EQ(json::write(CallToolParams{"t", std::nullopt}.to_json()), R"({"name":"t"})");
  EXPECT_EQ(json::write(CallToolParams{"t", Value{{"b", 1}, {"a", "é"}}}.to_json()),
            R"({"arguments":{"a":"é","b":1},"name":"t"})");
}

TEST(McpRecords, ResponseReader) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"jsonrpc":"1.0","id":3,"result":{"x":1}})", nullptr},
      {R"({"jsonrpc":"2.0","id":null})", nullptr},
      {R"({"jsonrpc":"2.0","id":"7"})", nullptr},
      // A top-level "method", of any value, makes the message the server's.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"(a message with a top-level "method" is the server's, not an answer)"},
      {R"({"jsonrpc":"2.0","id":1,"method":null,"result":{}})", R"(a message with a top-level "method" is the server's, not an answer)"},
      {R"({"jsonrpc":"2.0","result":1})", "missing field `id`"},
      {R"({"id":1})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":-1})", "data did not match any variant of untagged enum JsonRpcId"},
      {R"({"jsonrpc":"2.0","id":1.0})", "data did not match any variant of untagged enum JsonRpcId"},
      {R"({"jsonrpc":"2.0","id":true})", "data did not match any variant of untagged enum JsonRpcId"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":2147483648,"message":"m"}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "missing field `message`"},
      {R"("text")", "invalid type: string \"text\", expected struct JsonRpcResponse"},
  };
  for (const auto& c : cases) {
    auto r = read_response(std::string_view(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  EXPECT_FALSE(read_response(std::string_view(R"({"jsonrpc":"2.0","id":1} x)")).has_value());
  EXPECT_TRUE(read_response(std::string_view(" \t{\"jsonrpc\":\"2.0\",\"id\":1}\r\n")).has_value());

  auto both = read_response(std::string_view(R"({"jsonrpc":"2.0","id":1,"result":5,"error":{"code":-32601,"message":"no"}})"));
  auto outcome = std::move(*both).into_result();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().to_string(), "JSON-RPC Error -32601: no");
  auto neither = read_response(std::string_view(R"({"jsonrpc":"2.0","id":1,"error":null})"));
  EXPECT_TRUE(std::move(*neither).into_result()->is_null());
  auto string_id = read_response(std::string_view(R"({"jsonrpc":"2.0","id":"7"})"));
  EXPECT_NE(string_id->id, JsonRpcId::number(7));
}

// Answers are read as Python's json module reads them, which is how most
// servers write them.
TEST(McpRecords, AnswersReadAsPythonReadsThem) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  const std::string deep = R"({"jsonrpc":"2.0","id":1,"result":{"t":"x"},"_meta":)" + nested(130) + "}";
  auto read = read_response(deep);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(std::move(*read).into_result()->at("t"), "x");
  const std::string too_deep = R"({"jsonrpc":"2.0","id":1,"_meta":)" + nested(kMaxMessageDepth) + "}";
  EXPECT_NE(read_response(too_deep).error().find("recursion limit exceeded"), std::string::npos);

  auto odd = read_response(std::string_view(R"({"jsonrpc":"2.0","id":2,"result":{"t":"a\ud83d","n":NaN,"i":-Infinity}})"));
  ASSERT_TRUE(odd.has_value()) << odd.error();
  const Value result = *std::move(*odd).into_result();
  EXPECT_EQ(result.at("t"), "a\xEF\xBF\xBD");
  EXPECT_TRUE(std::isnan(result.at("n").get<double>()));
  EXPECT_EQ(result.at("i").get<double>(), -INFINITY);
}

TEST(McpRecords, AnswersToServerRequests) {
  struct Case {
    const char* message;
    const char* answer;  // nullptr: not a request, nothing to answer
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"s-1","method":"ping","params":{}})", R"({"jsonrpc":"2.0","id":"s-1","result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"sampling/createMessage","params":{"x":1}})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":-2,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":-2,"error":{"code":-32601,"message":"Method not found"}})"},
      // A request carrying a result is still a request.
      {R"({"jsonrpc":"2.0","id":3,"method":"roots/list","result":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", nullptr},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", nullptr},
      {R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])", nullptr},
  };
  for (const auto& c : cases) {
    auto message = json::parse(c.message);
    ASSERT_TRUE(message.has_value()) << c.message;
    auto answer = answer_server_request(*message);
    if (c.answer == nullptr) {
      EXPECT_FALSE(answer.has_value()) << c.message;
    } else {
      EXPECT_EQ(answer.value_or("<none>"), c.answer) << c.message;
    }
  }
}

TEST(McpRecords, ProgressReportsAndTheirRequest) {
  const struct {
    const char* message;
    std::optional<uint64_t> token;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":7,"progress":1}})", 7},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"7","progress":1}})", {}},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})", {}},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"progressToken":7}})", {}},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_token(json::parse(c.message).value()), c.token) << c.message;

  // The request asks under its own id, beside what its params already hold.
  auto call = JsonRpcRequest::create("tools/call", CallToolParams{"t", Value{{"a", 1}}}.to_json(), 9);
  detail::ask_progress(call, 9);
  EXPECT_EQ(call.serialize(),
            R"({"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"progressToken":9},"arguments":{"a":1},)"
            R"("name":"t"},"id":9})");
  auto bare = JsonRpcRequest::create("tools/list", std::nullopt, 4);
  detail::ask_progress(bare, 4);
  EXPECT_EQ(bare.serialize(), R"({"jsonrpc":"2.0","method":"tools/list","params":{"_meta":{"progressToken":4}},"id":4})");
}

TEST(McpRecords, ResultReaders) {
  auto caps = read_initialize_result(json::parse(R"({"protocolVersion":"x","serverInfo":{"name":"n","version":"v"},
      "capabilities":{"tools":null,"prompts":{},"logging":{}}})").value());
  ASSERT_TRUE(caps.has_value()) << caps.error();
  EXPECT_FALSE(caps->capabilities.tools.has_value());
  ASSERT_TRUE(caps->capabilities.prompts.has_value());
  EXPECT_FALSE(caps->capabilities.prompts->list_changed);

  auto tools = read_list_tools_result(
      json::parse(R"({"tools":[{"name":"a","inputSchema":null},{"name":"b","description":"d"}],"nextCursor":"n"})")
          .value());
  ASSERT_TRUE(tools.has_value());
  EXPECT_FALSE(tools->tools[0].input_schema.has_value());
  EXPECT_EQ(tools->tools[1].description, "d");
  EXPECT_EQ(tools->next_cursor, "n");
  EXPECT_EQ(read_list_tools_result(json::parse(R"({"tools":[{"description":"d"}]})").value()).error(),
            "missing field `name`");

  auto call = read_call_tool_result(json::parse(R"({"content":[{"text":"hi","type":"text","annotations":{}},
      {"type":"image","data":"AA==","mimeType":"image/png"},{"type":"resource","resource":{"uri":"u"}}]})")
                                        .value());
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_FALSE(call->is_error);
  EXPECT_EQ(std::get<TextContent>(call->content[0]).text, "hi");
  EXPECT_EQ(std::get<ImageContent>(call->content[1]).mime_type, "image/png");
  EXPECT_FALSE(std::get<ResourceContent>(call->content[2]).resource.text.has_value());
  // Audio and resource links, which the announced protocol version defines.
  auto media = read_call_tool_result(json::parse(R"({"content":[
      {"type":"audio","data":"UklGRg==","mimeType":"audio/wav","annotations":{"priority":1}},
      {"uri":"file:///a.txt","type":"resource_link","name":"a","mimeType":"text/plain","size":12,"icons":[]},
      {"type":"resource_link","uri":"file:///b","name":"b","title":null}]})")
                                         .value());
  ASSERT_TRUE(media.has_value()) << media.error();
  const auto& audio = std::get<AudioContent>(media->content[0]);
  EXPECT_EQ(audio.data, "UklGRg==");
  EXPECT_EQ(audio.mime_type, "audio/wav");
  const auto& link = std::get<ResourceLinkContent>(media->content[1]);
  EXPECT_EQ(link.uri, "file:///a.txt");
  EXPECT_EQ(link.name, "a");
  EXPECT_EQ(link.mime_type, "text/plain");
  EXPECT_EQ(link.size, 12u);
  EXPECT_FALSE(link.title.has_value());
  EXPECT_FALSE(std::get<ResourceLinkContent>(media->content[2]).title.has_value());
  // What the announced version does not define, or a record short of its
  // required fields, fails the whole result.
  for (auto [text, error] : {
           std::pair{R"({"content":[{"type":"video"}]})",
                     "unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"},
           std::pair{R"({"content":[{"type":"audio","data":"AA=="}]})", "missing field `mimeType`"},
           std::pair{R"({"content":[{"type":"resource_link","uri":"u"}]})", "missing field `name`"},
           std::pair{R"({"content":[{"type":"resource_link","uri":"u","name":"n","size":-1}]})", ""},
       }) {
    auto r = read_call_tool_result(json::parse(text).value());
    ASSERT_FALSE(r.has_value()) << text;
    if (*error != '\0') {
      EXPECT_EQ(r.error(), error) << text;
    }
  }
  EXPECT_EQ(read_call_tool_result(json::parse(R"({"content":[],"isError":null})").value()).error(),
            "invalid type: null, expected a boolean");

  // An embedded binary resource keeps its payload; a result may come as
  // structured content alone.
  auto payloads = read_call_tool_result(json::parse(R"({"content":[
      {"type":"resource","resource":{"uri":"file:///d.bin","mimeType":"application/octet-stream","blob":"AAEC"}}],
      "structuredContent":{"temperature":21.5}})").value());
  ASSERT_TRUE(payloads.has_value()) << payloads.error();
  const auto& blob = std::get<ResourceContent>(payloads->content[0]).resource;
  EXPECT_EQ(blob.blob, "AAEC");
  EXPECT_FALSE(blob.text.has_value());
  EXPECT_EQ(payloads->structured_content, Value({{"temperature", 21.5}}));
  auto structured_only = read_call_tool_result(json::parse(R"({"content":[],"structuredContent":null})").value());
  ASSERT_TRUE(structured_only.has_value());
  EXPECT_FALSE(structured_only->structured_content.has_value());

  // Only a plain true marks a tool as idempotent.
  auto hinted = read_list_tools_result(json::parse(R"({"tools":[
      {"name":"a","annotations":{"idempotentHint":true}},{"name":"b","annotations":{"idempotentHint":"yes"}},
      {"name":"c","annotations":{"readOnlyHint":true}},{"name":"d","annotations":null}]})").value());
  ASSERT_TRUE(hinted.has_value()) << hinted.error();
  EXPECT_TRUE(hinted->tools[0].idempotent);
  EXPECT_FALSE(hinted->tools[1].idempotent);
  EXPECT_FALSE(hinted->tools[2].idempotent);
  EXPECT_FALSE(hinted->tools[3].idempotent);

  auto cfg = SseConfig("u").with_header("X", "1").with_header("X", "2").with_header("x", "3");
  EXPECT_EQ(cfg.headers.size(), 2u);
  EXPECT_EQ(cfg.headers.at("X"), "2");
}

// What a caller's server dict becomes: the transport it picks and the members
// kept; a member that cannot be used is refused, naming it.
TEST(McpConfig, ServerDictPicksTheTransport) {
  auto read = [](const char* text) { return server_config_from_json(json::parse(text).value()); };

  auto stdio = read(R"({"command":"srv","args":["-v","x"],"env":{"A":"1"},"cwd":"/w","type":"stdio"})");
  ASSERT_TRUE(stdio) << stdio.error();
  const auto& s = std::get<StdioConfig>(*stdio);
  EXPECT_EQ(s.command, "srv");
  EXPECT_EQ(s.args, (std::vector<std::string>{"-v", "x"}));
  EXPECT_EQ(s.env, (StringMap{{"A", "1"}}));
  EXPECT_EQ(s.cwd, "/w");
  auto bare = read(R"({"command":"srv","args":null,"env":null,"cwd":null,"url":null})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(std::get<StdioConfig>(*bare).args.empty());
  EXPECT_FALSE(std::get<StdioConfig>(*bare).cwd);

  struct Case {
    const char* text;
    size_t alternative;  // index in ServerConfig
  };
  for (auto c : {Case{R"({"url":"http://h/"})", 1}, Case{R"({"url":"http://h/","transport":"SsE"})", 1},
                 Case{R"({"url":"http://h/","transport":null,"command":null})", 1},
                 Case{R"({"url":"http://h/","transport":"Streamable-HTTP"})", 2},
                 Case{R"({"url":"http://h/","transport":"streamable_http"})", 2},
                 Case{R"({"url":"http://h/","transport":"HTTP"})", 2}}) {
    auto r = read(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->index(), c.alternative) << c.text;
  }
  auto sse = read(R"({"url":"http://h/","headers":{"X-A":"1"}})");
  ASSERT_TRUE(sse);
  EXPECT_EQ(std::get<SseConfig>(*sse).url, "http://h/");
  EXPECT_EQ(std::get<SseConfig>(*sse).headers, (StringMap{{"X-A", "1"}}));
  auto http = read(R"({"url":"http://h/","transport":"http","headers":{"X-A":"1"}})");
  ASSERT_TRUE(http);
  EXPECT_EQ(std::get<StreamableHttpConfig>(*http).headers, (StringMap{{"X-A", "1"}}));

  struct Refused {
    const char* text;
    const char* error;
  };
  for (auto c : {Refused{"[1]", "server config must be a dict"},
                 Refused{R"({"args":[]})", "Invalid server config: must have 'command' or 'url'"},
                 Refused{R"({"command":3})", "Invalid server config: 'command' must be a str, not int"},
                 Refused{R"({"command":"srv","args":"server.py"})",
                         "Invalid server config: 'args' must be a list of str, not str"},
                 Refused{R"({"command":"srv","args":["-v",3]})",
                         "Invalid server config: 'args' item 1 must be a str, not int"},
                 Refused{R"({"command":"srv","env":{"A":"1","B":2.5}})",
                         "Invalid server config: 'env' value of 'B' must be a str, not float"},
                 Refused{R"({"command":"srv","env":["A=1"]})",
                         "Invalid server config: 'env' must be a dict of str, not list"},
                 Refused{R"({"command":"srv","cwd":1})", "Invalid server config: 'cwd' must be a str, not int"},
                 Refused{R"({"command":"srv","url":"http://h/"})",
                         "Invalid server config: 'command' and 'url' both given; a server has one of them"},
                 Refused{R"({"command":"srv","headers":{}})",
                         "Invalid server config: 'headers' is not used by a 'command' server"},
                 Refused{R"({"url":"http://h/","env":{}})",
                         "Invalid server config: 'env' is not used by a 'url' server"},
                 Refused{R"({"url":"http://h/","transport":7})",
                         "Invalid server config: 'transport' must be a str, not int"},
                 Refused{R"({"url":"http://h/","headers":{"X-B":false}})",
                         "Invalid server config: 'headers' value of 'X-B' must be a str, not bool"},
                 Refused{R"({"url":"http://h/","transport":"WS"})",
                         "Unknown transport: \"ws\" (expected 'sse' or 'streamable_http')"},
                 Refused{R"({"url":"u","transport":"a\u0001\u00e9\u0085"})",
                         "Unknown transport: \"a\\u{1}\u00e9\\u{85}\" (expected 'sse' or 'streamable_http')"}}) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(McpErrors, DisplayTexts) {
  EXPECT_EQ(McpError::Timeout().to_string(), "Operation timed out");
  EXPECT_EQ(no_answer("tools/list", std::chrono::milliseconds(1500)).to_string(),
            "Operation timed out: no answer to tools/list within 1.5 s");
  EXPECT_EQ(call_timed_out("s", "book", std::chrono::seconds(30), true).to_string(),
            "Operation timed out: tool 'book' of MCP server 's' gave no answer within 30 s; it may have run, so it is "
            "not sent again");
  EXPECT_EQ(call_timed_out("s", "book", std::chrono::seconds(30), false).to_string(),
            "Operation timed out: MCP server 's' did not read the call of tool 'book' within 30 s; nothing of it was "
            "sent");
  EXPECT_EQ(server_gone("s", "exited with status 2", "").to_string(), "Connection closed: MCP server 's' exited with status 2");
  EXPECT_FALSE(McpError::ConnectionClosed().never_sent());
  EXPECT_TRUE(McpError::ConnectionClosed().unsent().never_sent());
  EXPECT_EQ(McpError::ConnectionClosed().to_string(), "Connection closed");
  EXPECT_EQ(McpError::Server("Server not connected: a").to_string(), "Server error: Server not connected: a");
  EXPECT_EQ(McpError::from_http({http::HttpError::Kind::Timeout, "t"}).to_string(), "Operation timed out");
  EXPECT_EQ(McpError::from_http({http::HttpError::Kind::Connect, "refused"}).to_string(),
            "Transport error: Connection failed: refused");
  EXPECT_EQ(McpError::from_http({http::HttpError::Kind::Other, "odd"}).to_string(), "HTTP error: odd");
  EXPECT_EQ(McpError::Io(EPIPE).to_string(), "IO error: Broken pipe (os error 32)");
}

TEST(McpHttp, HeadersAndEventStreamAnswers) {
  auto merged = default_headers({{"X-Key", "a"}, {"x-key", "b"}});
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ(merged->front().second, "b");
  EXPECT_EQ(default_headers({{"bad name", "v"}}).error().to_string(),
            "Transport error: Invalid header name: invalid HTTP header name");
  EXPECT_FALSE(default_headers({{"X", std::string("a\x7f")}}).has_value());
  EXPECT_TRUE(default_headers({{"X", "a\tb"}}).has_value());

  // A notification first, an answer for another id, then ours spread over
  // several data lines; "data:" with and without a blank both count.
  std::string body =
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      "data:{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":1}\r\n\r\n"
      "data: {\"jsonrpc\":\"2.0\",\n"
      "data:  \"id\":5,\n"
      "data:  \"result\":\"mine\"}\n\n";
  auto found = parse_sse_for_response(body, 5);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->result, Value("mine"));
  EXPECT_FALSE(parse_sse_for_response(body, 6).has_value());
  // The last event needs no closing blank line.
  EXPECT_TRUE(parse_sse_for_response("data: {\"jsonrpc\":\"2.0\",\"id\":6}", 6).has_value());

  // One event whose data lines are whole messages of their own: a
  // notification, then the answer (also when the answer comes first, and
  // among a line that is no JSON at all).
  const struct {
    const char* body;
    bool found;
  } lines[] = {
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":\"mine\"}\n\n", true},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":\"mine\"}\r\n"
       "data:{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\r\n\r\n", true},
      {"data: not json\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":\"mine\"}\n", true},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":1}\ndata: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":1}\n\n",
       false},
  };
  for (const auto& c : lines) {
    auto r = parse_sse_for_response(c.body, 3);
    ASSERT_EQ(r.has_value(), c.found) << c.body;
    if (c.found) {
      EXPECT_EQ(r->result, Value("mine")) << c.body;
    }
  }
}

// --- stdio -----------------------------------------------------------------------------

std::string python() {
  const char* p = std::getenv("KAVRO_TEST_PYTHON");
  return p ? p : "python3";
}

StdioConfig raw_peer(const std::string& mode) {
  const char* src = std::getenv("KAVRO_SOURCE_DIR");
  StdioConfig c;
  c.command = python();
  c.args = {std::string(src ? src : ".") + "/tests/mcp/peers/raw_stdio_server.py", mode};
  return c;
}

// The line peer in `mode`, its received lines logged to a file of its own,
// removed with this.
struct LoggedPeer {
  std::filesystem::path log;
  StdioConfig config;

  LoggedPeer(const std::string& mode, const std::string& tag)
      : log(std::filesystem::temp_directory_path() / fmt::format("raw_stdio_{}_{}", tag, ::getpid())),
        config(raw_peer(mode)) {
    std::filesystem::remove(log);
    config.env["RAW_STDIO_LOG"] = log.string();
  }
  ~LoggedPeer() { std::filesystem::remove(log); }

  // The messages received (whole lines of JSON).
  std::vector<Value> received() const {
    std::ifstream in(log);
    std::vector<Value> out;
    for (std::string line; std::getline(in, line);) {
      if (auto message = json::parse(line)) out.push_back(std::move(*message));
    }
    return out;
  }
  // The tools called, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> names;
    for (const auto& m : received()) {
      if (m.value("method", "") == "tools/call") names.push_back(m.at("params").at("name").get<std::string>());
    }
    return names;
  }
  std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& m : received()) n += m.value("method", "") == method;
    return n;
  }
  std::string text() const {
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

template <class T>
T run(rt::Task<T> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed");
  return std::move(*r);
}

rt::Task<McpResult<std::unique_ptr<StdioTransport>>> start(StdioConfig c,
                                                          std::chrono::milliseconds wait = kAnswerTimeout) {
  TransportOptions options{"raw", wait};
  co_return co_await StdioTransport::create(std::move(c), std::move(options));
}

// "{id};" for an answer, else the error's text and ";".
rt::Task<std::string> outcome(Transport& t, JsonRpcRequest r) {
  auto a = co_await t.request(std::move(r));
  if (!a) co_return a.error().to_string() + ";";
  co_return std::to_string(*a->id.as_number()) + ";";
}

rt::Task<std::string> notified(Transport& t, JsonRpcRequest r) {
  auto n = co_await t.notify(std::move(r));
  if (!n) co_return n.error().to_string() + ";";
  co_return std::string("n;");
}

rt::Task<int> close_twice(Transport& t) {
  co_await t.close();
  co_await t.close();
  co_return 0;
}

class StdioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(StdioTest, IdsBannerLinesSplitLinesAndChildExit) {
  LoggedPeer peer("tools", "ids");
  auto t = run(start(peer.config));
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  StdioTransport& tr = **t;
  JsonRpcRequest init = JsonRpcRequest::create("initialize", InitializeParams().to_json(), 0);
  JsonRpcRequest initialized = JsonRpcRequest::notification("notifications/initialized");
  JsonRpcRequest list = JsonRpcRequest::create("tools/list", std::nullopt, 0);
  // The child exits without answering this one: the waiting request ends at once.
  JsonRpcRequest exit_call = JsonRpcRequest::create("tools/call", Value{{"name", "exit"}}, 0);
  std::string out = run(outcome(tr, init));
  out += run(notified(tr, initialized));
  out += run(outcome(tr, list));
  out += run(outcome(tr, exit_call));
  out += run(outcome(tr, list));
  // The waiting request, and every one after it, learn how the server ended.
  EXPECT_EQ(out, "1;n;2;Connection closed: MCP server 'raw' exited with status 0;"
                 "Connection closed: MCP server 'raw' exited with status 0;");
  EXPECT_FALSE(tr.is_connected());

  const std::string seen = peer.text();
  EXPECT_NE(seen.find("\"id\":1}\n"), std::string::npos);
  EXPECT_NE(seen.find("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"), std::string::npos);

  run(close_twice(tr));
  EXPECT_EQ(run(outcome(tr, list)), "Connection closed: MCP server 'raw' exited with status 0;");
  EXPECT_FALSE(tr.pid().has_value());
  EXPECT_EQ(live_children(), 0u);
}

TEST_F(StdioTest, CloseWakesAWaitingRequest) {
  auto t = run(start(raw_peer("tools")));
  ASSERT_TRUE(t.has_value());
  StdioTransport& tr = **t;
  JsonRpcRequest hang = JsonRpcRequest::create("tools/call", Value{{"name", "hang"}}, 0);
  auto waiting = rt::spawn(outcome(tr, std::move(hang)));
  // Let the request reach the child before closing (the outcome is the same
  // either way: no answer can come any more).
  ::usleep(100000);
  run(close_twice(tr));
  EXPECT_EQ(waiting.blocking_join().value_or("lost"), "Connection closed;");
  EXPECT_EQ(live_children(), 0u);
}

TEST_F(StdioTest, SpawnFailureAndDropReapsTheChild) {
  StdioConfig missing;
  missing.command = "/nonexistent/server";
  auto t = run(start(missing));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().to_string(), "Failed to spawn process: /nonexistent/server : No such file or directory (os error 2)");

  auto alive = run(start(raw_peer("tools")));
  ASSERT_TRUE(alive.has_value());
  int pid = *(*alive)->pid();
  EXPECT_EQ(live_children(), 1u);
  alive->reset();  // dropped without close
  for (int i = 0; i < 500 && live_children() != 0; ++i) ::usleep(10000);
  EXPECT_EQ(live_children(), 0u);
  EXPECT_NE(::kill(pid, 0), 0);  // gone from the process table, not a zombie
}

// "{error};{unsent}" of a request's outcome ("answered" when it was answered).
rt::Task<std::string> attempt(Transport& t, JsonRpcRequest r) {
  auto a = co_await t.request(std::move(r));
  if (a) co_return "answered";
  co_return a.error().to_string() + (a.error().never_sent() ? ";unsent" : ";sent");
}

TEST_F(StdioTest, TheAnswerWaitCoversTheQueueAndALineStillQueuedIsNeverWritten) {
  // A 4 MiB line first, against a server that reads 64 KiB every 80 ms:
  // writing it takes about five seconds. A request queued behind it (a
  // second later, time enough for the long one to be queued even under a
  // sanitizer) whose wait runs out meanwhile is withdrawn whole (its failure
  // says nothing was sent); the long one was being written, so it may have
  // been read.
  LoggedPeer peer("faults", "wait");
  peer.config.env["RAW_STDIO_READ_DELAY"] = "0.08";
  auto t = run(start(peer.config, std::chrono::milliseconds(1500)));
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  Transport& tr = **t;
  auto big = rt::spawn(attempt(tr, JsonRpcRequest::create(
                                       "tools/call", Value{{"name", "hang"}, {"arguments", {{"blob", std::string(4 << 20, 'x')}}}}, 0)));
  ::usleep(1000000);
  EXPECT_EQ(run(attempt(tr, JsonRpcRequest::create("tools/call", Value{{"name", "echo"}}, 0))),
            "Operation timed out: no answer to tools/call within 1.5 s;unsent");
  EXPECT_EQ(big.blocking_join().value_or("lost"), "Operation timed out: no answer to tools/call within 1.5 s;sent");
  // Once the long line is through, the connection serves again.
  for (int i = 0; i < 100 && peer.calls().empty(); ++i) ::usleep(100000);
  EXPECT_EQ(run(attempt(tr, JsonRpcRequest::create("tools/call", Value{{"name", "echo"}}, 0))), "answered");
  EXPECT_EQ(peer.calls(), (std::vector<std::string>{"hang", "echo"}));
  run(close_twice(tr));
}

// --- the client over the line peer --------------------------------------------------------

std::string called(const McpResult<CallToolResult>& r) {
  if (!r) return r.error().to_string() + ";";
  return std::get<TextContent>(r->content[0]).text + ";";
}

rt::Task<std::string> client_walk(McpClient& client, Value args) {
  std::string out;
  auto connected = co_await client.connect_all();
  out += connected ? std::string("connected;") : connected.error().to_string() + ";";
  auto listed = co_await client.list_tools();
  for (const auto& t : listed) out += t.server + ":" + t.tool.name + ";";
  out += called(co_await client.call_tool("raw", "echo", std::move(args)));
  out += called(co_await client.call_tool("raw", "echo", Value()));
  out += called(co_await client.call_tool("bare", "echo", Value()));
  out += called(co_await client.call_tool("nowhere", "echo", Value()));
  co_await client.disconnect();
  co_return out;
}

TEST_F(StdioTest, ClientHandshakePaginationAndToolChecks) {
  McpClient client("c");
  client.add_server("raw", raw_peer("tools"));
  client.add_server("bare", raw_peer("no_tools"));
  Value args = Value{{"k", 1}};
  // Every page of tools/list is cached; a server without the tools
  // capability gets no tools/list and has no tools.
  EXPECT_EQ(run(client_walk(client, std::move(args))),
            "connected;raw:echo;raw:exit;raw:last;{\"k\": 1};null;Tool not found: echo;"
            "Server error: Server not connected: nowhere;");
  EXPECT_EQ(live_children(), 0u);
}

rt::Task<std::string> listed_names(McpClient& client) {
  std::string out;
  auto connected = co_await client.connect_all();
  if (!connected) co_return connected.error().to_string();
  for (const auto& t : co_await client.list_tools()) out += t.tool.name + ";";
  co_await client.disconnect();
  co_return out;
}

TEST_F(StdioTest, ToolPagesThatRepeatACursorListEachToolOnce) {
  // A page handing out the cursor it was asked with, and pages leading back
  // to an earlier one: the walk stops at the repeated cursor, and a tool
  // listed on several pages is kept once, in its first place.
  for (auto [mode, names] : {std::pair{"repeat_cursor", "echo;exit;"}, std::pair{"cursor_loop", "echo;exit;last;"}}) {
    McpClient client("c");
    client.add_server("raw", raw_peer(mode));
    EXPECT_EQ(run(listed_names(client)), names) << mode;
  }
}

rt::Task<int> disconnected(McpClient& client) {
  co_await client.disconnect();
  co_return 0;
}

TEST_F(StdioTest, ACallTheServerReadIsNotSentAgainWhenItsConnectionEnds) {
  // The server reads the call and exits without answering: the call may
  // have done its work, so it fails, saying how the server ended, and is not
  // sent to a new server. The next call finds the connection gone before
  // anything left, and is sent once over a new one.
  LoggedPeer peer("tools", "once");
  McpClient client("c");
  client.add_server("raw", peer.config);
  ASSERT_TRUE(run(client.connect_all()).has_value());
  EXPECT_EQ(called(run(client.call_tool("raw", "exit", Value()))),
            "Connection closed: MCP server 'raw' exited with status 0;");
  EXPECT_EQ(called(run(client.call_tool("raw", "echo", Value{{"k", 1}}))), "{\"k\": 1};");
  run(disconnected(client));
  EXPECT_EQ(peer.calls(), (std::vector<std::string>{"exit", "echo"}));
}

rt::Task<std::vector<std::string>> echo_together(McpClient& client, int n) {
  std::vector<rt::JoinHandle<McpResult<CallToolResult>>> calls;
  for (int i = 0; i < n; ++i) calls.push_back(rt::spawn(client.call_tool("raw", "echo", Value{{"k", i}})));
  std::vector<std::string> out;
  for (auto& call : calls) {
    auto r = co_await call.join();
    out.push_back(r ? called(*r) : "lost;");
  }
  co_return out;
}

TEST_F(StdioTest, CallsTogetherShareOneConnectionAndMakeANewOneOnce) {
  // Eight calls at once on one connection each get their own answer. Then
  // the server stops reading its input (it closes it): eight more calls all
  // find the pipe refusing their lines, nothing of them sent, and one new
  // connection serves all of them.
  LoggedPeer peer("faults", "together");
  McpClient client("c");
  client.add_server("raw", peer.config);
  ASSERT_TRUE(run(client.connect_all()).has_value());
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.push_back(fmt::format("{{\"k\": {}}};", i));
  EXPECT_EQ(run(echo_together(client, 8)), expected);
  EXPECT_EQ(called(run(client.call_tool("raw", "close_input", Value()))), "closed;");
  EXPECT_EQ(run(echo_together(client, 8)), expected);
  run(disconnected(client));
  EXPECT_EQ(peer.count("initialize"), 2u);
}

TEST_F(StdioTest, InterruptEndsTheCallInFlightAndStaleOnesSendNothing) {
  LoggedPeer peer("faults", "interrupt");
  auto calls_seen = [&] { return peer.calls().size(); };
  McpClient client("c");
  client.add_server("raw", peer.config);
  ASSERT_TRUE(run(client.connect_all()).has_value());
  const uint64_t before = client.interrupter()->generation();
  auto hung = rt::spawn(client.call_tool("raw", "hang", Value()));
  for (int i = 0; i < 500 && calls_seen() == 0; ++i) ::usleep(10000);
  ASSERT_EQ(calls_seen(), 1u);

  const auto started = std::chrono::steady_clock::now();
  client.interrupter()->interrupt();
  auto ended = hung.blocking_join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(called(*ended), "Connection closed;");
  // At once, not after the 30 s answer wait; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Asked for before the interrupt: stops without sending anything.
  EXPECT_EQ(called(run(client.call_tool("raw", "echo", Value{{"k", 1}}, before))), "Connection closed;");
  // The connection was not given up: a call asked for now is served on it.
  EXPECT_EQ(called(run(client.call_tool("raw", "echo", Value{{"k", 2}}))), "{\"k\": 2};");
  run(disconnected(client));
  EXPECT_EQ(calls_seen(), 2u);  // the hang once, the last echo; nothing sent again
  EXPECT_EQ(live_children(), 0u);
}

// --- SSE connect against loopback peers that stall ------------------------------------

// A loopback listener that writes `reply` on every connection it accepts (or
// nothing) and then holds it open, silent, until it is destroyed; with
// `post_reply`, a connection whose request is a POST gets that instead.
class StallingPeer {
 public:
  explicit StallingPeer(std::string reply, std::string post_reply = {})
      : reply_(std::move(reply)), post_reply_(std::move(post_reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        accepted_.fetch_add(1);  // counted before the client can see the reply
        const std::string& reply = !post_reply_.empty() && is_post(c) ? post_reply_ : reply_;
        if (!reply.empty()) (void)!::write(c, reply.data(), reply.size());
        conns_.push_back(c);
      }
    });
  }
  ~StallingPeer() {
    stop_.store(true);
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/sse", port_); }
  int accepted() const { return accepted_.load(); }

 private:
  // Looks at the request's first bytes without taking them (the client
  // sends its request at once; a silent one counts as no POST).
  static bool is_post(int c) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char head[5] = {};
    return ::recv(c, head, 4, MSG_PEEK | MSG_WAITALL) == 4 && std::string_view(head, 4) == "POST";
  }

  std::string reply_;
  std::string post_reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

// Connects; with `then_request`, sends one request after it and adds its outcome.
rt::Task<std::string> sse_connect(std::string url, std::chrono::milliseconds bound, bool then_request) {
  SseConfig cfg(std::move(url));
  TransportOptions options{"sse", kAnswerTimeout};
  auto t = co_await SseTransport::create(std::move(cfg), std::move(options));
  if (!t) co_return t.error().to_string();
  auto opened = co_await (*t)->connect(bound);
  if (!opened) co_return opened.error().to_string();
  if (!then_request) co_return "connected";
  auto answer = co_await (*t)->request(JsonRpcRequest::create("tools/list", std::nullopt, 0));
  co_return "connected; " + (answer ? std::string("answered") : answer.error().to_string());
}

TEST(McpSse, ConnectTakesTheHeadAloneAndOnlyASameOriginEndpoint) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  const struct {
    std::string reply;
    bool then_request;
    std::string outcome;  // "{url}" stands for the peer's URL
    int connections;      // the peer accepted, the GET included; 0: not checked
  } cases[] = {
      {"", false, "Operation timed out", 0},  // accepts, never answers
      // A server may say nothing (or only comment) until it is asked.
      {head, false, "connected", 0},
      {head + ": only a comment\n\n", false, "connected", 0},
      {head + "data: {\"sess", false, "connected", 0},
      {head + "event: endpoint\ndata: /messages/?session_id=ab\n\n", false, "connected", 0},
      {head + "data: {\"session\":\"s1\"}\n\n", false, "connected", 0},
      // A stream that ends at once leaves the request nothing to wait on.
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true, "connected; Connection closed", 0},
      // Nothing is posted, there or anywhere.
      {head + "event: endpoint\ndata: http://evil.example/messages/\n\n", true,
       "connected; Transport error: SSE endpoint refused: http://evil.example/messages/ is not on the origin of {url}",
       1},
  };
  const auto bound = std::chrono::milliseconds(400);
  for (const auto& c : cases) {
    StallingPeer peer(c.reply);
    auto started = std::chrono::steady_clock::now();
    std::string outcome = run(sse_connect(peer.url(), bound, c.then_request));
    auto took = std::chrono::steady_clock::now() - started;
    std::string expected = c.outcome;
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, peer.url());
    EXPECT_EQ(outcome, expected) << c.reply;
    // Generous: the bound and the endpoint grace, plus a loaded machine's slack.
    EXPECT_LT(took, bound + kEndpointGrace + std::chrono::seconds(5)) << c.reply;
    if (c.connections > 0) {
      EXPECT_EQ(peer.accepted(), c.connections) << c.reply;
    }
  }
}

// Connects within `bound` and sends one request, which waits up to 60 s.
rt::Task<McpResult<JsonRpcResponse>> sse_first_request(std::string url, std::chrono::milliseconds bound) {
  TransportOptions options{"sse", std::chrono::seconds(60)};
  auto t = co_await SseTransport::create(SseConfig(std::move(url)), std::move(options));
  if (!t) co_return std::unexpected(std::move(t.error()));
  if (auto opened = co_await (*t)->connect(bound); !opened) co_return std::unexpected(std::move(opened.error()));
  auto answer = co_await (*t)->request(JsonRpcRequest::create("initialize", std::nullopt, 0));
  co_await (*t)->close();
  co_return answer;
}

// A stream that opens and never names its endpoint, from a server whose
// stream URL refuses POSTs: the message waits for the endpoint event until
// the connection's bound from the stream's opening, then fails saying so,
// having reached no server (nothing to call off, safe to send elsewhere).
TEST(McpSse, AnEndpointThatNeverComesFailsAtTheConnectionsBound) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  const std::string refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
  // One bound below the first-event grace, one above it: the wait ends at
  // whichever is later, never before the bound.
  for (const auto bound : {std::chrono::milliseconds(400), std::chrono::milliseconds(3500)}) {
    StallingPeer peer(head + ": a comment is no event\n\n", refused);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run(sse_first_request(peer.url(), bound));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome) << bound.count();
    EXPECT_EQ(outcome.error().to_string(),
              fmt::format("HTTP error: SSE server named no endpoint within {} of opening its stream, and its "
                          "stream's URL refused the message: 405 Method Not Allowed",
                          bound < std::chrono::seconds(1) ? "0.4 s" : "3.5 s"));
    EXPECT_TRUE(outcome.error().never_sent());
    EXPECT_GE(took, bound);
    // Generous: far below the 60 s answer wait it would otherwise take.
    EXPECT_LT(took, bound + kEndpointGrace + std::chrono::seconds(20)) << bound.count();
    EXPECT_EQ(peer.accepted(), 2);  // the stream and one POST, not sent again
  }
}

TEST(McpRecords, IdShownByAnUnreadableAnswer) {
  const struct {
    const char* text;
    std::optional<uint64_t> id;
    bool from_server = false;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"x":tru}})", 7},
      // A top-level "method" makes it the server's own, before or after the id.
      {R"({"jsonrpc":"2.0","id":3,"params":{"pad":"x"},"method":"ping"})", std::nullopt, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"\xff}", std::nullopt, true},
      {R"({"method":"sampling/createMessage","params":{},"id":3,"x":)", std::nullopt, true},
      {R"({"id":"srv-7","method":null})", std::nullopt, true},
      {R"({"id":3,"result":{"method":"nested"},"methods":1,"m\ethod":2})", 3},
      {R"({"id":3,"result":0})", 3},
      {R"( { "jsonrpc" : "2.0" , "id" : 18446744073709551615 , "result")", UINT64_MAX},
      // Found past members whose values hold brackets, commas and quotes.
      {R"({"result":{"a":[1,{"id":2}],"s":"\"},{id\":3"},"id":9})", 9},
      {R"({"jsonrpc":"2.0","id":7)", std::nullopt},  // cut before the id is known to be whole
      {R"({"jsonrpc":"2.0","id":1.5,"result":0})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":-1,"result":0})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":"7","result":0})", std::nullopt},
      {R"({"jsonrpc":"2.0","result":{"id":4}})", std::nullopt},
      {R"([{"id":4}])", std::nullopt},
      {R"({"result":"unterminated, "id":4})", std::nullopt},
      {R"({"id":18446744073709551616,"result":0})", std::nullopt},
      {R"({"i\d":5,"id":6})", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_request_id(std::string_view(c.text)), c.id) << c.text;
    // The same, fed a byte at a time, as a line too long to keep is read.
    RequestIdScanner scanner;
    for (const char& ch : std::string_view(c.text)) scanner.feed(std::string_view(&ch, 1));
    EXPECT_EQ(scanner.id(), c.id) << c.text;
    EXPECT_EQ(scanner.from_server(), c.from_server) << c.text;
  }
}

}  // namespace
}  // namespace kavro::mcp
