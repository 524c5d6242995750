// A span: a timed operation with ordered attributes, events, a status and a
// kind. A recording span hands its finished data to its provider's processor
// exactly once, on end() or when its last holder releases it; a non-recording
// span only carries a span context (remote parents, unsampled or no-op spans).
// All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/attributes.h"
#include "telemetry/context.h"

namespace kavro::telemetry {

enum class SpanKind : uint8_t { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode : uint8_t { Unset = 0, Ok = 1, Error = 2 };

struct SpanEvent {
  uint64_t time_unix_nano = 0;
  std::string name;
  Attributes attributes;
};

// What a processor and an exporter see of a finished span.
struct SpanData {
  SpanContext context;
  SpanId parent_span_id{};
  std::string name;
  SpanKind kind = SpanKind::Internal;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::Unset;
  std::string status_message;
  std::string scope_name;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void on_end(SpanData span) = 0;
  // Exports everything queued so far; false when the deadline passed first.
  virtual bool force_flush(std::chrono::milliseconds timeout) = 0;
  virtual void shutdown(std::chrono::milliseconds timeout) = 0;
  // Ended spans that never reached the exporter's peer: dropped for want of
  // room or lost by a failed export.
  virtual uint64_t undelivered() const { return 0; }
};

uint64_t now_unix_nano();

class Span {
 public:
  // Non-recording span carrying `context` only.
  explicit Span(SpanContext context);
  // Recording span; `processor` receives the data on end.
  Span(SpanData data, std::shared_ptr<SpanProcessor> processor);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& context() const { return context_; }
  bool is_recording() const { return processor_ != nullptr; }

  void set_attribute(std::string key, AttributeValue value);
  void add_event(std::string name, Attributes attributes = {});
  // Ok is final; Unset never overrides; a description is kept only for Error.
  void set_status(StatusCode code, std::string description = {});
  void end();

  // For tests and the Python wrappers: a copy of what has been recorded.
  SpanData snapshot() const;

 private:
  const SpanContext context_;
  std::shared_ptr<SpanProcessor> processor_;
  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
};

}  // namespace kavro::telemetry
