// Worker's shared cells (worker.h): connection state, journal state and the
// backend clients reached through it.
#include "worker/worker.h"

#include <cstdio>

#include "journal/flush_task.h"
#include "journal/journal_queue.h"
#include "log/log.h"
#include "telemetry/worker_metrics.h"

namespace kavro::worker {

std::string run_key_of(std::string_view invocation_id) {
  return std::string(journal::run_key(invocation_id));
}

void progress(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Worker Worker::create(WorkerConfig config, Components components, Metadata metadata,
                      std::shared_ptr<WorkerPlatform> platform) {
  auto qc = journal::JournalQueueConfig::from_env();
  log::debug(kLogTarget,
             "Creating worker with unified journal queue: max_size={}, batch_size={}, flush_interval_ms={}",
             qc.max_size, qc.batch_size, qc.flush_interval_ms);
  auto s = std::make_shared<WorkerState>();
  s->journal_queue = journal::JournalEventQueue(qc);
  s->platform = platform ? std::move(platform) : grpc_platform();
  s->clients = std::make_shared<journal::JournalClients>(s->platform->journal_backend(), config.ee_endpoint,
                                                         config.engine_url);
  return Worker(std::move(config), std::move(components), std::move(metadata), std::move(s));
}

ConnectionState Worker::connection_state() const {
  auto l = s_->connection_state.lock();
  if (!l) {
    log::warn(kLogTarget, "Connection state mutex poisoned, recovering");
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
  journal::JournalWorkerState j;
  j.worker_id = config_.worker_id;
  j.service_metadata = metadata_;
  j.queue = s_->journal_queue;
  j.clients = s_->clients;
  j.event_stream_sender = s_->event_stream_sender;
  j.dispatch_sender = s_->dispatch_sender;
  j.run_tracking = s_->run_tracking;
  j.streaming_runs = s_->streaming_runs;
  j.runtime_handle = s_->runtime_handle;
  j.live_order = s_->live_order;
  j.reopen_event_stream = [w = *this] { return w.reopen_event_stream(); };
  j.record_checkpoint = [](std::string_view type, bool ok, const std::optional<std::string>& experiment,
                           double seconds) {
    std::optional<std::string_view> e;
    if (experiment) e = *experiment;
    telemetry::record_checkpoint(type, ok, e, seconds);
  };
  return j;
}

rt::Task<Result<std::shared_ptr<journal::ExecutionEngineJournal>>> Worker::ensure_ee_client() const {
  auto clients = s_->clients;
  co_return co_await clients->ensure_ee_client();
}

rt::Task<Result<std::optional<std::shared_ptr<journal::EngineJournal>>>> Worker::ensure_engine_client() const {
  auto clients = s_->clients;
  co_return co_await clients->ensure_engine_client();
}

namespace {

// The connection's EventStream and flush task (see
// Worker::spawn_connection_journal_tasks).
rt::Task<void> connection_journal(Worker w, journal::DispatchSender dispatch) {
  // With an engine URL the flush task writes to the engine and never uses
  // the EventStream: it need not wait for the stream.
  rt::JoinHandle<void> engine_flush;
  if (w.config().engine_url) engine_flush = w.spawn_journal_flush_task(dispatch, std::nullopt);
  rt::AbortOnUnwind stop_engine_flush(engine_flush);

  std::optional<journal::EventStreamSender> events;
  if (auto ee = co_await w.ensure_ee_client(); !ee) {
    log::warn(kLogTarget, "Failed to get EE client for EventStream, SSE-only events will use dispatch stream: {}",
              ee.error().to_string());
  } else {
    events = w.state().platform->create_ee_event_stream(*ee, w.config().worker_id);
    log::debug(kLogTarget, "EE EventStream opened for SSE-only events");
  }
  if (auto l = w.state().event_stream_sender->lock()) **l = events;

  if (engine_flush) {
    co_await engine_flush.join();
    co_return;
  }
  // Without an engine the flush task delivers through the execution engine,
  // which it could not reach before this point either.
  co_await journal::journal_flush_supervisor(w.journal_flush_inputs(std::move(dispatch), std::move(events)));
}

}  // namespace

rt::JoinHandle<void> Worker::spawn_connection_journal_tasks(journal::DispatchSender dispatch) const {
  return rt::spawn(connection_journal(*this, std::move(dispatch)));
}

rt::JoinHandle<void> Worker::spawn_journal_flush_task(journal::DispatchSender dispatch,
                                                      std::optional<journal::EventStreamSender> events) const {
  return journal::spawn_journal_flush_task(journal_flush_inputs(std::move(dispatch), std::move(events)));
}

journal::FlushTaskInputs Worker::journal_flush_inputs(journal::DispatchSender dispatch,
                                                      std::optional<journal::EventStreamSender> events) const {
  journal::FlushTaskInputs in{
      .worker_id = config_.worker_id,
      .ee_endpoint = config_.ee_endpoint,
      .engine_url = config_.engine_url,
      .queue = s_->journal_queue,
      .streaming_runs = s_->streaming_runs,
      .run_tracking = s_->run_tracking,
      .dispatch_sender = std::move(dispatch),
      .event_stream_sender = std::move(events),
      .backend = s_->platform->journal_backend(),
  };
  in.live_order = s_->live_order;
  in.reopen_event_stream = [w = *this] { return w.reopen_event_stream(); };
  return in;
}

rt::Task<std::optional<journal::EventStreamSender>> Worker::reopen_event_stream() const {
  Worker w = *this;  // the task may outlive the caller's handle
  auto guard = co_await w.s_->reopen_lock->lock();
  if (auto l = w.s_->event_stream_sender->lock(); l && **l && !(**l)->is_closed()) co_return ***l;
  const auto now = rt::Clock::now();
  if (w.s_->last_reopen && now - *w.s_->last_reopen < std::chrono::seconds(1)) co_return std::nullopt;
  w.s_->last_reopen = now;
  // The cached client's channel may be the one that failed.
  co_await w.s_->clients->clear_ee_client();
  auto ee = co_await w.ensure_ee_client();
  if (!ee) co_return std::nullopt;
  journal::EventStreamSender sender = w.s_->platform->create_ee_event_stream(*ee, w.config_.worker_id);
  if (auto l = w.s_->event_stream_sender->lock()) **l = sender;
  log::info(kLogTarget, "EventStream to the execution engine had ended; opened a new one");
  co_return sender;
}

rt::Task<Status> Worker::emit_checkpoint_sync(std::string run_id, std::string event_type, std::string event_data,
                                              int64_t sequence, Metadata metadata, uint64_t source_timestamp_ns,
                                              uint64_t timeout_ms) const {
  return journal::emit_checkpoint_sync(journal_state(), std::move(run_id), std::move(event_type),
                                       std::move(event_data), sequence, std::move(metadata), source_timestamp_ns,
                                       timeout_ms);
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
  if (!l) return;
  **l = std::move(hook);
}

void Worker::cleanup_run_tracking(std::string_view invocation_id) const {
  if (auto l = s_->run_tracking->lock()) (*l)->erase(std::string(invocation_id));
  if (auto l = s_->streaming_runs->lock()) (*l)->erase(run_key_of(invocation_id));
}

}  // namespace kavro::worker
