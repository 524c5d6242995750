// CancelGate: the one decision between a caller that cancels a piece of work
// and the work reaching its point of no return (a file put in place, an entry
// removed). Exactly one of the two wins, whatever the threads:
//
//   - cancel() first: the work's commit() fails, and from there on the work
//     changes nothing more; the gate's stop token is requested, so waits
//     registered on it end.
//   - commit() first: cancel() fails (returns false), and the caller must not
//     report the work as cancelled: it went, or goes, through, and its
//     outcome (a success or the error of its last step) is the call's.
//
//   auto gate = std::make_shared<rt::CancelGate>();
//   ... on the work's thread, right before the rename:
//   if (!gate->commit()) return cancelled();
//   rename(...);
//
// Shared between the caller and the work (std::shared_ptr); any thread. Both
// calls are idempotent: cancelling twice, or committing at several points,
// answers as the first call did.
#pragma once

#include <atomic>
#include <stop_token>

namespace kavro::rt {

class CancelGate {
 public:
  // True when the work had not committed: it will not. False once it has.
  bool cancel() noexcept {
    int expected = kOpen;
    if (!state_.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel)) {
      return expected == kCancelled;
    }
    stop_.request_stop();
    return true;
  }

  // True when the work may pass its point of no return (cancel() fails from
  // now on); false when it was cancelled first.
  bool commit() noexcept {
    int expected = kOpen;
    return state_.compare_exchange_strong(expected, kCommitted, std::memory_order_acq_rel) ||
           expected == kCommitted;
  }

  bool cancelled() const noexcept { return state_.load(std::memory_order_acquire) == kCancelled; }

  // Requested by a successful cancel(): for waits (std::stop_callback) and
  // work that only needs to stop, never to commit.
  std::stop_token token() const noexcept { return stop_.get_token(); }

 private:
  static constexpr int kOpen = 0, kCancelled = 1, kCommitted = 2;
  std::atomic<int> state_{kOpen};
  std::stop_source stop_;
};

}  // namespace kavro::rt
