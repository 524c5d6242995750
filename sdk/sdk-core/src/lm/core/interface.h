// The provider-neutral vocabulary of one model call: the request and its
// settings, messages and tools, the response with usage and HTTP metadata, and
// the streaming records. Every provider reads a GenerateRequest and produces
// these results; the Python binding builds requests and reads results.
//
// All records are plain values. StreamHandle owns its producer; dropping it
// abandons the stream (and with it the HTTP transfer underneath).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/json.h"
#include "runtime/runtime.h"
#include "util/redact.h"

namespace kavro::lm {

enum class BuiltInTool : uint8_t { WebSearch, CodeInterpreter, FileSearch, WebFetch };
enum class Modality : uint8_t { Text, Audio, Image };
enum class ReasoningEffort : uint8_t { Minimal, Medium, High };
enum class MessageRole : uint8_t { System, User, Assistant };

std::string_view modality_text(Modality m);
// The option's own name of a hosted tool ("web_search", "code_interpreter", ...).
std::string_view built_in_tool_text(BuiltInTool t);
std::string_view reasoning_effort_text(ReasoningEffort e);
std::string_view role_text(MessageRole r);

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text as the model produced it
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct Message {
  MessageRole role = MessageRole::User;
  std::string content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;

  static Message system(std::string text) { return {MessageRole::System, std::move(text), {}, {}}; }
  static Message user(std::string text) { return {MessageRole::User, std::move(text), {}, {}}; }
  static Message assistant(std::string text) { return {MessageRole::Assistant, std::move(text), {}, {}}; }
};

struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> parameters;
  std::optional<bool> strict;

  // Replaces the parameter schema.
  ToolDefinition with_parameters(json::Value schema) &&;
};

struct ToolChoice {
  enum class Kind : uint8_t { Auto, None, Required, Tool };
  Kind kind = Kind::Auto;
  std::string name;  // Tool only

  static ToolChoice Auto() { return {Kind::Auto, {}}; }
  static ToolChoice None() { return {Kind::None, {}}; }
  static ToolChoice Required() { return {Kind::Required, {}}; }
  static ToolChoice Tool(std::string name) { return {Kind::Tool, std::move(name)}; }
  // "Auto", "None", "Required" or `Tool { name: "..." }` with the name escaped.
  std::string debug() const;
};

struct JsonSchemaFormat {
  std::string name;
  json::Value schema;
  bool strict = false;
};

struct ResponseFormat {
  enum class Kind : uint8_t { Text, JsonObject, JsonSchema };
  Kind kind = Kind::Text;
  std::optional<JsonSchemaFormat> json_schema;  // JsonSchema only

  static ResponseFormat text() { return {}; }
  static ResponseFormat json_object() { return {Kind::JsonObject, {}}; }
  static ResponseFormat schema(JsonSchemaFormat f) { return {Kind::JsonSchema, std::move(f)}; }
  bool wants_json() const { return kind != Kind::Text; }
};

struct GenerationConfig {
  std::vector<BuiltInTool> built_in_tools;
  std::optional<std::vector<Modality>> modalities;
  ResponseFormat response_format;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> max_tokens;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<ReasoningEffort> reasoning_effort;
};

struct PromptRef {
  std::string id;
  std::optional<std::string> version;
  std::optional<std::string> label;
  std::optional<std::string> environment;
  std::map<std::string, std::string> variables;
};

// A tracing context that becomes the parent of a call's span. Opaque here: the
// telemetry adapter subclasses it with its own context type.
class ParentContext {
 public:
  virtual ~ParentContext() = default;
};

struct GenerateRequest {
  std::string model;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
  GenerationConfig config;
  std::optional<PromptRef> prompt_ref;
  std::optional<std::string> system_prompt;
  std::optional<std::string> user;
  std::optional<std::string> previous_response_id;
  std::optional<ToolChoice> tool_choice;
  std::shared_ptr<const ParentContext> parent_context;

  static GenerateRequest make(std::string model);
  GenerateRequest message(Message m) &&;
  GenerateRequest with_tools(std::vector<ToolDefinition> t) &&;
  GenerateRequest with_tool_choice(ToolChoice c) &&;
};

