// The OTLP log bridge: a layer of the logging facility that turns each event
// passing its filter into an OTLP log record (body = message, attributes =
// fields) of the given logger provider, stamped with the trace and span id of
// the calling thread's current context. Events of the provider's own export
// thread never pass, whatever the filter says: each export logs its outcome
// ("Exported 3 log records over OTLP" at debug), and taken back as a record
// that line would be the next export's, without end.
#pragma once

#include <memory>

#include "log/log.h"
#include "telemetry/logs.h"

namespace kavro::telemetry {

uint8_t severity_number(log::Level level);  // 1 TRACE, 5 DEBUG, 9 INFO, 13 WARN, 17 ERROR

// The record the bridge emits for `event` under the current context; its
// texts are UTF-8 whatever the event's bytes (malformed sequences replaced).
LogRecord to_log_record(const log::Event& event);

class OtlpLogLayer : public log::Layer {
 public:
  OtlpLogLayer(log::Filter filter, std::shared_ptr<LoggerProvider> provider)
      : filter_(std::move(filter)), provider_(std::move(provider)) {}
  bool enabled(log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target) && !provider_->on_export_thread();
  }
  void on_event(const log::Event& event) override { provider_->emit(to_log_record(event)); }
  log::Level max_level() const override { return filter_.max_level(); }

 private:
  log::Filter filter_;
  std::shared_ptr<LoggerProvider> provider_;
};

}  // namespace kavro::telemetry
