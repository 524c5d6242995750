// Loss counting and its rate-limited report (loss.h).
#include "telemetry/loss.h"

#include <fmt/format.h>

#include "log/log.h"

namespace kavro::telemetry {

// Keeps running totals of undelivered items and turns their growth since the last report into log
// lines. take_report() compares each total with its said_ copy and then moves the copy up, so
// nothing is reported twice and the totals never shrink.
void LossCounter::count_failed(const ExportOutcome& outcome) {
  if (outcome.failed == 0) return;
  failed_ += outcome.failed;
  last_error_ = outcome.error;
}

void LossCounter::count_unsent(uint64_t n, std::string_view why) {
  if (n == 0) return;
  // Equal counts mean no failure is waiting to be reported, so the stored error is old and gives
  // way to why. With failed_ 7 and said_failed_ 5, the pending error stays.
  if (failed_ == said_failed_) last_error_ = why;
  failed_ += n;
}

std::vector<std::string> LossCounter::take_report(bool now_regardless) {
  std::vector<std::string> lines;
  if (dropped_ == said_dropped_ && failed_ == said_failed_) return lines;
  const auto now = std::chrono::steady_clock::now();
  if (!now_regardless && reported_ && now - last_report_ < kReportInterval) return lines;
  if (dropped_ > said_dropped_) {
    lines.push_back(fmt::format("Dropped {} {}: the export queue was full ({} at most)", dropped_ - said_dropped_,
                                what_, queue_limit_));
  }
  if (failed_ > said_failed_) {
    lines.push_back(fmt::format("Failed to export {} {}: {}", failed_ - said_failed_, what_, last_error_));
  }
  said_dropped_ = dropped_;
  said_failed_ = failed_;
  last_report_ = now;
  reported_ = true;
  return lines;
}

std::optional<std::chrono::steady_clock::time_point> LossCounter::report_due() const {
  if (dropped_ == said_dropped_ && failed_ == said_failed_) return std::nullopt;
  // The clock's epoch stands for already due, since the first report has no interval to wait out.
  if (!reported_) return std::chrono::steady_clock::time_point{};
  return last_report_ + kReportInterval;
}

void log_losses(const std::vector<std::string>& lines) {
  for (const auto& line : lines) log::warn(kSdkTarget, "{}", line);
}

}  // namespace kavro::telemetry
