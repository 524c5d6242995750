// A coordinator for worker benchmarks whose own cost per dispatch is small
// beside a worker's: one WorkerStream at a time, registration acknowledged,
// heartbeats answered, and dispatches of a no-op component sent on command,
// at most `window` of them unanswered at once (a window of one is one
// dispatch in flight; a window as large as the count pushes them in one go).
// Nothing else of the platform is served.
//
// Driven one line at a time on stdin; each command answers one JSON line on
// stdout. The first line it writes is {"port": N} (loopback, port chosen by
// the system).
//
//   wait_registered SECONDS      -> {"registered": true|false}
//   run COUNT WINDOW [PREFIX]    -> {"replies": n, "wall": s, "cpu": s}
//       sends COUNT dispatches (invocation ids PREFIX0.., leases L0..) and
//       answers once COUNT replies came back (or after 300 s without them);
//       wall is from the first send to the last reply, cpu this process's
//       CPU (every thread) over the same time
//   cpu                          -> {"cpu": s} of this process so far
//
// End of input stops it.
//
// Run:  build/<dir>/bench/fake_coordinator   (built with -DKAVRO_BUILD_BENCH=ON)
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <functional>

#include <grpcpp/grpcpp.h>

#include "api/v1/coordinator.grpc.pb.h"

namespace {

using api::v1::RuntimeMessage;
using api::v1::ServiceMessage;
using Clock = std::chrono::steady_clock;

double process_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

class Stream;

// What the driver thread and the completion queue's thread share.
struct State {
  std::mutex m;
  std::condition_variable changed;
  Stream* stream = nullptr;  // the registered stream, while it lives
  // Set before the completion queue shuts down: no operation may start after.
  bool stopping = false;
  // The run in progress.
  std::string prefix;
  long count = 0;
  long sent = 0;
  long replies = 0;
  Clock::time_point last_reply;
};

// A completion of one kind of operation of one stream.
struct Tag {
  Stream* stream;
  void (Stream::*on_complete)(bool ok);
};

// One WorkerStream, served by the completion queue's one thread: reads chain
// from one another, writes go out one at a time from a queue. The driver's
// thread starts a run's first writes, so the queue and the run's counters
// are under `state.m`. A stream is never freed: the process serves one
// worker (a reconnect or two at most) and ends with it.
class Stream {
 public:
  Stream(State& state, api::v1::WorkerCoordinatorService::AsyncService& service, grpc::ServerCompletionQueue* cq)
      : state_(state), io_(&ctx_) {
    ctx_.AsyncNotifyWhenDone(&done_);
    service.RequestWorkerStream(&ctx_, &io_, cq, cq, &accepted_);
  }

  // With state.m held: queues the run's next dispatch.
  void send_dispatch_locked() {
    RuntimeMessage m;
    auto* d = m.mutable_dispatch_component();
    const std::string n = std::to_string(state_.sent++);
    d->set_invocation_id(state_.prefix + n);
    d->set_component_name("noop");
    d->set_lease_id("L" + n);
    d->set_input_data("{}");
    queue_locked(std::move(m));
  }

  // The next stream waits to be accepted as this one is (set by main).
  std::function<void()> accept_next;

 private:
  void on_accepted(bool ok) {
    if (!ok) return;  // the server is shutting down
    std::lock_guard lk(state_.m);
    if (state_.stopping) return;
    accept_next();
    io_.Read(&in_, &read_);
  }

  void on_read(bool ok) {
    std::lock_guard lk(state_.m);
    if (!ok) {
      reading_ = false;
      if (state_.stream == this) state_.stream = nullptr;
      state_.changed.notify_all();
      finish_if_done_locked();
      return;
    }
    switch (in_.message_type_case()) {
      case ServiceMessage::kRegisterService: {
        RuntimeMessage ack;
        ack.set_worker_id(in_.worker_id());
        ack.mutable_register_service_response()->set_ack(true);
        queue_locked(std::move(ack));
        state_.stream = this;
        state_.changed.notify_all();
        break;
      }
      case ServiceMessage::kHealthCheck: {
        RuntimeMessage answer;
        answer.set_worker_id(in_.worker_id());
        answer.mutable_health_response()->set_ack(true);
        queue_locked(std::move(answer));
        break;
      }
      case ServiceMessage::kDispatchComponentResponse:
        if (state_.replies < state_.count) {
          ++state_.replies;
          if (state_.sent < state_.count) send_dispatch_locked();
          if (state_.replies == state_.count) {
            state_.last_reply = Clock::now();
            state_.changed.notify_all();
          }
        }
        break;
      default:
        break;
    }
    in_.Clear();
    if (!state_.stopping) io_.Read(&in_, &read_);
  }

