// The spans the system opens around user work: one component span (kind
// server) per component execution and one tool span per tool call, plus the
// extraction of the platform's trace context from message metadata. Spans come
// from the global tracer (scope "kavro-sdk-core"); they are returned started,
// never made current and never ended here: the caller ends them (or the last
// holder's release does).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "telemetry/context.h"
#include "telemetry/span.h"

namespace kavro::telemetry {

using Metadata = std::unordered_map<std::string, std::string>;

// W3C trace context (traceparent, tracestate) then W3C baggage from `metadata`,
// on top of the calling thread's current context. Warns when no valid span
// context results.
Context extract_context_from_runtime_message(const Metadata& metadata);

std::shared_ptr<Span> create_component_span(std::string_view component_name,
                                            std::string_view component_type,
                                            std::string_view service_name,
                                            std::string_view worker_id, std::string_view run_id,
                                            std::optional<Context> parent,
                                            const Metadata* metadata);

std::shared_ptr<Span> create_tool_execution_span(std::string_view tool_name,
                                                 std::optional<std::string> tool_call_id,
                                                 std::optional<std::string> tool_description,
                                                 std::optional<std::string> arguments);

void record_tool_success(Span& span, std::optional<std::string> result);
void record_tool_error(Span& span, std::string_view error);

// A text of at most `limit` bytes unchanged; longer texts cut at the last
// character boundary at or before `limit`, followed by
// "... [truncated <bytes left out> bytes]".
std::string shorten(std::string_view text, size_t limit);

// The metadata key's attribute name (run_id -> kavro.run.id, ...).
std::string_view metadata_attribute_key(std::string_view key);
// A decimal signed 64-bit integer with at most one leading sign; nullopt otherwise.
std::optional<int64_t> parse_attempt(std::string_view text);

}  // namespace kavro::telemetry
