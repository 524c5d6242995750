// ContextHandle: the four controls of one durable context. With runtime they
// share one ContextRuntimeState; without runtime (default-constructed) they
// hold nothing and each operation that needs the platform fails with its
// control's unavailable error.
//
// Every control blocks its calling thread until the platform answers, with
// no time-out of its own (a durable sleep or a signal wait lasts as long as
// the platform takes). The wait ends with an error when the client's stream
// ends or the client is dropped. Controls keep no state and take no lock:
// calls from several threads are independent and meet only in the client.
#pragma once

#include "adk/context/runtime.h"
#include "adk/context/signals.h"
#include "adk/context/state.h"
#include "adk/context/tasks.h"
#include "adk/context/timers.h"
#include "adk/context/utils.h"

namespace kavro::adk::context {

struct ContextHandle {
  tasks::TaskControls tasks;
  timers::TimerControls timers;
  signals::SignalControls signals;
  runtime::RuntimeControls runtime;

  static ContextHandle new_runtime(ContextRuntimeState state) {
    auto shared = std::make_shared<const ContextRuntimeState>(std::move(state));
    return ContextHandle{tasks::TaskControls(shared), timers::TimerControls(shared), signals::SignalControls(shared),
                         runtime::RuntimeControls(shared)};
  }
};

}  // namespace kavro::adk::context
