// Private to the transports: the state a stream transport shares with its
// reader task. `pending` maps a request id to the one-shot its answer goes
// to; once the link has ended (stream over, transport closed) no entry is
// added and every waiting request has been woken with ConnectionClosed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "mcp/error.h"
#include "mcp/types.h"
#include "runtime/runtime.h"

namespace kavro::mcp::detail {

using PendingAnswers = rt::PendingReplies<uint64_t, JsonRpcResponse>;

struct Link {
  std::atomic<bool> connected{true};
  PendingAnswers pending;

  // Registers `id`; nullopt once the link has ended. The entry goes with the
  // returned waiter.
  std::optional<PendingAnswers::Waiter> add(uint64_t id) { return pending.add(id); }
  // Hands an answer with a numeric id to its waiting request; others are dropped.
  void deliver(JsonRpcResponse answer);
  // Disconnected for good; wakes every waiting request.
  void end();
};

// Waits up to 30 s for the answer `waiter` was registered for.
rt::Task<McpResult<JsonRpcResponse>> await_answer(PendingAnswers::Waiter waiter);

}  // namespace kavro::mcp::detail
