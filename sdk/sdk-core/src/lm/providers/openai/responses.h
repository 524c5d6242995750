// The OpenAI Responses provider: model ids "openai/<model>" (or a bare model
// id), one POST of a Responses body to "{base}/responses", answered with one
// response object or a server-sent-event stream with named events. Its stream
// has its own event decoder that dispatches on the "event:" name; it completes
// only at "response.completed" and otherwise ends at an error: a body that
// ends before the completion is a cut answer, not a complete one, and a body
// that is one JSON error document instead of events fails with its message.
// The completed chunk carries the calls the completion lists, else those its
// function-call events spelt (an announced item, then fragments of its
// arguments).
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lm/core/body_chunk_source.h"
#include "lm/core/http_provider.h"
#include "lm/core/interface.h"
#include "lm/core/retry.h"
#include "lm/providers/openai/api_settings.h"

namespace kavro::lm::openai {

inline constexpr std::string_view kDefaultBaseUrl = kOpenAiDefaultBaseUrl;

struct OpenAiConfig : OpenAiApiSettings {
  OpenAiConfig() {
    path = "responses";
    model_prefix = "openai";
  }

  static Result<OpenAiConfig> from_env();
};

struct InputItem {
  enum class Kind : uint8_t { Message, FunctionCall, FunctionCallOutput } kind = Kind::Message;
  std::string role;                    // Message
  std::optional<std::string> content;  // Message
  std::string call_id;                 // FunctionCall, FunctionCallOutput
  std::string name;                    // FunctionCall
  std::string arguments;               // FunctionCall
  std::string output;                  // FunctionCallOutput
  json::Record to_json() const;
};

std::vector<InputItem> message_to_input_items(const Message& message);

struct ResponsesApiRequest {
  std::string model;
  std::variant<std::string, std::vector<InputItem>> input;
  std::optional<std::string> instructions;
  std::optional<std::string> previous_response_id;
  std::optional<bool> store;
  std::optional<bool> stream;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> max_output_tokens;
  std::optional<std::vector<json::Value>> tools;
  std::optional<json::Value> tool_choice;
  std::optional<std::vector<std::string>> modalities;
  std::optional<std::string> reasoning_effort;  // "reasoning": {"effort": ...}
  std::optional<json::Value> text;

  static ResponsesApiRequest from_request(const GenerateRequest& request, std::string model);
  json::Record to_json() const;
  std::string to_string() const;
};

// Output items of a response.
struct OutputItem {
  enum class Kind : uint8_t {
    Message, FunctionCall, ToolCall, Reasoning, WebSearchCall, CodeInterpreterCall, FileSearchCall, Unknown
  };
  Kind kind = Kind::Unknown;
  // Message: (type, text) pairs of its content.
  std::vector<std::pair<std::string, std::optional<std::string>>> content;
  std::string arguments;            // FunctionCall
  std::string call_id;              // FunctionCall
  std::string name;                 // FunctionCall
  std::string tool_name;            // ToolCall
  json::Value tool_arguments;       // ToolCall
  std::string id;                   // hosted tools
  std::string status;               // hosted tools
  json::Value extra = json::Value::object();  // hosted tools: every other key

  static Result<OutputItem> read(const json::Value& v);
};

struct ResponsesUsage {
  std::optional<uint32_t> input_tokens;
  std::optional<uint32_t> output_tokens;
  std::optional<uint32_t> total_tokens;
  std::optional<std::optional<uint32_t>> cached_tokens;  // outer: details present
};
std::optional<Usage> convert_usage(const std::optional<ResponsesUsage>& usage);

struct ResponsesApiResponse {
  std::string id;
  int64_t created_at = 0;
  std::string model;
  std::string status;
  std::vector<OutputItem> output;
  std::optional<ResponsesUsage> usage;
  std::optional<json::Value> error;
  std::optional<json::Value> incomplete_details;

  static Result<ResponsesApiResponse> read(const json::Value& v);
  static Result<ResponsesApiResponse> parse(std::string_view text);
  std::optional<SdkError> status_error() const;
  std::string output_text() const;
};

std::optional<std::string> extract_openai_error_message(const json::Value& v);
std::vector<ToolCall> tool_calls_from_output(const std::vector<OutputItem>& items);
std::string built_in_tool_arguments(const json::Value& extra);
SdkError openai_streaming_error(std::string_view data);

// The stream decoder, fed body pieces; see build_responses_stream. The text
// of two output parts (two message items, say) is joined with a line break,
// as generate joins them. What it keeps for the completed chunk is bounded by
// `max_kept`.
class ResponsesStreamDecoder {
 public:
  explicit ResponsesStreamDecoder(ResponseFormat format, std::size_t max_kept = kMaxKeptBytes);
  // Items produced by one piece; finished() tells whether the stream ended.
  std::vector<Result<StreamChunk>> feed(std::string_view piece);
  // Items at the end of the body.
  std::vector<Result<StreamChunk>> finish();
  bool finished() const { return finished_; }
  // The answer's content type, named when the body is no event stream.
  void set_content_type(std::string content_type);

 private:
  struct State;
  void handle(const std::string& event, const std::string& data, std::vector<Result<StreamChunk>>& out);
  std::vector<Result<StreamChunk>> final_items();
  std::shared_ptr<State> state_;
  bool finished_ = false;
};

StreamHandle build_responses_stream(HttpResponse response, ResponseFormat format);

class OpenAiProvider : public HttpProvider<OpenAiProvider, OpenAiConfig> {
 public:
  static constexpr std::string_view kProvider = "openai";
  static constexpr bool kCarriesPreviousResponse = true;
  static constexpr std::array kBuiltInTools{BuiltInTool::WebSearch, BuiltInTool::CodeInterpreter,
                                            BuiltInTool::FileSearch};

  Result<std::string> normalize_model(std::string_view model) const;
  HttpRequest request() const;

 private:
  KAVRO_LM_HTTP_PROVIDER_STEPS(OpenAiProvider, OpenAiConfig);
};

}  // namespace kavro::lm::openai
