// The Google Gemini provider: model ids "google/<model>" (or a bare model
// id), one POST of a generateContent body to
// "{base}/{version}/models/{model}:generateContent" (":streamGenerateContent?alt=sse"
// for streams). The key travels in the "x-goog-api-key" header, never in the
// URL, so it cannot reach logs, spans or error texts; the model id is
// percent-encoded segment by segment and may not hold "." or ".." segments,
// so it cannot leave its place in the path. Retries, spans ("google") and
// costs as every HTTP provider; streams are split by the SSE splitter every
// peer shares. Function calls in answers become tool calls whose id is the
// function's name (Gemini answers a call by that name). The system prompt
// and the request's system messages are the parts of "system_instruction".
// It hosts web search (Google Search) only.
#pragma once

#include <array>
#include <chrono>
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

namespace kavro::lm::google {

inline constexpr std::string_view kDefaultBaseUrl = "https://generativelanguage.googleapis.com";

struct GoogleConfig {
  std::string api_key;
  std::string base_url{kDefaultBaseUrl};
  std::string api_version = "v1beta";
  std::chrono::milliseconds timeout{60000};
  RetryConfig retry;

  static Result<GoogleConfig> from_env();
};

Status validate_request(const GenerateRequest& request);
// The model id to place in the URL (not yet encoded).
Result<std::string> normalize_model(std::string_view model);

// --- request records (also read back from answers) -------------------------

struct GeminiFunctionCall {
  std::string name;
  json::Value args;
};

struct GeminiFunctionResponse {
  std::string name;
  json::Value response;
};

struct GeminiPart {
  std::optional<std::string> text;
  std::optional<GeminiFunctionCall> function_call;
  std::optional<GeminiFunctionResponse> function_response;

  json::Record to_json() const;
  json::Value to_value() const;
  static Result<GeminiPart> read(const json::Value& v);
  // A tool result for function `name`: the content as JSON, or {"result":
  // content} when it is not JSON.
  static GeminiPart function_result(std::string name, std::string_view content);
};

struct GeminiContent {
  std::optional<std::string> role;
  std::vector<GeminiPart> parts;

  // One message by itself (a tool result names its function by its call id;
  // GeminiPayload::from_request maps ids to names and joins results).
  static GeminiContent from_sdk_message(const Message& message);
  json::Record to_json() const;
};

struct GeminiGenerationConfig {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> max_output_tokens;
  std::optional<std::string> response_mime_type;
  std::optional<json::Value> response_schema;

  json::Record to_json() const;
};

struct GeminiFunctionDeclaration {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> parameters;
};

struct GeminiTool {
  std::vector<GeminiFunctionDeclaration> function_declarations;
  json::Value to_value() const;
};

struct GeminiFunctionCallingConfig {
  std::string mode;
  std::optional<std::vector<std::string>> allowed_function_names;
};

struct GeminiToolConfig {
  GeminiFunctionCallingConfig function_calling_config;
  json::Record to_json() const;
};

struct GeminiPayload {
  std::vector<GeminiContent> contents;
  std::optional<GeminiContent> system_instruction;
  std::optional<GeminiGenerationConfig> generation_config;
  std::vector<json::Value> tools;
  std::optional<GeminiToolConfig> tool_config;

  static Result<GeminiPayload> from_request(const GenerateRequest& request);
  json::Record to_json() const;
  std::string to_string() const;
};

// --- answer records ---------------------------------------------------------

struct GeminiUsageMetadata {
  std::optional<uint32_t> prompt_token_count;
  std::optional<uint32_t> candidates_token_count;
  std::optional<uint32_t> total_token_count;
  std::optional<uint32_t> cached_content_token_count;
};

struct GeminiContentResponse {
  std::vector<GeminiPart> parts;
};

struct GeminiCandidate {
  std::optional<GeminiContentResponse> content;
  std::optional<std::string> finish_reason;
};

// A whole generateContent answer, and also one event of a stream.
struct GeminiResponse {
  std::optional<std::vector<GeminiCandidate>> candidates;
  std::optional<GeminiUsageMetadata> usage_metadata;
  std::optional<json::Value> prompt_feedback;  // as sent; written back into raw

