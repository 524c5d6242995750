// The dispatch pool: a fixed set of tasks per connection taking messages from
// one bounded queue (twice the concurrency limit) and running each through the
// message handler. A dispatch registers a one-shot cancel signal under its run
// key for as long as its handler runs; a signal drops the handler's task so no
// reply is sent. The active-invocation counter counts messages taken and not
// yet finished.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "api/v1/coordinator.pb.h"
#include "runtime/runtime.h"
#include "worker/worker.h"

namespace kavro::worker {

// The run key of a dispatch; nothing for any other message.
std::optional<std::string> dispatch_run_key(const api::v1::RuntimeMessage& message);

struct Cancelled {};
using DispatchOutcome = std::variant<HandlerOutcome, Cancelled>;

// Runs the handler's task until it ends or the cancel signal drops it. A
// sender that goes away without a signal leaves the handler running.
rt::Task<DispatchOutcome> dispatch_with_cancel(rt::Task<HandlerOutcome> handler, rt::OneShotReceiver<rt::Unit> cancel);

// The body of one pool task; ends when the queue is closed and drained, or when
// a reply cannot be sent.
rt::Task<void> worker_pool_task(std::string name, rt::Receiver<api::v1::RuntimeMessage> queue, ActiveCounter active,
                                ResponseSender responses, std::shared_ptr<InFlight> in_flight,
                                MessageHandler handler);

}  // namespace kavro::worker
