// HeldEvents: journal events taken out of the queue and not yet delivered.
//
// Whatever is still held when the holder goes away (a failed send, a
// cancelled task, an exception) goes back to the front of the queue in drain
// order, so a drained event is delivered, deliberately dropped, or queued
// again, never silently lost. `kept` precedes `rest` in drain order.
#pragma once

#include <deque>
#include <utility>
#include <vector>

#include "journal/journal_queue.h"

namespace kavro::journal {

class HeldEvents {
 public:
  explicit HeldEvents(JournalEventQueue queue) : queue_(std::move(queue)) {}
  HeldEvents(JournalEventQueue queue, std::vector<JournalEventMessage> events) : queue_(std::move(queue)) {
    for (auto& e : events) rest.push_back(std::move(e));
  }
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;
  ~HeldEvents() { requeue_all(); }

  // Puts every held event back at the front of the queue, in drain order.
  void requeue_all() {
    requeue_rest();
    requeue_kept();
  }
  void requeue_kept() {
    requeue_front(queue_, kept);
  }
  void requeue_rest() {
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) (void)queue_.push_front(std::move(*it));
    rest.clear();
  }
  // The events are delivered (or deliberately given up): nothing goes back.
  void release() {
    kept.clear();
    rest.clear();
  }
  bool empty() const { return kept.empty() && rest.empty(); }
  std::size_t size() const { return kept.size() + rest.size(); }

  std::vector<JournalEventMessage> kept;  // looked at, waiting for a write
  std::deque<JournalEventMessage> rest;   // not looked at yet

 private:
  JournalEventQueue queue_;
};

}  // namespace kavro::journal
