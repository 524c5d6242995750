// The time one export may take, and the way its caller ends it early.
//
// An export starts with a deadline of its own (the exporter's time-out). A
// flush whose time runs out while that export still waits for the collector
// (shutdown's, typically: the export began on the schedule before it) stops
// it: stop() moves the deadline to the moment of the stop, wakes wait_until()
// and cancels the call registered with on_stop(). The exporter checks its
// deadline between steps and waits only through this object or in short
// slices, so a stopped export returns at once and says that its items were
// not delivered, which the flush's caller can then name.
//
// A flush also hastens the exports it waits for (those it makes, and the
// one under way when it came): a hastened export does not wait for a
// collector that refused the connection to come back, so a shutdown
// against an unused port ends at once and names what it could not deliver.
//
// Thread-safe: the exporting thread uses it while the flushing one stops it.
// The lock is private and never held while a call or callback runs, except
// the cancel callback, which must only cancel (gRPC's TryCancel).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kavro::telemetry {

using Deadline = std::chrono::steady_clock::time_point;

class ExportLimit {
 public:
  explicit ExportLimit(Deadline deadline) : deadline_(deadline) {}
  ExportLimit(const ExportLimit&) = delete;
  ExportLimit& operator=(const ExportLimit&) = delete;

  Deadline deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  bool hastened() const {
    std::lock_guard lock(mu_);
    return hastened_;
  }

  // Sleeps until `until` (or the deadline, when sooner); false when stopped.
  bool wait_until(Deadline until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, std::min(until, deadline_), [&] { return stopped_; });
    return !stopped_;
  }

  // The call in flight: `cancel` runs on stop(), or at once when already
  // stopped. Cleared with nullptr before the call's objects go away.
  void on_stop(std::function<void()> cancel) {
    std::lock_guard lock(mu_);
    cancel_ = std::move(cancel);
    if (stopped_ && cancel_) cancel_();
  }

  // Seen at the exporter's next look at its connection (they are at most
  // a short slice apart); no wait is cut short.
  void hasten() {
    std::lock_guard lock(mu_);
    hastened_ = true;
  }

  void stop() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    deadline_ = std::min(deadline_, std::chrono::steady_clock::now());
    if (cancel_) cancel_();
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Deadline deadline_;
  bool stopped_ = false;
  bool hastened_ = false;
  std::function<void()> cancel_;
};

}  // namespace kavro::telemetry
