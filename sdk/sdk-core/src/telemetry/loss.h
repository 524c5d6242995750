// What a telemetry pipeline failed to deliver, counted and said in the log.
//
// Two kinds of loss: items dropped before any export because the pipeline's
// queue was full, and items an export could not deliver (the collector was
// unreachable or refused them, or one item was larger than a request may be).
// Both counts only grow; shutdown reads them to say what was lost.
//
// The log says it in bulk: report() writes one warning per kind with the
// count since the previous line, at most once per kReportInterval, so a burst
// of a hundred thousand drops costs a line or two, not one per item.
//
// Threads: count_dropped and the getters from anywhere; count_failed and
// report from the one thread that exports (the processor's or reader's).
// report() logs, so its caller must hold no lock that logging can need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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
    dropped_.fetch_add(n, std::memory_order_relaxed);
    queue_limit_.store(queue_limit, std::memory_order_relaxed);
  }
  void count_failed(const ExportOutcome& outcome);

  // Logs what was counted since the last line, if anything, once the
  // interval since that line has passed; `now_regardless` skips the wait
  // (flush and shutdown, so nothing counted goes unsaid).
  void report(bool now_regardless = false);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  const std::string what_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<size_t> queue_limit_{0};
  // The exporting thread's own.
  std::string last_error_;
  uint64_t said_dropped_ = 0;
  uint64_t said_failed_ = 0;
  std::chrono::steady_clock::time_point last_line_{};
  bool said_anything_ = false;
};

}  // namespace kavro::telemetry