  void on_written(bool ok) {
    std::lock_guard lk(state_.m);
    writing_ = false;
    if (!ok) out_.clear();
    start_write_locked();
    finish_if_done_locked();
  }

  void on_finished(bool) {}

  void on_done(bool) {
    std::lock_guard lk(state_.m);
    if (state_.stream == this) state_.stream = nullptr;
    state_.changed.notify_all();
  }

  void queue_locked(RuntimeMessage m) {
    out_.push_back(std::move(m));
    start_write_locked();
  }
  void start_write_locked() {
    if (writing_ || finishing_ || out_.empty() || state_.stopping) return;
    writing_ = true;
    current_ = std::move(out_.front());
    out_.pop_front();
    io_.Write(current_, &written_);
  }
  // The worker closed its side: the call ends once what was queued is written.
  void finish_if_done_locked() {
    if (reading_ || writing_ || finishing_ || state_.stopping) return;
    finishing_ = true;
    io_.Finish(grpc::Status::OK, &finished_);
  }
  State& state_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<RuntimeMessage, ServiceMessage> io_;
  Tag accepted_{this, &Stream::on_accepted};
  Tag read_{this, &Stream::on_read};
  Tag written_{this, &Stream::on_written};
  Tag finished_{this, &Stream::on_finished};
  Tag done_{this, &Stream::on_done};
  ServiceMessage in_;
  RuntimeMessage current_;
  std::deque<RuntimeMessage> out_;
  bool reading_ = true;
  bool writing_ = false;
  bool finishing_ = false;
};

std::string run(State& state, long count, long window, const std::string& prefix) {
  std::unique_lock lk(state.m);
  if (state.stream == nullptr) return R"({"error": "no registered stream"})";
  state.prefix = prefix;
  state.count = count;
  state.sent = 0;
  state.replies = 0;
  const double cpu = process_cpu();
  const auto start = Clock::now();
  for (long i = 0; i < std::min(count, window); ++i) state.stream->send_dispatch_locked();
  state.changed.wait_until(lk, start + std::chrono::seconds(300), [&] { return state.replies >= count; });
  const long got = state.replies;
  const auto end = got >= count ? state.last_reply : Clock::now();
  state.count = 0;
  lk.unlock();
  const double wall = std::chrono::duration<double>(end - start).count();
  std::ostringstream out;
  out.precision(9);
  out << R"({"replies": )" << got << R"(, "wall": )" << wall << R"(, "cpu": )" << process_cpu() - cpu << "}";
  return out.str();
}

}  // namespace

int main() {
  State state;
  api::v1::WorkerCoordinatorService::AsyncService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::ServerCompletionQueue> cq = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "fake_coordinator: cannot listen on loopback\n");
    return 1;
  }
  std::function<void()> accept = [&] { (new Stream(state, service, cq.get()))->accept_next = accept; };
  accept();
  // The one thread that polls the queue and runs every completion.
  std::thread serving([&] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
      auto* t = static_cast<Tag*>(tag);
      (t->stream->*t->on_complete)(ok);
    }
  });
  std::cout << R"({"port": )" << port << "}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "wait_registered") {
      double seconds = 10;
      in >> seconds;
      std::unique_lock lk(state.m);
      const bool ok = state.changed.wait_for(lk, std::chrono::duration<double>(seconds),
                                             [&] { return state.stream != nullptr; });
      std::cout << R"({"registered": )" << (ok ? "true" : "false") << "}" << std::endl;
    } else if (op == "run") {
      long count = 0, window = 1;
      std::string prefix = "r";
      in >> count >> window >> prefix;
      std::cout << run(state, count, std::max(window, 1L), prefix) << std::endl;
    } else if (op == "cpu") {
      std::ostringstream out;
      out.precision(9);
      out << R"({"cpu": )" << process_cpu() << "}";
      std::cout << out.str() << std::endl;
    } else {
      std::cout << R"({"error": "unknown command"})" << std::endl;
    }
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  {
    std::lock_guard lk(state.m);
    state.stopping = true;
  }
  cq->Shutdown();
  serving.join();
  return 0;
}
