// Batch cutting and the refusal rule (batch_cut.h).
#include "journal/batch_cut.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "journal/backend.h"
#include "log/log.h"

namespace kavro::journal {

namespace {
// grpc::StatusCode values.
constexpr int kInvalidArgument = 3;
constexpr int kResourceExhausted = 8;
constexpr int kOutOfRange = 11;
}  // namespace

bool refused_for_good(const SdkError& error) {
  if (error.kind() == SdkError::Kind::GrpcStatus) {
    const int c = error.code();
    return c == kInvalidArgument || c == kResourceExhausted || c == kOutOfRange;
  }
  if (error.kind() != SdkError::Kind::Connection) return false;
  // A Connection error is judged by its text alone, so each pattern keeps the "status: " before
  // the name and the comma after it; the bare name elsewhere in the message does not match.
  static constexpr std::array<std::string_view, 3> kNames = {
      "status: InvalidArgument,", "status: ResourceExhausted,", "status: OutOfRange,"};
  const std::string& text = error.message();
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

void drop_unsendable(const JournalEventQueue& queue, const JournalEventMessage& event, std::size_t bytes,
                     std::size_t limit, std::string_view path) {
  log::error(kWorkerLogTarget,
             "Dropped a journal event that can never be sent ({}): type={} run_id={} size={} bytes, over the "
             "message limit of {} bytes",
             path, event.event_type, event.run_id, bytes, limit);
  queue.record_dropped(1);
}

void settle_failed_write(HeldEvents& batch, const JournalEventQueue& queue, const SdkError& error,
                         std::size_t written, bool give_up_single, std::string_view peer, DeliveryOutcome& outcome) {
  outcome.failed = true;
  if (refused_for_good(error)) {
    // Only a write of one event shows which event was at fault: it is `kept.front()`. A larger
    // refused write goes back whole with its size noted.
    if (written == 1 && give_up_single) {
      const auto& e = batch.kept.front();
      log::error(kWorkerLogTarget, "Flush task: {} refused a journal event for good, dropped it: type={} run_id={}",
                 peer, e.event_type, e.run_id);
      queue.record_dropped(1);
      batch.kept.clear();
      batch.requeue_rest();
      // `refused_events` is not set here, so if it is still 0, RefusalRule::after sees a plain
      // failure and leaves its cap and count alone.
      return;
    }
    outcome.refused_events = written;
  }
  batch.requeue_all();
}

void RefusalRule::after(const DeliveryOutcome& outcome) {
  if (outcome.refused_events > 0) {
    // The first refusal leaves `cap_` as it was. If 100 events are refused twice the cap becomes
    // 50, then 25, 12, 6, 3, 1 with further refusals; it stops at 1 because 0 means no cap.
    ++refusals_;
    // Refused twice: halve until the refused event stands alone.
    if (refusals_ >= 2) cap_ = std::max<uint64_t>(outcome.refused_events / 2, 1);
    return;
  }
  if (outcome.failed) return;  // transient: the same batch goes again
  refusals_ = 0;
  // Successful ticks widen the cap step by step (1, 2, 4); from 2^32 it is lifted, so doubling
  // cannot overflow.
  if (cap_ != 0) cap_ = cap_ >= (uint64_t{1} << 32) ? 0 : cap_ * 2;
}

}  // namespace kavro::journal
