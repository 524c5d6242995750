// Ctrl+C (SIGINT) and SIGTERM for the worker. The process's handlers are
// installed once (again when a host replaced them since), with the handler
// that was there before kept. Our part of the handler only writes the signal's
// number to a pipe; a runtime task reads the pipe and broadcasts each signal
// to the subscribed watchers.
//
// While a watcher is subscribed (a worker run is going), the first signal only
// starts the run's graceful stop: the handler before ours is not called, so a
// host such as the Python interpreter raises no KeyboardInterrupt and its
// event loop keeps serving the runs that finish. Once that first signal is
// taken, or while nobody watches, a signal goes to the previous handler
// (Python's KeyboardInterrupt, or the default action that ends the process):
// a second Ctrl+C or SIGTERM stops at once.
//
// A process forked from this one does not share any of it: its handlers are
// the previous ones again, and a signal it gets is its own, never a stop of
// the parent's run.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/runtime.h"

namespace kavro::worker {

// One watcher of the signals that arrive after it subscribed (each one's
// number). The first signal is held back from the previous handler only
// while a subscription lives.
class InterruptSubscription {
 public:
  explicit InterruptSubscription(rt::BroadcastReceiver<int> receiver);
  ~InterruptSubscription();
  InterruptSubscription(InterruptSubscription&& o) noexcept;
  InterruptSubscription& operator=(InterruptSubscription&&) = delete;
  InterruptSubscription(const InterruptSubscription&) = delete;

  // The next signal's number; nothing once the process stops listening.
  rt::Task<std::optional<int>> recv();

 private:
  rt::BroadcastReceiver<int> receiver_;
  bool armed_ = true;
};

// Nothing when the handlers cannot be installed.
std::optional<InterruptSubscription> subscribe_interrupts();

// How a signal is named in the shutdown log line: "Ctrl+C", "SIGTERM".
std::string_view interrupt_name(int signal_number);

// The interrupt watcher of a run: the first signal becomes one shutdown
// signal of the run. Without a subscription (the handlers could not be
// installed) it stops the run at once. Holding the subscription while it
// waits is what keeps the first signal from the previous handler.
rt::Task<void> shutdown_signal_task(rt::BroadcastSender<rt::Unit> shutdown,
                                    std::optional<InterruptSubscription> interrupts);

}  // namespace kavro::worker
