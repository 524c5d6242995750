/*
 * Supplies the scripted handler, message builders and worker runner for the lifecycle tests. A
 * dispatch built here reaches the handler through the worker, and its input text picks the
 * behaviour. The handler records what happened in a shared HandlerState, which the test reads
 * while the worker runs. RunningWorker starts the run on construction and makes sure it is told to
 * stop before the object goes away.
 */
#include "worker/harness.h"

#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "journal/producers.h"

namespace kavro::worker::testing {

namespace {

// The worker sets telemetry up when it runs; keep its exporters on loopback.
const bool kLoopbackTelemetry = [] {
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9", 1);
  // The value only gives the lambda something to initialise, so that setenv runs during static
  // initialisation. Its last argument, 1, replaces a value already in the environment.
  return true;
}();

// Scope guard for one dispatch. A coroutine destroyed while suspended still runs this destructor,
// which is how an abandoned invocation gets counted; every normal exit must therefore set `done`
// first.
struct Running {
  HandlerState* s;
  bool done = false;
  explicit Running(HandlerState* st) : s(st) {
    int now = ++s->running;
    int prev = s->max_running.load();
    // Raises the maximum without a lock. A failed exchange reloads `prev`: if now is 3 and another
    // thread has just stored 4, the loop ends and 4 stays.
    while (now > prev && !s->max_running.compare_exchange_weak(prev, now)) {
    }
  }
  ~Running() {
    --s->running;
    if (!done) ++s->dropped;
  }
};

api::v1::ServiceMessage reply_for(const api::v1::DispatchComponentRequest& d, std::string output,
                                  std::string event_type) {
  api::v1::ServiceMessage reply;
  reply.set_worker_id("handler");
  auto* r = reply.mutable_dispatch_component_response();
  r->set_invocation_id(d.invocation_id());
  r->set_success(true);
  r->set_output_data(std::move(output));
  r->set_event_type(std::move(event_type));
  return reply;
}

rt::Task<HandlerOutcome> handle(std::shared_ptr<HandlerState> st, api::v1::RuntimeMessage msg, ResponseSender tx) {
  ++st->calls;
  // Other messages are logged by the number of their payload case and get no reply. They count in
  // `calls` but not in `running` or `invocations`.
  if (!msg.has_dispatch_component()) {
    std::lock_guard g(st->m);
    st->others.push_back(std::to_string(static_cast<int>(msg.message_data_case())));
    co_return std::optional<api::v1::ServiceMessage>();
  }
  const auto d = msg.dispatch_component();
  {
    std::lock_guard g(st->m);
    st->invocations.push_back(d.invocation_id());
    st->started.push_back(std::chrono::steady_clock::now());
  }
  // Created after the bookkeeping block, so the mutex is already free before any branch below can
  // suspend.
  Running running(st.get());
  const std::string& input = d.input_data();
  // Polls every 5 ms. Nothing here resets `released`, so a "block" dispatched after release() goes
  // straight on to the reply "echo:block".
  if (input == "block") {
    while (!st->released) co_await rt::sleep_for(std::chrono::milliseconds(5));
  } else if (input == "two") {
    co_await tx.send(reply_for(d, "part-1", "output.delta"));
    co_await tx.send(reply_for(d, "part-2", "output.delta"));
    // An empty optional means no final reply, yet the invocation ended normally and must not count
    // as dropped.
    running.done = true;
    co_return std::optional<api::v1::ServiceMessage>();
  } else if (input.starts_with("sleep:")) {
    // "sleep:50" has its number at offset 6, so it waits 50 ms and then replies "echo:sleep:50".
    co_await rt::sleep_for(std::chrono::milliseconds(std::stoi(input.substr(6))));
  } else if (input.starts_with("big:")) {
    running.done = true;
    co_return reply_for(d, std::string(std::stoul(input.substr(4)), 'x'), "run.completed");
  } else if (input.starts_with("deltas:") && st->journal) {
    // For "deltas:3" the payloads carry i = 0, 1 and 2. Without a journal this branch is skipped
    // and the input is simply echoed.
    const int n = std::stoi(input.substr(7));
    for (int i = 0; i < n; ++i) {
      (void)journal::queue_delta(*st->journal, run_key_of(d.invocation_id()), "lm.stream.delta",
                                 fmt::format("{{\"i\":{}}}", i), i, 0, {}, 1, "", "");
    }
  } else if (input == "fail") {
    // A deliberate failure is a finished invocation, so it stays out of `dropped`.
    running.done = true;
    co_return fail(SdkError::Other("handler failed on purpose"));
  }
  running.done = true;
  co_return reply_for(d, "echo:" + input, "run.completed");
}

}  // namespace

MessageHandler make_handler(std::shared_ptr<HandlerState> state) {
  // handle() takes its arguments by value, so the coroutine frame owns them and shares the state.
  // The cancel reference is ignored: a blocked handler ends early only if its task is dropped.
  return [state](api::v1::RuntimeMessage msg, ResponseSender tx, DispatchCancelRef) {
    return handle(state, std::move(msg), std::move(tx));
  };
}

api::v1::RuntimeMessage dispatch_message(const std::string& invocation_id, const std::string& input,
                                         const std::string& lease, int component_type, const std::string& component) {
  api::v1::RuntimeMessage m;
  m.set_message_type(static_cast<api::v1::RuntimeMessageType>(2));
  auto* d = m.mutable_dispatch_component();
  d->set_invocation_id(invocation_id);
  d->set_service_name("svc");
  d->set_component_name(component);
  d->set_component_type(component_type);
  d->set_input_data(input);
  d->set_lease_id(lease);
  return m;
}

// The type number is independent of the payload, so a test can send the same cancel body under
// another type.
api::v1::RuntimeMessage cancel_message(const std::string& invocation_id, int message_type) {
  api::v1::RuntimeMessage m;
  m.set_message_type(static_cast<api::v1::RuntimeMessageType>(message_type));
  m.mutable_cancel_execution()->set_invocation_id(invocation_id);
  return m;
}

// Leaves the payload unset; if the handler receives such a message, it logs case "0".
api::v1::RuntimeMessage typed_message(int message_type) {
  api::v1::RuntimeMessage m;
  m.set_message_type(static_cast<api::v1::RuntimeMessageType>(message_type));
  return m;
}

std::vector<api::v1::DispatchComponentResponse> responses_of(const std::vector<api::v1::ServiceMessage>& msgs) {
  std::vector<api::v1::DispatchComponentResponse> out;
  for (const auto& m : msgs)
    if (m.has_dispatch_component_response()) out.push_back(m.dispatch_component_response());
  return out;
}

int count_case(const std::vector<api::v1::ServiceMessage>& msgs, api::v1::ServiceMessage::MessageTypeCase c) {
  int n = 0;
  for (const auto& m : msgs) n += m.message_type_case() == c ? 1 : 0;
  return n;
}

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() / ("kavro-worker-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

RunningWorker::RunningWorker(Worker worker, std::shared_ptr<HandlerState> state)
    : worker_(std::move(worker)), shutdown_(rt::broadcast<rt::Unit>(1).first) {
  // Started in the body, once `worker_` and `shutdown_` exist, since the task uses both.
  run_ = rt::spawn(worker_.run_until(make_handler(std::move(state)), shutdown_));
}

RunningWorker::~RunningWorker() {
  // Asks for shutdown first and aborts only if the run is still going after 15 seconds, so a stuck
  // worker cannot hang the test.
  if (!run_.is_finished()) {
    shutdown();
    wait_until([&] { return run_.is_finished(); }, std::chrono::seconds(15));
    if (!run_.is_finished()) run_.abort();
  }
}

std::optional<RunResult> RunningWorker::join(std::chrono::milliseconds limit) {
  // An empty result means either that the limit passed or that the join itself failed. After a
  // timeout the run continues, and the destructor still stops it.
  if (!wait_until([&] { return run_.is_finished(); }, limit)) return std::nullopt;
  auto r = run_.blocking_join();
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace kavro::worker::testing
