// The behaviour behind the Python observability API, kept here so the binding
// only converts arguments: span creation with parent selection, span ending
// and exit rules, the Python log bridge and the memory snapshot recorder.
// Nothing here touches the interpreter; whatever needs Python (reading the
// context variable, str() of exceptions) arrives as plain values.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "telemetry/context.h"
#include "telemetry/span.h"
#include "telemetry/spans.h"

namespace kavro::telemetry {

inline constexpr std::string_view kPythonTarget = "kavro_sdk_python";

// What a runtime context supplies to a span: names, and the execution's
// telemetry context when the Python side held a real runtime context.
struct RuntimeContextInfo {
  std::string service_name;
  std::optional<Context> parent;
  std::string run_id;
};

struct PythonSpanRequest {
  std::string name;
  std::string component_type;
  std::optional<RuntimeContextInfo> runtime_context;  // the explicit argument
  std::optional<RuntimeContextInfo> from_contextvar;  // read by the binding when no argument
  Metadata attributes;
  std::optional<std::string> parent_trace_id;
  std::optional<std::string> parent_span_id;
};

struct PythonSpan {
  std::shared_ptr<Span> span;
  std::string trace_id;  // 32 lower-case hex digits, or empty when the span context is invalid
  std::string span_id;   // 16 digits, or empty
  std::optional<std::string> parent_span_id;
};

PythonSpan create_python_span(PythonSpanRequest request);

// The lock-guarded handle a Python span object holds; the span ends exactly
// once, when taken out and released.
class SpanSlot {
 public:
  explicit SpanSlot(std::shared_ptr<Span> span) : span_(std::move(span)) {}
  ~SpanSlot() { take(); }
  // Runs fn(Span&) under the lock while the span is open; false when ended.
  template <class F>
  bool with(F&& fn) {
    std::lock_guard lock(mu_);
    if (!span_) return false;
    fn(*span_);
    return true;
  }
  // Takes the span out (empty once ended) and runs fn on it before ending it.
  template <class F>
  void finish(F&& fn) {
    std::lock_guard lock(mu_);
    if (!span_) return;
    std::shared_ptr<Span> span = std::move(span_);
    fn(*span);
    span->end();
  }
  void take() {
    finish([](Span&) {});
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Span> span_;
};

// PySpan.end: None or any text but "error" (any case) gives Ok; "error" gives
// Error with an empty description.
void set_end_status(Span& span, const std::optional<std::string>& status);

enum class ExitKind { Normal, Pause, Error };
// `has_exception`: exc_value is not None; `type_name`: exc_type.__name__ when
// it could be read as a text.
ExitKind classify_exit(bool has_exception, const std::optional<std::string>& type_name);
void apply_span_exit(Span& span, ExitKind kind, std::string_view exception_text);
void apply_tool_span_exit(Span& span, ExitKind kind, std::string_view exception_text);
void record_span_exception(Span& span, std::string_view text);

struct PythonLogRecord {
  std::string level;
  std::string message;
  std::optional<std::string> target;
  std::optional<std::string> module_path;
  std::optional<std::string> filename;
  std::optional<uint32_t> line;
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  std::optional<std::string> run_id;
  std::optional<bool> is_streaming;
  std::optional<std::string> tenant_id;
  std::optional<std::string> deployment_id;
  std::optional<std::vector<std::pair<std::string, std::string>>> attributes;
};

// The facility event for a record (level mapping, message prefix, fields),
// with the identity fallbacks already applied.
log::Event python_log_event(const PythonLogRecord& record);
// The context the record carries: both ids decode to 16 and 8 bytes.
std::optional<SpanContext> python_log_span_context(const PythonLogRecord& record);
// Emits the event under the record's trace context (restored afterwards).
void log_from_python(const PythonLogRecord& record);
// The streaming journal payload: {"attributes","body","deployment_id","severity","tenant_id"}.
std::string streaming_log_payload(const PythonLogRecord& record);
// Whether the record is to be queued for streaming (is_streaming and a run id).
inline bool wants_streaming(const PythonLogRecord& r) { return r.is_streaming.value_or(false) && r.run_id; }

// The snapshot key without one trailing "_bytes".
std::string_view memory_kind(std::string_view key);
void record_worker_memory_metrics(std::string_view language, std::string_view phase,
                                  std::string_view component_name, std::string_view component_type,
                                  const std::vector<std::pair<std::string, uint64_t>>& snapshot);

}  // namespace kavro::telemetry
