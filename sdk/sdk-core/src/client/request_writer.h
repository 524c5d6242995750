// The request side of a streaming call: a task that writes an optional first
// message and then every message of a queue, in order, and ends the request
// side when the queue closes (every sender gone). It stops early when the
// call no longer takes messages or when its task is aborted; it then closes
// the queue, so senders see their sends fail and a receiver the caller kept
// can still take the messages that were never written. `half_closed`, when
// given, is set once the request side was ended after the last message.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "client/byte_buffer.h"
#include "client/stream_call.h"
#include "runtime/runtime.h"

namespace kavro::client {

template <class Msg>
rt::Task<void> run_request_writer(WriterLease lease, std::optional<grpc::ByteBuffer> first, rt::Receiver<Msg> queue,
                                  std::shared_ptr<std::atomic<bool>> half_closed = nullptr) {
  struct CloseOnExit {
    rt::Receiver<Msg>& q;
    ~CloseOnExit() { q.close(); }
  } close_on_exit{queue};
  if (first && !co_await lease->write(std::move(*first))) co_return;
  for (;;) {
    std::optional<Msg> next = co_await queue.recv();
    if (!next) break;
    if (!co_await lease->write(encode_message(*next))) co_return;
  }
  const bool done = co_await lease->writes_done();
  if (done && half_closed) half_closed->store(true, std::memory_order_release);
}

}  // namespace kavro::client
