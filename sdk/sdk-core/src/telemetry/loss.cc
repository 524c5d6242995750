// Loss counting and its rate-limited log lines (loss.h).
#include "telemetry/loss.h"

#include "log/log.h"

namespace kavro::telemetry {

void LossCounter::count_failed(const ExportOutcome& outcome) {
  if (outcome.failed == 0) return;
  failed_.fetch_add(outcome.failed, std::memory_order_relaxed);
  last_error_ = outcome.error;
}

void LossCounter::report(bool now_regardless) {
  const uint64_t dropped = this->dropped();
  const uint64_t failed = this->failed();
  if (dropped == said_dropped_ && failed == said_failed_) return;
  auto now = std::chrono::steady_clock::now();
  if (!now_regardless && said_anything_ && now - last_line_ < kReportInterval) return;
  if (dropped > said_dropped_) {
    log::warn(kSdkTarget, "Dropped {} {}: the export queue was full ({} at most)", dropped - said_dropped_,
              what_, queue_limit_.load(std::memory_order_relaxed));
  }
  if (failed > said_failed_) {
    log::warn(kSdkTarget, "Failed to export {} {}: {}", failed - said_failed_, what_, last_error_);
  }
  said_dropped_ = dropped;
  said_failed_ = failed;
  last_line_ = now;
  said_anything_ = true;
}

}  // namespace kavro::telemetry
