// Telemetry context: an immutable value carrying the active span (local, or a
// non-recording stand-in for a remote parent) and the baggage. Each thread has
// a current context; ContextScope makes a context current for a block and
// restores the previous one when it ends (scopes must nest).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/ids.h"

namespace kavro::telemetry {

class Span;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t trace_flags = 0;  // bit 0: sampled
  bool remote = false;
  std::string trace_state;  // W3C tracestate header value, kept verbatim

  bool is_valid() const { return telemetry::is_valid(trace_id) && telemetry::is_valid(span_id); }
  bool sampled() const { return (trace_flags & 0x01) != 0; }
};

// W3C baggage entries in header order; setting an existing key replaces it.
class Baggage {
 public:
  void set(std::string key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

class Context {
 public:
  Context() = default;

  // The calling thread's current context (empty when nothing is attached).
  static Context current();

  Context with_span(std::shared_ptr<Span> span) const;
  // A remote parent: the span is a non-recording holder of `remote`.
  Context with_remote_span_context(SpanContext remote) const;
  Context with_baggage(Baggage baggage) const;

  const std::shared_ptr<Span>& span() const { return span_; }
  // The active span's context, or an invalid one when there is no span.
  SpanContext span_context() const;
  const Baggage& baggage() const { return baggage_; }

 private:
  std::shared_ptr<Span> span_;
  Baggage baggage_;
};

class ContextScope {
 public:
  explicit ContextScope(Context context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Context previous_;
};

}  // namespace kavro::telemetry
