// The one completion queue every platform call completes on, served by one
// thread ("kavro-grpc"): a driven runtime thread (runtime/driven.h) that
// waits in gRPC's poller. A message arriving on a channel is read and its
// operation completed on that thread, which resumes the awaiting task at once
// when the task lives there too (the worker's connection does, see
// `completion_executor`) and posts it to its own thread otherwise.
//
// Use: pass `completion_queue()` where gRPC's asynchronous API asks for a
// queue, and a CompletionTag as the operation's tag; its complete(ok) runs on
// the queue's thread. A completion must not block: it starts the next
// operation or hands a result to a runtime task and returns. Tasks placed on
// the queue's thread must not block either, and use no Asio I/O objects.
//
// The queue and its thread live until the process exits (as the runtime's
// threads do); they start on first use.
#pragma once

#include <grpcpp/completion_queue.h>

#include "runtime/core.h"

namespace kavro::client {

class CompletionTag {
 public:
  virtual void complete(bool ok) = 0;

 protected:
  ~CompletionTag() = default;
};

grpc::CompletionQueue* completion_queue();

// The executor of the queue's thread: tasks spawned there (rt::spawn_on) get
// their platform calls' completions without a hop to another thread.
rt::Executor completion_executor();

// The tag to give gRPC for an operation completing `t` (the queue's thread
// turns it back into a CompletionTag*, so it must be made from one).
inline void* tag_for(CompletionTag* t) { return t; }

}  // namespace kavro::client
