// Private to the transports: the state a stream transport shares with its
// reader task. `pending` maps a request id to the one-shot its answer goes
// to: the answer, or the reason it cannot be had (an answer that came but
// cannot be read, or is past the size limit). Once the link has ended
// (stream over, transport closed) no entry is added and every waiting
// request has been woken with ConnectionClosed, or with the reason the
// stream was given up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "mcp/error.h"
#include "mcp/types.h"
#include "runtime/runtime.h"

namespace kavro::mcp::detail {

using PendingAnswers = rt::PendingReplies<uint64_t, McpResult<JsonRpcResponse>>;

struct Link {
  std::atomic<bool> connected{true};
  PendingAnswers pending;

  // Registers `id`; nullopt once the link has ended. The entry goes with the
  // returned waiter.
  std::optional<PendingAnswers::Waiter> add(uint64_t id) { return pending.add(id); }
  // Hands an answer with a numeric id to its waiting request; others are dropped.
  void deliver(JsonRpcResponse answer);
  // Fails the request waiting under `id`, if any, with `why`.
  void fail(uint64_t id, McpError why);
  // Disconnected for good; wakes every waiting request.
  void end();
  // The same, every waiting request failing with `why`.
  void end_with(const McpError& why);
};

// The reason for an answer line or event that did not read: fails the
// request whose id it shows (the reader's words, prefixed), so the call ends
// now instead of running into its time-out and being sent again.
void fail_unreadable(Link& link, std::string_view text, const std::string& reader_error);
// The same for a message that read but is no answer the client can take.
void fail_unreadable(Link& link, const json::Value& message, const std::string& reader_error);

// Waits up to 30 s for the answer `waiter` was registered for.
rt::Task<McpResult<JsonRpcResponse>> await_answer(PendingAnswers::Waiter waiter);

}  // namespace kavro::mcp::detail
