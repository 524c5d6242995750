// The Chat Completions wire format shared by the Chat Completions engine, its
// presets and Azure OpenAI (chat_format.cc): the request body, the
// reasoning-model rule and its once-per-process warning, the response records
// and their conversion, the streamed-frame decoder. The call steps every
// provider shares are lm/core/provider_call.h.
//
// Stream bodies are split into events by http::SseDecoder (http/sse.h), fed
// network pieces exactly as they arrive. What a peer controls is bounded: an
// event over http::kMaxEventBytes and a tool-call index at or over
// kMaxToolCalls fail the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.h"
#include "http/sse.h"
#include "http/url.h"
#include "json/document.h"
#include "json/json.h"
#include "lm/core/body_chunk_source.h"
#include "lm/core/interface.h"
#include "lm/core/provider_call.h"

namespace kavro::lm::chat_format {

inline constexpr std::size_t kMaxToolCalls = 128;

bool is_reasoning_model(std::string_view model);
void warn_dropped_sampling_params(std::string_view model, const GenerationConfig& config);

struct ApiToolCallFunction {
  std::string name;
  std::string arguments;
};
struct ApiToolCall {
  std::string id;
  std::string type;
  ApiToolCallFunction function;
};

struct ApiMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ApiToolCall>> tool_calls;

  static ApiMessage from_sdk_message(const Message& m);
  json::Record to_json() const;
};

struct ChatCompletionPayload {
  std::string model;
  std::vector<ApiMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> max_tokens;
  std::optional<uint32_t> max_completion_tokens;
  std::optional<bool> stream;
  bool include_usage = false;  // "stream_options": {"include_usage": true}
  std::optional<std::string> user;
  std::optional<ResponseFormat> response_format;  // never Text
  std::vector<ToolDefinition> tools;
  std::optional<json::Value> tool_choice;

  // `include_usage` asks a stream's service for a last chunk with usage.
  static ChatCompletionPayload from_request(const GenerateRequest& request, std::string model, bool stream,
                                            bool include_usage = false);
  json::Record to_json() const;
  std::string to_string() const;
};

struct ApiUsage {
  std::optional<uint32_t> prompt_tokens;
  std::optional<uint32_t> completion_tokens;
  std::optional<uint32_t> total_tokens;
  std::optional<std::optional<uint32_t>> prompt_tokens_details;  // outer: details present
};

struct ChoiceMessage {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::vector<ApiToolCall>> tool_calls;
};
struct ChatCompletionChoice {
  std::optional<uint32_t> index;
  std::optional<ChoiceMessage> message;
  std::optional<std::string> finish_reason;
};
struct ChatCompletionResponse {
  std::string id;
  std::string model;
  std::optional<uint64_t> created;
  std::vector<ChatCompletionChoice> choices;
  std::optional<ApiUsage> usage;

  static Result<ChatCompletionResponse> parse(std::string_view body);
  static Result<ChatCompletionResponse> read(const json::Value& document);
  json::Value to_json() const;
  Result<GenerateResponse> into_generate_response(ResponseFormat format) &&;
};

std::optional<Usage> convert_usage(const std::optional<ApiUsage>& usage);

Result<ApiUsage> read_usage(const json::Value& v);

struct PartialToolCall {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};

struct ApiToolCallDelta {
  // Absent from servers that write each call whole in one frame.
  std::optional<uint64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ChunkChoice {
  std::optional<std::string> content;
  std::optional<std::vector<ApiToolCallDelta>> tool_calls;
  std::optional<std::string> finish_reason;
};

struct ChatCompletionChunk {
  std::optional<std::string> id;
  std::vector<ChunkChoice> choices;
  std::optional<uint64_t> created;
  std::optional<std::string> model;
  std::optional<ApiUsage> usage;

  static Result<ChatCompletionChunk> parse(std::string_view data);
  // The same into `out`, reading through `doc`: a stream reads every frame
  // with one document and one chunk, whose buffers are reused. `out` is
  // unspecified after a failure. `utf8_checked`: `data` is known to be valid
  // UTF-8 (as http::SseDecoder hands it out).
  static Status parse_into(std::string_view data, json::Document& doc, ChatCompletionChunk& out,
                           bool utf8_checked = false);
};

struct PartialResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<uint64_t> created;
  std::optional<std::string> finish_reason;
  std::optional<ApiUsage> usage;
  std::vector<PartialToolCall> tool_calls;

  // Takes what the frame says; its id and model, when they changed, are
  // swapped in rather than copied (the frame's record keeps the earlier
  // buffers for the next frame).
  void update(ChatCompletionChunk& chunk);
  Status update_tool_calls(std::vector<ApiToolCallDelta> deltas);
  Result<GenerateResponse> into_generate_response(std::string text, ResponseFormat format) &&;
};

// Turns decoded frames into stream items; handle_data() appends the items of
// one event's data (valid UTF-8, as http::SseDecoder hands it out) and says
// whether the stream is finished. A frame holding "error" (a failure the
// service reports mid-answer) ends it as the API error of `provider`.
//
// What it keeps for the completed chunk (text, tool-call arguments) is
// bounded by `max_kept`: past it the stream ends with KeptBytes' error.
class ChatStreamState {
 public:
  ChatStreamState(ResponseFormat format, std::string_view provider, std::size_t max_kept = kMaxKeptBytes)
      : format_(std::move(format)), provider_(provider), kept_(max_kept) {}
  bool handle_data(std::string_view data, std::vector<Result<StreamChunk>>& out);

 private:
  ResponseFormat format_;
  std::string provider_;
  KeptBytes kept_;
  PartialResponse partial_;
  std::string text_;
  bool block_started_ = false;
  json::Document doc_;
  ChatCompletionChunk chunk_;  // the frame being read; its buffers are kept
};

SdkError format_streaming_error(const HttpError& error, uint64_t timeout_secs);

StreamHandle build_stream(HttpResponse response, ResponseFormat format, uint64_t timeout_secs,
                          std::string_view provider);
StreamHandle stream_handle_from_response(HttpResponse response, ResponseFormat format, uint64_t timeout_secs,
                                         std::string_view provider);

// Reads a whole Chat Completions answer into a response carrying the
// provider's metadata. A 2xx body holding "error" fails with the service's
// message; one that is no JSON names its content type and its start.
rt::Task<Result<GenerateResponse>> read_chat_response(HttpResponse response, std::string_view provider,
                                                      ResponseFormat format);

}  // namespace kavro::lm::chat_format
