// The Anthropic Messages provider: model ids "anthropic/<model>" (or a bare
// model id), one POST of a Messages body to "{base}/v1/messages" with the key
// in "x-api-key", answered with one message object or a server-sent-event
// stream of typed events. Retries, spans ("anthropic") and costs as every
// HTTP provider. The API has no system role: the system prompt, the
// request's system messages and the JSON-output instruction all go into
// "system", in that order. It hosts web search and web fetch.
//
// The stream is cut into events by the splitter every SSE peer shares
// (http::SseSplitter), so characters and events split across network
// pieces decode as sent and a last event without its blank line still counts.
// A tool-use block yields no chunk of its own: its call (arguments the block
// start's "input", replaced by the JSON its "input_json_delta" fragments spell
// when there are any) is one of the completed answer's tool calls, as from
// generate. An "error" event, or a 2xx body that is one JSON error document
// instead of events, ends the stream with the service's message.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "lm/core/body_chunk_source.h"
#include "lm/core/http_provider.h"
#include "lm/core/interface.h"
#include "lm/core/retry.h"
#include "http/sse.h"
#include "lm/core/provider_call.h"

namespace kavro::lm::anthropic {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";

struct AnthropicConfig {
  std::string api_key;
  std::string base_url{kDefaultBaseUrl};
  std::string api_version = "2023-06-01";
  std::chrono::milliseconds timeout{30000};
  RetryConfig retry;

  static Result<AnthropicConfig> from_env();
};

Status validate_request(const GenerateRequest& request);

struct ContentBlock {
  enum class Kind : uint8_t { Text, ToolUse, ToolResult };
  Kind kind = Kind::Text;
  std::string text;         // Text
  std::string id;           // ToolUse
  std::string name;         // ToolUse
  json::Value input;        // ToolUse
  std::string tool_use_id;  // ToolResult
  std::string content;      // ToolResult

  json::Record to_json() const;
};

struct AnthropicMessage {
  std::string role;
  std::vector<ContentBlock> content;

  static AnthropicMessage from_sdk_message(const Message& message);
  json::Record to_json() const;
};

struct AnthropicTool {
  std::string name;
  std::optional<std::string> description;
  json::Value input_schema;

  json::Value to_value() const;
};

struct MessagesPayload {
  std::string model;
  std::vector<AnthropicMessage> messages;
  std::optional<std::string> system;
  uint32_t max_tokens = 1024;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<bool> stream;
  std::vector<json::Value> tools;
  std::optional<json::Value> tool_choice;

  static Result<MessagesPayload> from_request(const GenerateRequest& request, bool stream);
  json::Record to_json() const;
  std::string to_string() const;
};

// The "usage" object of answers and stream events.
struct Usage {
  std::optional<uint32_t> input_tokens;
  std::optional<uint32_t> output_tokens;
  std::optional<uint32_t> cache_creation_input_tokens;
  std::optional<uint32_t> cache_read_input_tokens;

  // `type_name` names the record in a type error (Bedrock carries the same
  // record under its own name).
  static Result<Usage> read(const json::Value& v, std::string_view type_name = "struct Usage");
  json::Value to_json() const;
};

// Input includes both cache counts; the total needs input and output.
std::optional<lm::Usage> convert_usage(const std::optional<Usage>& usage);

struct TextBlockResponse {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<json::Value> input;

  json::Value to_json() const;
};

struct MessagesResponse {
  std::string id;
  std::string model;
  std::vector<TextBlockResponse> content;
  std::optional<std::string> stop_reason;
  std::optional<Usage> usage;

  static Result<MessagesResponse> parse(std::string_view body);
  static Result<MessagesResponse> read(const json::Value& v);
  json::Value to_json() const;
  Result<GenerateResponse> into_generate_response(const ResponseFormat& format) &&;
};

// The accumulator of one stream.
struct PartialResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> stop_reason;
  std::optional<Usage> usage;

  Result<GenerateResponse> into_generate_response(std::string text, std::vector<ToolCall> tool_calls,
                                                  ResponseFormat format) &&;
};

// Turns body pieces into stream items. The ChunkSource of build_stream and
// the benchmark drive it; feed() and finish() return the items they made,
// the last one an error or the completed chunk once finished() is true.
// What it keeps for the completed chunk is bounded by `max_kept`.
class AnthropicStreamDecoder {
 public:
  explicit AnthropicStreamDecoder(ResponseFormat format, std::size_t max_kept = kMaxKeptBytes)
      : format_(std::move(format)), kept_(max_kept) {}
  std::vector<Result<StreamChunk>> feed(std::string_view piece);
  // At the end of the body.
  std::vector<Result<StreamChunk>> finish();
  bool finished() const { return finished_; }
  // The answer's content type, named when the body is no event stream.
  void set_content_type(std::string content_type) { content_type_ = std::move(content_type); }

  // Appends the items of one event's data text (for tests and benchmarks).
  void handle_data(std::string_view data, std::vector<Result<StreamChunk>>& out);

 private:
  // A tool-use block: none of it is streamed as chunks.
  struct ToolBlock {
    std::optional<std::size_t> call;  // index into tool_calls_; none without an id and a name
    std::string partial_json;
  };
  void complete(std::vector<Result<StreamChunk>>& out);
  void end_with(SdkError error, std::vector<Result<StreamChunk>>& out);

  // Counts `n` more kept bytes; past the limit the stream ends with its error.
  bool keep(std::size_t n, std::vector<Result<StreamChunk>>& out);

  ResponseFormat format_;
  KeptBytes kept_;
  http::SseSplitter splitter_;
  StreamBodyStart start_;
  std::string content_type_;
  PartialResponse partial_;
  std::string text_;
  std::vector<ToolCall> tool_calls_;
  std::map<uint32_t, ToolBlock> tool_blocks_;  // by block index
  std::optional<uint32_t> current_index_;
  bool current_thinking_ = false;
  bool finished_ = false;
};

StreamHandle build_stream(HttpResponse response, ResponseFormat format);

class AnthropicProvider : public HttpProvider<AnthropicProvider, AnthropicConfig> {
 public:
  static constexpr std::string_view kProvider = "anthropic";
  static constexpr std::array kBuiltInTools{BuiltInTool::WebSearch, BuiltInTool::WebFetch};

 private:
  KAVRO_LM_HTTP_PROVIDER_STEPS(AnthropicProvider, AnthropicConfig);
};

}  // namespace kavro::lm::anthropic
