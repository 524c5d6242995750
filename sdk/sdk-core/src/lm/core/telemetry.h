// The GenAI client span of a model call and the price of a call.
//
// Spans are written against a small interface of this module (GenAiSpan, made
// by a SpanFactory) so the span logic does not depend on the pipeline behind
// it: lm/otel_spans.h adapts it to the telemetry layer once that is set up;
// until then every span is a no-op. RecordingSpanFactory keeps finished spans
// in memory for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "json/json.h"
#include "lm/core/interface.h"

namespace kavro::lm {

using AttributeValue = std::variant<std::string, int64_t, double, bool>;

class GenAiSpan {
 public:
  virtual ~GenAiSpan() = default;
  virtual void set_attribute(std::string_view key, AttributeValue value) = 0;
  virtual void set_status_ok() = 0;
  virtual void set_status_error(std::string description) = 0;
  // Ends the span; later calls are ignored.
  virtual void end() = 0;
};

// The process-wide identity values stamped on every span (unset when absent).
struct SpanIdentity {
  std::optional<std::string> project_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> deployment_id;
};

class SpanFactory {
 public:
  virtual ~SpanFactory() = default;
  // A client span named `name` for instrumentation scope "kavro-sdk-core",
  // child of `parent` when given, else of the current context.
  virtual std::unique_ptr<GenAiSpan> start_client_span(std::string name, const ParentContext* parent) = 0;
  virtual SpanIdentity identity() = 0;
};

// Installs the factory used by create_gen_ai_span. With none installed,
// spans go to the telemetry pipeline once it is set up and are no-ops before
// (see lm/otel_spans.h).
void set_span_factory(std::shared_ptr<SpanFactory> factory);
std::shared_ptr<SpanFactory> span_factory();
// Installs `factory` only when none is installed; returns the one in force.
std::shared_ptr<SpanFactory> set_span_factory_if_unset(std::shared_ptr<SpanFactory> factory);

// Finished spans kept in memory, for tests.
struct RecordedSpan {
  std::string name;
  bool has_parent = false;
  std::vector<std::pair<std::string, AttributeValue>> attributes;  // in the order set
  enum class Status : uint8_t { Unset, Ok, Error } status = Status::Unset;
  std::string status_description;
  int end_count = 0;

  const AttributeValue* find(std::string_view key) const;
};

class RecordingSpanFactory : public SpanFactory, public std::enable_shared_from_this<RecordingSpanFactory> {
 public:
  std::unique_ptr<GenAiSpan> start_client_span(std::string name, const ParentContext* parent) override;
  SpanIdentity identity() override { return identity_; }
  void set_identity(SpanIdentity id) { identity_ = std::move(id); }
  std::vector<RecordedSpan> spans();
  void record(RecordedSpan span);
  void clear();

 private:
  std::mutex m_;
  std::vector<RecordedSpan> spans_;
  SpanIdentity identity_;
};

// The span of one call: owns the GenAiSpan and ends it exactly once.
std::unique_ptr<GenAiSpan> create_gen_ai_span(std::string_view provider, std::string_view model,
                                             const ParentContext* parent);

bool should_capture_content();
std::string truncate_content(std::string_view text, std::size_t max_bytes);
json::Value serialize_system_instructions(std::string_view system_prompt);
json::Value serialize_input_messages(const std::vector<Message>& messages);
void set_tool_request_attributes(GenAiSpan& span, const GenerateRequest& request, bool capture);
void set_response_attributes(GenAiSpan& span, const GenerateResponse& response, bool capture);

// Steps every traced provider takes before its own work: request attributes,
// streaming flag, tool attributes and captured content. Returns the capture flag.
bool record_request_attributes(GenAiSpan& span, const GenerateRequest& request, bool streaming);
// Closes a span after a successful generate: response attributes, cost, end.
void finish_generate_span(GenAiSpan& span, const GenerateResponse& response, bool capture,
                          std::string_view cost_provider, int64_t duration_ms);
// Closes a span after a failure or an established stream.
void finish_span_error(GenAiSpan& span, const SdkError& error, int64_t duration_ms);
void finish_span_ok(GenAiSpan& span, int64_t duration_ms);

// Price of a call in US dollars; nullopt when the provider or model has no price.
std::optional<double> calculate_cost(std::string_view provider, std::string_view model, uint32_t input_tokens,
                                     uint32_t output_tokens, std::optional<uint32_t> cached_input_tokens);

}  // namespace kavro::lm
