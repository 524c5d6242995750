// Spans of the logging facility. A LogSpan has a name and text fields; while
// entered on a thread it encloses that thread's log events (the console layer
// prints it before each line) and its telemetry span is the thread's current
// context, so log records and child spans link to it. Every LogSpan becomes a
// telemetry span of the global tracer (scope "kavro-sdk-core"): started on the
// first enter() (or telemetry_span()), ended when the LogSpan is destroyed.
// Its telemetry parent is the context current at construction unless
// set_parent() replaces it before the span starts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "telemetry/context.h"
#include "telemetry/span.h"

namespace kavro::telemetry {

class LogSpan {
 public:
  explicit LogSpan(std::string name, std::vector<log::Field> fields = {});
  ~LogSpan();
  LogSpan(const LogSpan&) = delete;
  LogSpan& operator=(const LogSpan&) = delete;

  // Ignored once the telemetry span has started.
  void set_parent(Context parent);
  // Adds or replaces a field (and the matching span attribute).
  void record(std::string key, std::string value);

  class Entered {
   public:
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    friend class LogSpan;
    Entered(std::shared_ptr<struct LogSpanState> state, Context context);
    // Keeps the state alive while entered, even if the LogSpan goes first.
    std::shared_ptr<struct LogSpanState> state_;
    ContextScope scope_;
  };
  // Enters the span on this thread until the returned guard is destroyed.
  [[nodiscard]] Entered enter();

  std::shared_ptr<Span> telemetry_span();
  // The parent context with this span active.
  Context context();

 private:
  std::shared_ptr<struct LogSpanState> state_;
};

struct LogSpanView {
  std::string name;
  std::vector<log::Field> fields;
};
// The spans entered on the calling thread, outermost first.
std::vector<LogSpanView> entered_log_spans();

}  // namespace kavro::telemetry
