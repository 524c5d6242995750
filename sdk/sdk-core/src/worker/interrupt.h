// Ctrl+C for the worker. The process's SIGINT handler is installed once, with
// the handler that was there before kept and still called, so a host such as
// the Python interpreter keeps its own reaction (KeyboardInterrupt). Our part
// of the handler only writes a byte to a pipe; a runtime task reads the pipe
// and broadcasts each interrupt to the subscribed watchers.
//
// When the previous action was the default one (terminate), the first SIGINT
// only starts the graceful shutdown and a second one terminates as before.
#pragma once

#include <optional>

#include "runtime/runtime.h"

namespace kavro::worker {

// A receiver of the interrupts that arrive after this call; nothing when the
// handler cannot be installed.
std::optional<rt::BroadcastReceiver<rt::Unit>> subscribe_interrupts();

}  // namespace kavro::worker
