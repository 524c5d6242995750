// Private to the transports: the state a stream transport shares with its
// reader task. `pending` maps a request id to the one-shot its answer goes
// to; once the link has ended (stream over, transport closed) no entry is
// added and every waiting request has been woken with ConnectionClosed.
// The mutex guards only short map edits and is never held across an await.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "mcp/error.h"
#include "mcp/types.h"
#include "runtime/runtime.h"

namespace kavro::mcp::detail {

struct Link {
  std::atomic<bool> connected{true};
  std::mutex m;
  bool ended = false;
  std::unordered_map<uint64_t, rt::OneShotSender<JsonRpcResponse>> pending;

  // Registers `id`; nullopt once the link has ended.
  std::optional<rt::OneShotReceiver<JsonRpcResponse>> add(uint64_t id);
  void remove(uint64_t id);
  // Hands an answer with a numeric id to its waiting request; others are dropped.
  void deliver(JsonRpcResponse answer);
  // Disconnected for good; wakes every waiting request.
  void end();
};

// Waits up to 30 s for the answer registered under `id`.
rt::Task<McpResult<JsonRpcResponse>> await_answer(std::shared_ptr<Link> link, uint64_t id,
                                                  rt::OneShotReceiver<JsonRpcResponse> rx);

}  // namespace kavro::mcp::detail
