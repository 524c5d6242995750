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
// While the thread waits idle it lends its context (rt::run_continuations_here):
// its tasks may then run on the thread that woke them and start operations
// there; completions always come out on the queue's thread.
//
// The queue and its thread live until the process exits (as the runtime's
// threads do); they start on first use.
#pragma once

#include <grpcpp/completion_queue.h>

#include <cstdint>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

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

// The number of the batch of completions the queue's thread is handling (one
// batch per wake-up: what one wait brought and what was ready with it). Two
// completions with the same number came out of the queue together; read on
// the queue's thread, inside a completion.
uint64_t completion_batch();

// Completes once the queue's thread has taken in what the transport had
// received when it was called (true), or after `bound` (false): an alarm
// set a moment ahead fires only from a wait of the queue, which reads the
// sockets that are ready, and it comes out behind the completions queued
// before it. So a caller judging a peer's silence by its own clock can first
// let a busy process catch up with what the peer already said.
rt::Task<bool> completion_fence(rt::Clock::duration bound);

// The tag to give gRPC for an operation completing `t` (the queue's thread
// turns it back into a CompletionTag*, so it must be made from one), made
// right before the operation starts.
//
// Under ThreadSanitizer: the system's gRPC is not built with it, so it cannot
// see that what a thread did before starting an operation happens before the
// operation's completion runs on the queue's thread. It is told here (a
// release on the tag) and where the queue hands the tag back (an acquire);
// without that, every buffer handed to gRPC reads as a race.
inline void* tag_for(CompletionTag* t) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(t);
#endif
  return t;
}

}  // namespace kavro::client