struct Usage {
  std::optional<uint32_t> input_tokens;
  std::optional<uint32_t> output_tokens;
  std::optional<uint32_t> total_tokens;
  std::optional<uint32_t> cached_tokens;
  std::optional<uint32_t> cache_creation_tokens;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ResponseMetadata {
  std::optional<std::string> request_id;
  std::optional<uint32_t> rate_limit_remaining;
  std::optional<std::chrono::duration<double>> rate_limit_reset;
  std::optional<uint16_t> status;
};

struct GenerateResponse {
  std::string id;
  std::string model;
  std::string text;
  std::optional<std::string> finish_reason;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<ResponseMetadata> metadata;
  std::optional<Usage> usage;
  std::optional<json::Value> object;
  std::optional<json::Value> raw;
  std::optional<uint64_t> created;
};

// An optional value kept on the heap, copied deeply: keeps a large, rarely
// present member from inflating a struct that is made and moved often. Reads
// like std::optional (`if (box)`, `*box`, `box->`).
template <class T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(T value) : p_(std::make_unique<T>(std::move(value))) {}
  HeapOptional(const HeapOptional& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// One stream item. Text deltas are most of a stream: the item stays small,
// with the rare final response (Completed) on the heap.
struct StreamChunk {
  enum class Kind : uint8_t { ContentBlockStart, Delta, ContentBlockStop, Completed };
  Kind kind = Kind::Delta;
  uint32_t index = 0;
  bool thinking = false;
  std::string text;                            // Delta
  HeapOptional<GenerateResponse> response;  // Completed

  static StreamChunk block_start(uint32_t index, bool thinking) { return {Kind::ContentBlockStart, index, thinking, {}, {}}; }
  static StreamChunk delta(std::string text, uint32_t index, bool thinking) { return {Kind::Delta, index, thinking, std::move(text), {}}; }
  static StreamChunk block_stop(uint32_t index) { return {Kind::ContentBlockStop, index, false, {}, {}}; }
  static StreamChunk completed(GenerateResponse r) {
    return {Kind::Completed, 0, false, {}, std::move(r)};
  }
};

// The producer behind a StreamHandle. next() is pulled by one consumer at a
// time; it yields nullopt once the stream is finished.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual rt::Task<std::optional<Result<StreamChunk>>> next() = 0;
};

// An owned model stream: items are chunks or errors; an error is the last item.
class StreamHandle {
 public:
  StreamHandle() = default;
  explicit StreamHandle(std::unique_ptr<ChunkSource> source) : source_(std::move(source)) {}
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&&) noexcept = default;

  // The next item, or nullopt at the end of the stream.
  rt::Task<std::optional<Result<StreamChunk>>> next();
  // Masks these in the text of an error item (the request's credentials and
  // URL, which the peer's bytes it was built from may quote).
  void redact_errors(std::shared_ptr<const redact::Secrets> secrets) { secrets_ = std::move(secrets); }
  // Reads every remaining item.
  rt::Task<std::vector<Result<StreamChunk>>> collect();

 private:
  std::unique_ptr<ChunkSource> source_;
  std::shared_ptr<const redact::Secrets> secrets_;
  bool finished_ = false;
};

// The options a provider's API can carry where leaving them out would
// answer another question: continuing an earlier response, and hosted tools.
struct CarriedOptions {
  bool previous_response_id = false;
  std::span<const BuiltInTool> built_in_tools;
};

// A request asking for an option its provider cannot carry is refused
// (InvalidConfiguration naming the option and `provider`), never sent
// without it.
Status refuse_uncarried_options(const GenerateRequest& request, const CarriedOptions& carried,
                                std::string_view provider);

// The operation set of a chat-model provider.
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  virtual rt::Task<Result<GenerateResponse>> generate(GenerateRequest request) = 0;
  virtual rt::Task<Result<StreamHandle>> stream(GenerateRequest request) = 0;
  // What it carries; generate and stream refuse a request asking for more.
  virtual CarriedOptions carried_options() const { return {}; }
};

inline rt::Task<Result<GenerateResponse>> generate(LanguageModel& m, GenerateRequest r) {
  co_return co_await m.generate(std::move(r));
}
inline rt::Task<Result<StreamHandle>> stream(LanguageModel& m, GenerateRequest r) {
  co_return co_await m.stream(std::move(r));
}

}  // namespace kavro::lm
