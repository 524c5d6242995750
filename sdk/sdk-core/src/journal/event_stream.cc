// EventStreamSender (event_stream.h).
#include "journal/event_stream.h"

namespace kavro::journal {

// Feeds messages into one call's bounded queue and tells how that call ended. An attached report
// answers every question about the end; without one, the answer comes from `half_closed_`,
// `taken_` and whether the queue's receiver is gone.
bool EventStreamSender::try_send(Message message) {
  if (half_closed_) return false;
  if (!queue_.try_send(std::move(message))) return false;
  ++taken_;
  return true;
}

void EventStreamSender::half_close() {
  if (half_closed_) return;
  half_closed_ = true;
  // The last sender gone, the writer ends the requests once the queue is written.
  queue_ = rt::Sender<Message>(nullptr);
}

std::optional<EventStreamEnd> EventStreamSender::ended() const {
  if (report_) return report_->ended();
  // Tested before is_closed(), because half-closing swapped the queue for an empty sender: after 3
  // accepted messages this answers received = 3.
  if (half_closed_) return EventStreamEnd{taken_};
  if (queue_.is_closed()) return EventStreamEnd{};
  return std::nullopt;
}

rt::Task<std::optional<EventStreamEnd>> EventStreamSender::wait_end(rt::Clock::duration bound) {
  if (report_) co_return co_await report_->wait_end(bound);
  co_return ended();
}

rt::Task<void> EventStreamSender::catch_up(rt::Clock::duration bound) {
  if (report_) co_await report_->catch_up(bound);
}

void EventStreamSender::end() {
  if (report_) report_->end();
  half_closed_ = true;
  queue_ = rt::Sender<Message>(nullptr);
}

}  // namespace kavro::journal
