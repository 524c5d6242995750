// EventStreamSender (event_stream.h): sends in order, the written count,
// and judging a stream that writes nothing as broken.
#include "journal/event_stream.h"

#include "journal/backend.h"
#include "log/log.h"

namespace kavro::journal {

namespace {
// How often a sender looks again at a full queue or at the written count.
constexpr std::chrono::milliseconds kPoll{1};
}  // namespace

EventStreamSender::EventStreamSender(rt::Sender<Message> queue, std::shared_ptr<EventStreamWrites> writes,
                                     std::chrono::milliseconds stall_limit)
    : queue_(std::move(queue)), shared_(std::make_shared<Shared>()) {
  shared_->writes = std::move(writes);
  shared_->stall_limit = stall_limit;
}

uint64_t EventStreamSender::written_locked(Shared& sh) {
  if (!sh.writes) return sh.handed;
  const uint64_t w = sh.writes->written();
  while (sh.base < w && !sh.kept.empty()) {
    sh.kept.pop_front();
    ++sh.base;
  }
  return w;
}

bool EventStreamSender::stalled_locked(Shared& sh, rt::Clock::time_point now) {
  if (!sh.writes) return false;
  const uint64_t w = written_locked(sh);
  if (w != sh.seen_written || sh.handed <= w) {
    sh.seen_written = w;
    sh.progress_at = now;
    return false;
  }
  return now - sh.progress_at >= sh.stall_limit;
}

std::vector<JournalEventMessage> EventStreamSender::break_locked(Shared& sh, bool stalled) {
  sh.broken = true;
  (void)written_locked(sh);
  std::vector<JournalEventMessage> out(std::make_move_iterator(sh.kept.begin()),
                                       std::make_move_iterator(sh.kept.end()));
  sh.kept.clear();
  sh.base = sh.handed;
  if (stalled) {
    log::warn(kWorkerLogTarget,
              "EventStream to the execution engine wrote nothing for {}ms; ending it ({} events go by another route)",
              sh.stall_limit.count(), out.size());
    sh.writes->end();
  }
  return out;
}

rt::Task<std::optional<EventStreamSender::Refused>> EventStreamSender::send(JournalEventMessage event,
                                                                             Message message) {
  auto sh = shared_;
  if (!sh->writes) {
    // Nothing reports the writes: the queue's own wait for room is the bound.
    auto back = co_await queue_.send_or_return(std::move(message));
    if (back) co_return Refused{std::move(event), {}};
    std::lock_guard lk(sh->m);
    ++sh->handed;
    co_return std::nullopt;
  }
  for (;;) {
    {
      std::lock_guard lk(sh->m);
      if (sh->broken) co_return Refused{std::move(event), {}};
      const rt::Clock::time_point now = rt::Clock::now();
      // Whether the stream was idle is read before this message joins it.
      (void)stalled_locked(*sh, now);
      auto back = queue_.try_send_or_return(std::move(message));
      if (!back) {
        ++sh->handed;
        sh->kept.push_back(std::move(event));
        co_return std::nullopt;
      }
      // Ended by the engine: what it never wrote goes another way too.
      if (queue_.is_closed()) co_return Refused{std::move(event), break_locked(*sh, false)};
      if (stalled_locked(*sh, now)) co_return Refused{std::move(event), break_locked(*sh, true)};
      message = std::move(*back);
    }
    co_await rt::sleep_for(kPoll);
  }
}

uint64_t EventStreamSender::handed() const {
  std::lock_guard lk(shared_->m);
  return shared_->handed;
}

rt::Task<EventStreamSender::Waited> EventStreamSender::wait_written(uint64_t count, rt::Clock::time_point deadline) {
  auto sh = shared_;
  for (;;) {
    {
      std::lock_guard lk(sh->m);
      if (sh->broken) co_return Waited{};
      if (written_locked(*sh) >= count) co_return Waited{true, {}};
      if (queue_.is_closed()) co_return Waited{false, break_locked(*sh, false)};
      const auto now = rt::Clock::now();
      if (stalled_locked(*sh, now)) co_return Waited{false, break_locked(*sh, true)};
      if (now >= deadline) co_return Waited{};
    }
    co_await rt::sleep_for(kPoll);
  }
}

bool EventStreamSender::is_closed() const {
  {
    std::lock_guard lk(shared_->m);
    if (shared_->broken) return true;
  }
  return queue_.is_closed();
}

}  // namespace kavro::journal
