// Worker's shared cells (worker.h): connection state, journal state and the
// backend clients reached through it.
#include "worker/worker.h"

#include <cstdio>
#include <utility>

#include "journal/producers.h"
#include "journal/records.h"
#include "journal/flush_task.h"
#include "journal/journal_queue.h"
#include "log/log.h"
#include "telemetry/worker_metrics.h"
#include "util/env.h"

namespace kavro::worker {

// Returns an owning string, so the key can be stored or passed on after the storage behind
// invocation_id is gone.
std::string run_key_of(std::string_view invocation_id) {
  return std::string(journal::run_key(invocation_id));
}

namespace {
// The notice is a message no peer ever sends: no payload, these two keys.
constexpr const char* kEndedInvocationKey = "\x01ended_invocation_id";
constexpr const char* kEndedLeaseKey = "\x01ended_lease_id";
}  // namespace

// The payload is left unset on purpose: ended_attempt_of takes that as the first mark of a notice,
// so the two functions must change together.
api::v1::ServiceMessage attempt_end_notice(const std::string& invocation_id, const std::string& lease_id) {
  api::v1::ServiceMessage m;
  (*m.mutable_metadata())[kEndedInvocationKey] = invocation_id;
  (*m.mutable_metadata())[kEndedLeaseKey] = lease_id;
  return m;
}

std::optional<std::pair<std::string, std::string>> ended_attempt_of(const api::v1::ServiceMessage& message) {
  // A message with a payload is turned away before its metadata is looked at, so a real reply is
  // not taken for a notice even if its metadata holds the same keys.
  if (message.message_type_case() != api::v1::ServiceMessage::MESSAGE_TYPE_NOT_SET) return std::nullopt;
  const auto& md = message.metadata();
  auto id = md.find(kEndedInvocationKey);
  auto lease = md.find(kEndedLeaseKey);
  // Both keys must be present, but their values may be empty: an attempt without a lease still
  // gives a pair, with "" as its second half. The pair copies the strings, so it does not depend
  // on the message.
  if (id == md.end() || lease == md.end()) return std::nullopt;
  return std::pair(id->second, lease->second);
}

void progress(std::string_view line) {
  // A line may quote a peer's text (a coordinator's refusal): escaped as the
  // log lines are, so that it can neither forge another line nor reach the
  // terminal as a control sequence. Only the line's own end stays a newline.
  const bool ends = line.ends_with('\n');
  // Taken off before the escaping, which would turn it into visible text. For "a\nb\n" the inner
  // newline is escaped and the last one is put back, so one line comes out.
  if (ends) line.remove_suffix(1);
  std::string out;
  out.reserve(line.size() + 1);
  log::append_escaped(out, line);
  if (ends) out.push_back('\n');
  // The whole line goes out in one call with its length given, so it is not pieced together from
  // several writes.
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

Worker Worker::create(WorkerConfig config, Components components, Metadata metadata,
                      std::shared_ptr<WorkerPlatform> platform) {
  auto qc = journal::JournalQueueConfig::from_env();
  log::debug(kLogTarget,
             "Creating worker with unified journal queue: max_size={}, batch_size={}, flush_interval_ms={}",
             qc.max_size, qc.batch_size, qc.flush_interval_ms);
  auto s = std::make_shared<WorkerState>();
  // The queue must be in place before the next line, which builds the live delivery from it. In
  // the other order the live delivery would be built from the default queue and not from this one.
  s->journal_queue = journal::JournalEventQueue(qc);
  s->live = std::make_shared<journal::LiveEvents>(s->journal_queue);
  s->platform = platform ? std::move(platform) : grpc_platform();
  // Reads ee_endpoint and engine_url from config, so it has to stay ahead of the return, which
  // moves config away.
  s->clients = std::make_shared<journal::JournalClients>(s->platform->journal_backend(), config.ee_endpoint,
                                                         config.engine_url);
  return Worker(std::move(config), std::move(components), std::move(metadata), std::move(s));
}

ConnectionState Worker::connection_state() const {
  auto l = s_->connection_state.lock();
  if (!l) {
    log::warn(kLogTarget, "Connection state mutex poisoned, recovering");
    // A poisoned lock does not stop the caller: the value is copied out while the recovered lock
    // is still held, as its temporary lives to the end of the statement.
    return *s_->connection_state.lock_anyway();
  }
  return **l;
}

void Worker::set_connection_state(ConnectionState state) const {
  auto l = s_->connection_state.lock();
  if (!l) {
    log::warn(kLogTarget, "Connection state mutex poisoned during set, recovering");
    *s_->connection_state.lock_anyway() = std::move(state);
    return;
  }
  **l = std::move(state);
}

journal::JournalWorkerState Worker::journal_state() const {
  // Every field named: a default member would build a queue and a live
  // delivery of its own only to be replaced (once per reply and checkpoint).
  return journal::JournalWorkerState{
      .worker_id = config_.worker_id,
      .service_metadata = metadata_,
      .queue = s_->journal_queue,
      .clients = s_->clients,
      .dispatch_sender = s_->dispatch_sender,
      .run_tracking = s_->run_tracking,
      .streaming_runs = s_->streaming_runs,
      .runtime_handle = s_->runtime_handle,
      .record_checkpoint =
          [](std::string_view type, bool ok, const std::optional<std::string>& experiment, double seconds) {
            // The view points into the caller's string and is used only within this call, so
            // nothing is copied for the metric.
            std::optional<std::string_view> e;
            if (experiment) e = *experiment;
            telemetry::record_checkpoint(type, ok, e, seconds);
          },
      .live = s_->live,
      .live_order = s_->live_order,
  };
}

rt::Task<Result<std::shared_ptr<journal::ExecutionEngineJournal>>> Worker::ensure_ee_client() const {
  // The local pointer keeps the clients alive while the connection is awaited, even if this Worker
  // is destroyed meanwhile; nothing after it reads a member.
  auto clients = s_->clients;
  co_return co_await clients->ensure_ee_client();
}

rt::Task<Result<std::optional<std::shared_ptr<journal::EngineJournal>>>> Worker::ensure_engine_client() const {
  auto clients = s_->clients;
  co_return co_await clients->ensure_engine_client();
}

namespace {

// The connection's flush task and delivery of streamed events (see
// Worker::spawn_connection_journal_tasks).
rt::Task<void> connection_journal(Worker w, journal::DispatchSender dispatch,
                                  std::shared_ptr<journal::CoordinatorMarks> marks) {
  // With an engine URL the flush task writes every event to the engine.
  if (w.config().engine_url) {
    // No live delivery is started on this path, so dispatch and marks go unused.
    co_await journal::journal_flush_supervisor(w.journal_flush_inputs());
    co_return;
  }
  // The live delivery runs beside the flush supervisor. The guard ties it to this coroutine, so
  // that aborting the connection's task does not leave a delivery running on its own.
  rt::JoinHandle<void> live = rt::spawn(w.state().live->run(w.live_routes(dispatch, std::move(marks))));
  rt::AbortOnUnwind stop_live(live);
  co_await journal::journal_flush_supervisor(w.journal_flush_inputs());
}

}  // namespace

rt::JoinHandle<void> Worker::spawn_connection_journal_tasks(journal::DispatchSender dispatch,
                                                            std::shared_ptr<journal::CoordinatorMarks> marks) const {
  // The task gets its own copy of the Worker, which shares the same state, so it does not depend
  // on the caller's object staying alive.
  return rt::spawn(connection_journal(*this, std::move(dispatch), std::move(marks)));
}

void Worker::bridge_journal() const {
  // The run loop calls this before each back-off wait, so a bridge left from an earlier failure is
  // kept and no second one is started beside it.
  if (s_->journal_bridge) return;
  // No coordinator stream: the fallback route refuses at once.
  auto [none, closed] = rt::channel<api::v1::ServiceMessage>(1);
  closed.close();
  s_->journal_bridge = spawn_connection_journal_tasks(std::move(none));
}

rt::Task<void> Worker::end_journal_bridge() const {
  // The member is emptied before the first suspension: a second call then finds nothing to end,
  // and bridge_journal can start a new bridge.
  rt::JoinHandle<void> bridge = std::exchange(s_->journal_bridge, {});
  if (!bridge) co_return;
  // Abort only asks the task to stop. The join waits until it has, so that whoever uses the
  // journal next does not overlap with it; how the task ended does not matter.
  bridge.abort();
  (void)co_await bridge.join();
}

// Starts the flush task alone, without the delivery of streamed events that
// spawn_connection_journal_tasks adds when there is no engine URL.
rt::JoinHandle<void> Worker::spawn_journal_flush_task() const {
  return journal::spawn_journal_flush_task(journal_flush_inputs());
}

journal::FlushTaskInputs Worker::journal_flush_inputs() const {
  journal::FlushTaskInputs in{
      .worker_id = config_.worker_id,
      .ee_endpoint = config_.ee_endpoint,
      .engine_url = config_.engine_url,
      .queue = s_->journal_queue,
      .streaming_runs = s_->streaming_runs,
      .run_tracking = s_->run_tracking,
      .live = s_->live,
      .backend = s_->platform->journal_backend(),
  };
  in.live_order = s_->live_order;
  return in;
}

journal::LiveRoutes Worker::live_routes(journal::DispatchSender dispatch,
                                        std::shared_ptr<journal::CoordinatorMarks> marks) const {
  journal::LiveRoutes routes;
  routes.marks = std::move(marks);
  // Held by pointer so that copies of the connect function share one flag. The first call finds
  // true and keeps the cached client; later calls find false and clear it before connecting.
  auto first = std::make_shared<bool>(true);
  routes.connect = [w = *this, first]() -> rt::Task<std::optional<journal::EventStreamOpen>> {
    Worker me = w;  // the task may outlive the caller's copy
    // After the first attempt the cached client's channel may be the one that failed.
    if (!std::exchange(*first, false)) co_await me.s_->clients->clear_ee_client();
    auto ee = co_await me.ensure_ee_client();
    // A failed connection is reported as nullopt, with the cause only in the debug log.
    if (!ee) {
      log::debug(kLogTarget, "EE client for the EventStream not connected: {}", ee.error().to_string());
      co_return std::nullopt;
    }
    log::debug(kLogTarget, "EE client connected for streamed events");
    // What is returned opens a stream when it is called; none is open yet. It holds the platform
    // and the client itself, so it stays usable after this coroutine has ended.
    co_return journal::EventStreamOpen([platform = me.s_->platform, client = *ee,
                                        id = me.config_.worker_id]() -> std::optional<journal::EventStreamSender> {
      return platform->create_ee_event_stream(client, id);
    });
  };
  // The environment is read once, when the routes are built, so a later change to these variables
  // does not reach them. An unset variable becomes an empty string.
  routes.fallback = journal::dispatch_route(std::move(dispatch), s_->run_tracking, config_.worker_id,
                                           env::get("KAVRO_PROJECT_ID").value_or(""),
                                           env::get("KAVRO_DEPLOYMENT_ID").value_or(""));
  routes.message = [id = config_.worker_id,
                    project = env::get("KAVRO_PROJECT_ID").value_or("")](const journal::JournalEventMessage& e) {
    // The event's own project id wins whenever it is set, even to an empty string; the
    // environment's value fills in only when the event has none.
    return journal::event_stream_message(e, e.project_id ? *e.project_id : project, id);
  };
  return routes;
}

rt::Task<Status> Worker::emit_checkpoint_sync(std::string run_id, std::string event_type, std::string event_data,
                                              int64_t sequence, Metadata metadata, uint64_t source_timestamp_ns,
                                              uint64_t timeout_ms, bool forget_run,
                                              journal::FailureLog failures) const {
  // The journal state is gathered here, at the call, and the journal's task is returned directly,
  // so that task does not need this Worker object to stay alive.
  return journal::emit_checkpoint_sync(journal_state(), std::move(run_id), std::move(event_type), std::move(event_data),
                                       sequence, std::move(metadata), source_timestamp_ns, timeout_ms, forget_run,
                                       failures);
}

Status Worker::emit_checkpoint_sync_blocking(std::string run_id, std::string event_type, std::string event_data,
                                             int64_t sequence, Metadata metadata, uint64_t source_timestamp_ns,
                                             uint64_t timeout_ms) const {
  return journal::emit_checkpoint_sync_blocking(journal_state(), std::move(run_id), std::move(event_type),
                                                std::move(event_data), sequence, std::move(metadata),
                                                source_timestamp_ns, timeout_ms);
}

void Worker::set_cancel_hook(CancelHook hook) const {
  auto l = s_->cancel_hook.lock();
  // If the lock cannot be taken the new hook is dropped without a word and the earlier one stays.
  if (!l) return;
  **l = std::move(hook);
}

void Worker::cleanup_run_tracking(std::string_view invocation_id) const {
  // Streaming counts stay: each belongs to a dispatch, whose end takes it.
  if (auto l = s_->run_tracking->lock()) (*l)->erase(std::string(invocation_id));
}

namespace {
// One attempt's name: its invocation id and lease (an id holds no NUL).
std::string attempt_key(std::string_view invocation_id, std::string_view lease_id) {
  std::string key;
  key.reserve(invocation_id.size() + 1 + lease_id.size());
  // The NUL keeps the two parts apart: without it ("ab", "c") and ("a", "bc") would both give
  // "abc" and share one count.
  key.append(invocation_id).push_back('\0');
  key.append(lease_id);
  return key;
}
}  // namespace

// Streaming is counted twice: per attempt (id and lease), which tells whether an ending attempt
// had streamed, and per run key, which the journal uses. Each start counted here must be matched
// by an invocation_ended with the same id and lease, or the run's count stays up.
void Worker::streaming_dispatch_started(const api::v1::DispatchComponentRequest& dispatch) const {
  if (auto l = s_->streaming_attempts->lock()) {
    ++(**l)[attempt_key(dispatch.invocation_id(), dispatch.lease_id())];
  } else {
    return;  // not counted: its end would have nothing to take away
  }
  // Reached after the attempts lock is released, so the two locks are not held together.
  journal::streaming_started(*s_->streaming_runs, run_key_of(dispatch.invocation_id()));
}

bool Worker::attempt_streams(std::string_view invocation_id, std::string_view lease_id) const {
  // A lock that cannot be taken reads as not streaming.
  auto l = s_->streaming_attempts->lock();
  // Nothing streams (most replies): no key to build.
  return l && !(**l).empty() && (**l).contains(attempt_key(invocation_id, lease_id));
}

// Call it once for each attempt that ends, streaming or not. The tracked lease and the streaming
// counts are settled separately, so an attempt whose lease has been replaced still gives back its
// own streaming count.
void Worker::invocation_ended(std::string_view invocation_id, std::string_view lease_id) const {
  if (!lease_id.empty()) {
    // The tracked lease is the latest attempt's: only that attempt's end takes it.
    if (auto l = s_->run_tracking->lock()) {
      auto it = (**l).find(std::string(invocation_id));
      // Say lease L1 was replaced by L2 for the same invocation: the end of L1 finds L2 tracked
      // and leaves it, and the end of L2 erases it. An empty lease does not touch the tracking.
      if (it != (**l).end() && it->second == lease_id) (**l).erase(it);
    }
  }
  // Stays false for an attempt that was not counted at its start, so a plain reply or a repeated
  // end cannot take away a count that belongs to another attempt of the run.
  bool counted = false;
  if (auto l = s_->streaming_attempts->lock(); l && !(**l).empty()) {
    auto it = (**l).find(attempt_key(invocation_id, lease_id));
    if (it != (**l).end()) {
      counted = true;
      // Two starts of one attempt make the count 2: the first end leaves 1, the second reaches 0
      // and erases the entry. Without the erase the map would keep growing, and attempt_streams
      // would go on answering true for an ended attempt.
      if (--it->second == 0) (**l).erase(it);
    }
  }
  // One end takes one from the run's count, after the attempts lock is released, just as one start
  // added one.
  if (counted) journal::streaming_ended(*s_->streaming_runs, run_key_of(invocation_id));
}

}  // namespace kavro::worker
