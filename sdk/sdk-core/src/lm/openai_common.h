// The Chat Completions wire format shared by the Chat Completions engine, its
// presets and Azure OpenAI, and the call steps the OpenAI-style engines share.
//
//   chat_records.cc  the request body, the reasoning-model rule and its
//                    once-per-process warning, the response records and their
//                    conversion, the streamed-frame decoder;
//   openai_calls.cc  input checks, model prefixes, sending, tracing.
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
#include "lm/interface.h"
#include "lm/retry.h"

namespace kavro::lm::openai_common {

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
  std::optional<std::string> user;
  std::optional<ResponseFormat> response_format;  // never Text
  std::vector<ToolDefinition> tools;
  std::optional<json::Value> tool_choice;

  static ChatCompletionPayload from_request(const GenerateRequest& request, std::string model, bool stream);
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
  json::Value to_json() const;
  Result<GenerateResponse> into_generate_response(ResponseFormat format) &&;
};

// The one JSON value a text holds; "failed to parse JSON response: {e}".
Result<json::Value> parse_json_value(std::string_view text);
// The structured-output rule for a finished answer text.
Result<std::optional<json::Value>> structured_object(std::string_view text, const ResponseFormat& format);
std::optional<Usage> convert_usage(const std::optional<ApiUsage>& usage);

// Reading helpers shared by the readers of provider records.
// "invalid type: {JSON type name}, expected {expected}".
SdkError type_error(const json::Value& v, std::string_view expected);
Result<std::optional<uint32_t>> read_opt_u32(const json::Value& obj, std::string_view key);
Result<std::optional<uint64_t>> read_opt_u64(const json::Value& obj, std::string_view key);
Result<std::optional<std::string>> read_opt_string(const json::Value& obj, std::string_view key);
Result<std::string> read_string(const json::Value& obj, std::string_view key);
Result<ApiUsage> read_usage(const json::Value& v);

struct PartialToolCall {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};

struct ApiToolCallDelta {
  uint64_t index = 0;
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
// whether the stream is finished.
class ChatStreamState {
 public:
  explicit ChatStreamState(ResponseFormat format) : format_(std::move(format)) {}
  bool handle_data(std::string_view data, std::vector<Result<StreamChunk>>& out);

 private:
  ResponseFormat format_;
  PartialResponse partial_;
  std::string text_;
  bool block_started_ = false;
  json::Document doc_;
  ChatCompletionChunk chunk_;  // the frame being read; its buffers are kept
};

SdkError format_streaming_error(const HttpError& error, uint64_t timeout_secs);

StreamHandle build_stream(HttpResponse response, ResponseFormat format, uint64_t timeout_secs);
StreamHandle stream_handle_from_response(HttpResponse response, ResponseFormat format, uint64_t timeout_secs);

// Shared URL and id helpers.
using http::join_url;
std::string trim_unicode(std::string_view text);

// The call steps the OpenAI-style engines share. `api` names the API in
// messages ("OpenAI Chat", "Azure OpenAI", ...).

// An environment variable used as read when it is set and not blank.
std::optional<std::string> optional_var(std::string_view name);
// A request must carry a system prompt or at least one message.
Status check_has_input(const GenerateRequest& request, std::string_view api);
// The trimmed model id; with a prefix configured, the id must read
// "<prefix>/<model>" and the part after the slash is returned.
Result<std::string> normalize_prefixed_model(std::string_view model, const std::optional<std::string>& prefix,
                                             std::string_view api);
// Sends one prepared request, retried as the configuration says; every
// attempt resends the same request.
rt::Task<Result<HttpResponse>> send_prepared(const HttpClient& client, std::string_view provider,
                                             const RetryConfig& retry, HttpRequest prototype,
                                             std::optional<std::chrono::milliseconds> per_request,
                                             const RetryHooks* hooks);
// Reads a whole Chat Completions answer into a response carrying the
// provider's metadata.
rt::Task<Result<GenerateResponse>> read_chat_response(HttpResponse response, std::string_view provider,
                                                      ResponseFormat format);
// Reads a whole answer body and decodes it with `parse` (text -> Result<T>).
// A broken body reads "failed to parse {label} response: {why}", a body that
// does not decode "failed to parse {label} response: error decoding response
// body: {why}".
SdkError unreadable_answer(std::string_view label, const HttpError& error);
SdkError undecodable_answer(std::string_view label, const SdkError& error);
template <class Parse>
auto read_answer(HttpResponse& response, std::string_view label, Parse parse)
    -> rt::Task<decltype(parse(std::string_view()))> {
  auto text = co_await response.text();
  if (!text) co_return fail(unreadable_answer(label, text.error()));
  auto decoded = parse(std::string_view(*text));
  if (!decoded) co_return fail(undecodable_answer(label, decoded.error()));
  co_return decoded;
}
// A client timeout in whole seconds, as stream errors report it.
uint64_t whole_seconds(std::chrono::milliseconds timeout);

// Runs one call inside its GenAI span: the span records the request, then
// the answer (priced as `cost_provider`) or the error. `run` is kept alive
// until it finishes.
rt::Task<Result<GenerateResponse>> traced_generate(std::string_view provider, std::string_view cost_provider,
                                                   const GenerateRequest& request,
                                                   std::function<rt::Task<Result<GenerateResponse>>()> run);
rt::Task<Result<StreamHandle>> traced_stream(std::string_view provider, const GenerateRequest& request,
                                             std::function<rt::Task<Result<StreamHandle>>()> run);

}  // namespace kavro::lm::openai_common
