// What a telemetry pipeline failed to deliver, counted and said in the log.
//
// Two kinds of loss: items dropped before any export because the pipeline's
// queue was full, and items an export could not deliver (the collector was
// unreachable or refused them, or one item was larger than a request may be).
// Both counts only grow; shutdown reads them to say what was lost.
//
// The log says it in bulk: take_report() gives one line per kind with the
// count since the previous report, at most once per kReportInterval, so a
// burst of a hundred thousand drops costs a line or two, not one per item.
//
// Not synchronised: the owner guards a counter with the lock it holds across
// fork (so a forked child never finds it half-written), takes the report
// under that lock and logs it after releasing it, since a log layer may feed
// the very pipeline that is reporting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::telemetry {

inline constexpr std::string_view kSdkTarget = "kavro_sdk_core::telemetry::sdk";

// What became of the items one export call was given.
struct ExportOutcome {
  uint64_t failed = 0;  // items that did not reach the collector
  std::string error;    // why, when failed > 0
};

class LossCounter {
 public:
  static constexpr std::chrono::seconds kReportInterval{10};

  // `what` names the items in the log ("spans", "log records").
  explicit LossCounter(std::string what) : what_(std::move(what)) {}

  void count_dropped(uint64_t n, size_t queue_limit) {
    dropped_ += n;
    queue_limit_ = queue_limit;
  }
  void count_failed(const ExportOutcome& outcome);
  // Items given up without an export; `why` is said only when no export
  // failure came before it (that one is the cause worth naming).
  void count_unsent(uint64_t n, std::string_view why);

  // The lines that say what was counted since the last report: none when
  // nothing was, or when the last report is less than the interval old and
  // `now_regardless` (flush and shutdown, so nothing counted goes unsaid) is
  // false.
  std::vector<std::string> take_report(bool now_regardless);
  // When take_report(false) would next say something: nullopt when nothing
  // is waiting to be said.
  std::optional<std::chrono::steady_clock::time_point> report_due() const;

  uint64_t dropped() const { return dropped_; }
  uint64_t failed() const { return failed_; }

 private:
  const std::string what_;
  uint64_t dropped_ = 0;
  uint64_t failed_ = 0;
  size_t queue_limit_ = 0;
  std::string last_error_;
  uint64_t said_dropped_ = 0;
  uint64_t said_failed_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
  bool reported_ = false;
};

// Logs the lines of a report as warnings of kSdkTarget.
void log_losses(const std::vector<std::string>& lines);

}  // namespace kavro::telemetry
