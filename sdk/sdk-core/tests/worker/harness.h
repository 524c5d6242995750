// A worker under test: a core Worker on a platform of the test's choosing,
// run with a C++ handler whose behaviour each dispatch's input selects:
//   "block"  waits until release() (or until its task is dropped),
//   "two"    puts two non-terminal replies on the response channel, no reply,
//   "fail"   fails,
//   "sleep:MS"  waits MS milliseconds, then replies as below,
//   "big:N"  replies run.completed with N bytes of output,
//   "deltas:N"  queues N streamed deltas of its run on `journal`, then replies at once,
//   other    replies run.completed with output "echo:<input>".
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "worker/support.h"
#include "worker/worker.h"

namespace kavro::worker::testing {

struct HandlerState {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> dropped{0};  // invocations abandoned before they ended
  std::atomic<bool> released{false};
  std::mutex m;
  std::vector<std::string> invocations;
  std::vector<std::string> others;  // payload cases of non-dispatch messages
  std::vector<std::chrono::steady_clock::time_point> started;  // per dispatch, in order
  std::optional<journal::JournalEventQueue> journal;  // for "deltas:N"

  void release() { released = true; }
};

MessageHandler make_handler(std::shared_ptr<HandlerState> state);

api::v1::RuntimeMessage dispatch_message(const std::string& invocation_id, const std::string& input,
                                         const std::string& lease = "", int component_type = 1,
                                         const std::string& component = "greet");
api::v1::RuntimeMessage cancel_message(const std::string& invocation_id, int message_type = 5);
api::v1::RuntimeMessage typed_message(int message_type);

std::vector<api::v1::DispatchComponentResponse> responses_of(const std::vector<api::v1::ServiceMessage>& msgs);
int count_case(const std::vector<api::v1::ServiceMessage>& msgs, api::v1::ServiceMessage::MessageTypeCase c);

// A fresh directory under the system temp dir, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
};

// Runs `worker` with run_until on the shared runtime.
class RunningWorker {
 public:
  RunningWorker(Worker worker, std::shared_ptr<HandlerState> state);
  ~RunningWorker();
  void shutdown() { shutdown_.send(rt::Unit{}); }
  bool finished() const { return run_.is_finished(); }
  // Waits (bounded) for the run to end and returns its result.
  std::optional<RunResult> join(std::chrono::milliseconds limit = std::chrono::seconds(15));
  Worker& worker() { return worker_; }

 private:
  Worker worker_;
  ShutdownSender shutdown_;
  rt::JoinHandle<RunResult> run_;
};

}  // namespace kavro::worker::testing
