// The Chat Completions wire format shared by the Chat Completions engine, its
// presets and Azure OpenAI: the request body, the reasoning-model rule and its
// once-per-process warning, the response records and their conversion, the
// server-sent-event splitter and the streamed-frame decoder.
//
// Decoders are fed network pieces exactly as they arrive: a character or an
// event may be split anywhere, events may end in "\n\n" or "\r\n\r\n" (mixed
// within one body), and the last event may lack its closing blank line. What a
// peer controls is bounded: an unfinished line or event over kMaxEventBytes and
// a tool-call index at or over kMaxToolCalls fail the stream.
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
#include "json/document.h"
#include "json/json.h"
#include "lm/http.h"
#include "lm/interface.h"

namespace kavro::lm::openai_common {

inline constexpr std::size_t kMaxEventBytes = 16u << 20;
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
Result<std::optional<uint32_t>> read_opt_u32(const json::Value& obj, std::string_view key);
Result<std::optional<uint64_t>> read_opt_u64(const json::Value& obj, std::string_view key);
Result<std::optional<std::string>> read_opt_string(const json::Value& obj, std::string_view key);
Result<std::string> read_string(const json::Value& obj, std::string_view key);
Result<ApiUsage> read_usage(const json::Value& v);

// One server-sent event as split from the body: its "event:" name (the last
// one, trimmed) and its "data:" values (leading white space removed).
struct RawSseEvent {
  std::string event;
  bool has_event = false;
  std::vector<std::string> data;
};

// One server-sent event as views: valid only during the call that hands it out.
struct SseEventView {
  std::string_view event;
  bool has_event = false;
  std::span<const std::string_view> data;
};

// Splits a body into events across arbitrary piece boundaries.
//
// Lines are found with memchr over each received piece and handed out as views
// into it; only what spans two pieces is copied (the unfinished line, and the
// data lines of an event that the piece leaves open). Each piece's bytes are
// checked as UTF-8 once. Buffers are kept from event to event.
class SseSplitter {
 public:
  // Events completed by this piece. Fails on bytes that are not UTF-8 and on
  // an event that grows past kMaxEventBytes.
  Result<std::vector<RawSseEvent>> ingest(std::string_view piece);
  // The same events as views, each passed to on_event(const SseEventView&)
  // before the next is split; nothing is copied for events inside the piece.
  template <class F>
  Status ingest_views(std::string_view piece, F&& on_event) {
    return split(piece, &call_sink<F>, &on_event);
  }
  // At the end of the body: the event left without its closing blank line.
  Result<std::optional<RawSseEvent>> finish();
  template <class F>
  Status finish_views(F&& on_event) {
    return end(&call_sink<F>, &on_event);
  }

 private:
  using Sink = void (*)(void* ctx, const SseEventView& event);
  template <class F>
  static void call_sink(void* ctx, const SseEventView& event) {
    (*static_cast<std::remove_reference_t<F>*>(ctx))(event);
  }
  // A data line of the open event: a view into the current piece, or (once
  // the piece is gone) bytes at `off` in owned_.
  struct DataLine {
    const char* p;
    std::size_t n;
    std::size_t off;
    bool owned;
  };

  Status split(std::string_view piece, Sink sink, void* ctx);
  Status end(Sink sink, void* ctx);
  void take_line(std::string_view line, bool line_is_owned, Sink sink, void* ctx);
  void keep_open_event();

  std::string pending_bytes_;  // an incomplete UTF-8 sequence from the last piece
  std::string joined_;         // pending_bytes_ and the piece, when a character spans them
  std::string line_;           // the unfinished line (bytes of earlier pieces)
  std::string event_;
  bool has_event_ = false;
  std::vector<DataLine> data_;
  std::string owned_;  // bytes of data lines that outlived their piece
  std::vector<std::string_view> views_;
  bool current_started_ = false;
  std::size_t current_bytes_ = 0;
};

// The Chat Completions event splitter: yields the data text of each event.
class SseDecoder {
 public:
  Result<std::vector<std::string>> ingest(std::string_view piece);
  Result<std::optional<std::string>> finish();
  static std::optional<std::string> data_of(const RawSseEvent& e);
  // The data text of each event completed by `piece`, as a view valid during
  // the call: on_data(std::string_view). Events without data are skipped.
  template <class F>
  Status ingest_views(std::string_view piece, F&& on_data) {
    return splitter_.ingest_views(piece, [&](const SseEventView& e) {
      if (auto d = joined_data(e)) on_data(*d);
    });
  }

 private:
  std::optional<std::string_view> joined_data(const SseEventView& e);
  SseSplitter splitter_;
  std::string joined_;
};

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
  // The same, reading through `doc` (whose buffers a stream reuses).
  static Result<ChatCompletionChunk> parse(std::string_view data, json::Document& doc);
};

struct PartialResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<uint64_t> created;
  std::optional<std::string> finish_reason;
  std::optional<ApiUsage> usage;
  std::vector<PartialToolCall> tool_calls;

  void update(const ChatCompletionChunk& chunk);
  Status update_tool_calls(std::vector<ApiToolCallDelta> deltas);
  Result<GenerateResponse> into_generate_response(std::string text, ResponseFormat format) &&;
};

// Turns decoded frames into stream items; feed() returns the items of one
// event's data and whether the stream is finished.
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
};

SdkError format_streaming_error(const HttpError& error, uint64_t timeout_secs);

StreamHandle build_stream(HttpResponse response, ResponseFormat format, uint64_t timeout_secs);
StreamHandle stream_handle_from_response(HttpResponse response, ResponseFormat format, uint64_t timeout_secs);

// Shared URL and id helpers.
std::string join_url(std::string_view base, std::string_view path);
std::string trim_unicode(std::string_view text);

// The call steps the OpenAI-style engines share. `api` names the API in
// messages ("OpenAI Chat", "Azure OpenAI", ...).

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
