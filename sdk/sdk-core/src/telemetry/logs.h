// Log records and the logger provider. A provider owns the resource and a
// batch processor (its own thread) feeding one exporter. The process-wide
// provider starts unset; emitting without one does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telemetry/attributes.h"
#include "telemetry/batch_worker.h"
#include "telemetry/ids.h"
#include "telemetry/resource.h"

namespace kavro::telemetry {

struct LogRecord {
  uint64_t time_unix_nano = 0;
  uint64_t observed_unix_nano = 0;
  uint8_t severity_number = 0;  // OTLP SeverityNumber (9 = INFO, 13 = WARN, ...)
  std::string severity_text;
  std::string body;
  Attributes attributes;
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t trace_flags = 0;
  std::string scope_name;
};

class LogExporter {
 public:
  virtual ~LogExporter() = default;
  // Delivers the batch within `limit` or says what it could not deliver.
  virtual ExportOutcome export_logs(std::vector<LogRecord>&& batch, const Resource& resource,
                                    ExportLimit& limit) = 0;
};

class LoggerProvider {
 public:
  LoggerProvider(Resource resource, std::shared_ptr<LogExporter> exporter, BatchConfig config);
  void emit(LogRecord record) { worker_.push(std::move(record)); }
  // Whether the calling thread is the one that exports this provider's
  // records: what it logs is about their delivery and never one of them.
  bool on_export_thread() const { return worker_.on_export_thread(); }
  bool force_flush(std::chrono::milliseconds timeout) { return worker_.force_flush(timeout); }
  // Records dropped for want of room or lost by a failed export.
  uint64_t undelivered() const { return worker_.dropped() + worker_.failed(); }
  const Resource& resource() const { return resource_; }

 private:
  Resource resource_;
  std::shared_ptr<LogExporter> exporter_;
  BatchWorker<LogRecord> worker_;
};

std::shared_ptr<LoggerProvider> global_logger_provider();
void set_global_logger_provider(std::shared_ptr<LoggerProvider> provider);

}  // namespace kavro::telemetry
