// Cutting journal batches to the platform's message limit, and telling a
// write the platform refused for good from one it merely failed to take.
//
// The engine and the execution engine take messages of at most 4 MiB (gRPC's
// default receive limit). A batch over it is refused whole, every time, so
// batches are cut by their encoded size, and an event that alone would not
// fit is dropped (counted, logged with its run) instead of being retried for
// ever in front of the queue.
//
// A write refused for good (a status about the request itself) is tried once
// more as it was; refused again, it is halved, and a single event refused
// twice is dropped. A transient failure (the engine down, a lost channel) is
// retried as it is, for as long as it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error.h"
#include "journal/held_events.h"
#include "journal/journal_queue.h"

namespace kavro::journal {

// The largest message a platform service takes (gRPC's default receive limit).
inline constexpr std::size_t kPlatformMessageLimit = 4 * 1024 * 1024;

// What one element of `bytes` adds to a message as an entry of a repeated
// message field: its tag, its length prefix and itself.
constexpr std::size_t repeated_entry_size(std::size_t bytes) {
  std::size_t prefix = 1;
  for (std::size_t v = bytes; v >= 0x80; v >>= 7) ++prefix;
  return 1 + prefix + bytes;
}

// A status that says the request itself is wrong or too large
// (INVALID_ARGUMENT, RESOURCE_EXHAUSTED, OUT_OF_RANGE): sending the same again
// cannot succeed. Reads a gRPC status error, and the engine client's
// connection error, whose text carries the status.
bool refused_for_good(const SdkError& error);

// Drops one event that can never be sent: counted as dropped, logged with
// its run and size.
void drop_unsendable(const JournalEventQueue& queue, const JournalEventMessage& event, std::size_t bytes,
                     std::size_t limit, std::string_view path);

// The encoded size of one batch write being gathered, entry by entry, under
// the message limit.
class BatchCut {
 public:
  explicit BatchCut(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  // An entry of `entry` bytes (repeated_entry_size) that no write can carry.
  bool too_large(std::size_t entry) const { return entry > limit_; }
  // What is gathered must go before an entry of `entry` bytes joins it.
  bool full_before(std::size_t entry) const { return bytes_ > 0 && bytes_ + entry > limit_; }
  void add(std::size_t entry) { bytes_ += entry; }
  void clear() { bytes_ = 0; }

 private:
  std::size_t limit_;
  std::size_t bytes_ = 0;
};

// How one tick's delivery went, for the refusal rule below.
struct DeliveryOutcome {
  bool failed = false;              // something went back to the queue
  std::size_t refused_events = 0;   // events of a write refused for good (0: none)
};

// After a batch write of the `written` events of `batch.kept` failed with
// `error` (already logged and counted): everything held goes back to the
// queue, except a single event refused for good when `give_up_single` is set,
// which is dropped (logged as refused by `peer`). A write refused for good
// leaves its size in `outcome` for the refusal rule.
void settle_failed_write(HeldEvents& batch, const JournalEventQueue& queue, const SdkError& error,
                         std::size_t written, bool give_up_single, std::string_view peer, DeliveryOutcome& outcome);

// The flush loop's memory of refusals: how many events the next tick may
// drain, and whether a single refused event is to be given up.
class RefusalRule {
 public:
  // The most events the next tick drains (`wanted` when nothing limits it).
  uint64_t cap(uint64_t wanted) const { return cap_ == 0 ? wanted : std::min(wanted, cap_); }
  // A write of one event refused now is dropped rather than put back.
  bool give_up_single() const { return refusals_ > 0; }
  void after(const DeliveryOutcome& outcome);

 private:
  uint64_t cap_ = 0;  // 0: no cap
  uint32_t refusals_ = 0;
};

}  // namespace kavro::journal
