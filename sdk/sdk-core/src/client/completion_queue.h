// The one completion queue every platform call completes on, served by one
// thread of the client's own ("kavro-grpc"). That thread waits in gRPC's
// poller, so a message arriving on a channel is read and its operation
// completed on the same thread that then resumes (posts) the awaiting task:
// no hand-off between gRPC's own threads per operation.
//
// Use: pass `completion_queue()` where gRPC's asynchronous API asks for a
// queue, and a CompletionTag as the operation's tag; its complete(ok) runs on
// the queue's thread. A completion must not block: it starts the next
// operation or hands a result to a runtime task and returns.
//
// The queue and its thread live until the process exits (as the runtime's
// threads do); they start on first use.
#pragma once

#include <grpcpp/completion_queue.h>

namespace kavro::client {

class CompletionTag {
 public:
  virtual void complete(bool ok) = 0;

 protected:
  ~CompletionTag() = default;
};

grpc::CompletionQueue* completion_queue();

// The tag to give gRPC for an operation completing `t` (the queue's thread
// turns it back into a CompletionTag*, so it must be made from one).
inline void* tag_for(CompletionTag* t) { return t; }

}  // namespace kavro::client
