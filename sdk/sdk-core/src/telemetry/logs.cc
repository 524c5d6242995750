// The logger provider and the process-wide provider slot (logs.h).
#include "telemetry/logs.h"

#include <atomic>

namespace kavro::telemetry {
namespace {
// Keeps the process-wide logger provider in an atomic slot and connects each provider's batch
// worker to its exporter. The slot is never deleted, so it stays usable while static objects are
// destroyed.
std::atomic<std::shared_ptr<LoggerProvider>>& global_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<LoggerProvider>>();
  return *slot;
}
}  // namespace

LoggerProvider::LoggerProvider(Resource resource, std::shared_ptr<LogExporter> exporter,
                               BatchConfig config)
    : resource_(std::move(resource)),
      exporter_(std::move(exporter)),
      worker_(config, "log records", [this](std::vector<LogRecord>&& batch, ExportLimit& limit) {
        // worker_ is declared last, so it is destroyed before the exporter_ and resource_ this
        // callback uses.
        return exporter_->export_logs(std::move(batch), resource_, limit);
      }) {}

std::shared_ptr<LoggerProvider> global_logger_provider() { return global_slot().load(); }
void set_global_logger_provider(std::shared_ptr<LoggerProvider> provider) {
  global_slot().store(std::move(provider));
}

}  // namespace kavro::telemetry