  static Result<GeminiResponse> parse(std::string_view text);
  static Result<GeminiResponse> read(const json::Value& v);
  json::Value to_json() const;
};
using GeminiStreamResponse = GeminiResponse;

std::optional<Usage> convert_usage(const std::optional<GeminiUsageMetadata>& usage);

// A whole answer as a response (the id is a fresh UUID). A refused prompt
// (no candidate, a "promptFeedback" naming a "blockReason") gives an empty
// text whose finish reason is that block reason, and no JSON object.
Result<GenerateResponse> into_generate_response(GeminiResponse response, std::string model,
                                                const ResponseFormat& format);

// A whole generateContent body as a response. A 200 body is no answer unless
// it holds candidates or a refused prompt's block reason: one holding "error"
// fails as the LmApi error of its code and message (the HTTP status that error
// would have had), one holding neither fails naming what came, and so does
// one that is no JSON at all (its content type and start).
Result<GenerateResponse> read_generate_answer(std::string_view body, std::string model, const ResponseFormat& format,
                                              std::optional<std::string> request_id = std::nullopt,
                                              std::string_view content_type = {});

// Turns body pieces into stream items; see AnthropicStreamDecoder for the shape.
// The service reports a failure mid-answer as an event holding only "error"
// ({"code", "message", "status"}): it ends the stream as an LmApi error, as the
// same body would have as an HTTP answer, and so does a body that is one such
// JSON document instead of events. A body that ends without one event and
// does not even start like an event stream (an HTML error page, another JSON
// document) is an error too, never an empty completed answer, and so is a
// body that ends before any candidate carried its finish reason or the prompt
// was refused (a cut answer: "stream ended before termination signal"). A
// refused prompt's block reason is the completed answer's finish reason.
// `content_type` (the answer's header, may be empty) only names what came in
// the error of a body that is no event stream. What it keeps for the
// completed chunk is bounded by `max_kept`.
class GeminiStreamDecoder {
 public:
  GeminiStreamDecoder(std::string model, ResponseFormat format, std::string content_type = {},
                      std::size_t max_kept = kMaxKeptBytes)
      : model_(std::move(model)),
        format_(std::move(format)),
        content_type_(std::move(content_type)),
        kept_(max_kept) {}
  std::vector<Result<StreamChunk>> feed(std::string_view piece);
  std::vector<Result<StreamChunk>> finish();
  // After a finish reason the answer is whole (what may follow is usage):
  // a body broken there completes it; before, nothing.
  std::vector<Result<StreamChunk>> broken();
  bool finished() const { return finished_; }

 private:
  void handle_data(std::string_view data, std::vector<Result<StreamChunk>>& out);
  std::string model_;
  ResponseFormat format_;
  std::string content_type_;
  KeptBytes kept_;
  http::SseDecoder decoder_;
  StreamBodyStart start_;
  std::string text_;
  std::optional<std::string> finish_reason_;
  bool ended_ = false;  // a finish reason (or a prompt's block) has arrived
  std::optional<GeminiUsageMetadata> usage_;
  std::vector<ToolCall> tool_calls_;
  bool block_open_ = false;
  bool finished_ = false;
};

StreamHandle build_stream(HttpResponse response, std::string model, ResponseFormat format);

class GoogleProvider : public HttpProvider<GoogleProvider, GoogleConfig> {
 public:
  static constexpr std::string_view kProvider = "google";
  static constexpr std::array kBuiltInTools{BuiltInTool::WebSearch};

  Result<std::string> url_for(std::string_view model, bool streaming) const;

 private:
  KAVRO_LM_HTTP_PROVIDER_STEPS(GoogleProvider, GoogleConfig);
};

}  // namespace kavro::lm::google
