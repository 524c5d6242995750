#include "client/completion_queue.h"

#include <pthread.h>

#include <thread>

namespace kavro::client {

grpc::CompletionQueue* completion_queue() {
  // Never destroyed: operations may still be in flight while static
  // destructors run, and a queue must be drained before it is destroyed.
  static grpc::CompletionQueue* queue = [] {
    auto* q = new grpc::CompletionQueue();
    std::thread([q] {
      pthread_setname_np(pthread_self(), "kavro-grpc");
      void* tag = nullptr;
      bool ok = false;
      while (q->Next(&tag, &ok)) static_cast<CompletionTag*>(tag)->complete(ok);
    }).detach();
    return q;
  }();
  return queue;
}

}  // namespace kavro::client
