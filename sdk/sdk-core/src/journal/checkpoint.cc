// Checkpoint emission (checkpoint.h): the bounded waits, the pre-flush before
// a terminal checkpoint, the lease lookup and the batch write to the engine.
#include "journal/checkpoint.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "journal/batch_cut.h"
#include "journal/held_events.h"
#include "journal/metadata.h"
#include "journal/producers.h"
#include "log/log.h"

namespace kavro::journal {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Runs `task` under a deadline of timeout_ms from now; nullopt when the
// deadline passed first. A deadline the clock cannot represent means none.
template <class T>
rt::Task<std::optional<T>> bounded(uint64_t timeout_ms, rt::Task<T> task) {
  const auto now = rt::Clock::now().time_since_epoch();
  const auto room = duration_cast<milliseconds>(rt::Clock::duration::max() - now).count();
  if (timeout_ms > static_cast<uint64_t>(room)) co_return co_await std::move(task);
  co_return co_await rt::timeout(milliseconds(timeout_ms), std::move(task));
}

// What is left of a caller's time-out: waiting for a backend's connection
// uses it up, so the write after it gets only the rest.
class TimeBudget {
 public:
  explicit TimeBudget(uint64_t timeout_ms) : left_ms_(timeout_ms) {}
  uint64_t left_ms() const { return left_ms_; }

  // Runs `task` within what is left; nullopt when that ran out first. The
  // time it took is taken off.
  template <class T>
  rt::Task<std::optional<T>> spend(rt::Task<T> task) {
    const auto start = rt::Clock::now();
    std::optional<T> out = co_await bounded(left_ms_, std::move(task));
    const auto used = duration_cast<milliseconds>(rt::Clock::now() - start).count();
    left_ms_ = used <= 0 ? left_ms_ : left_ms_ - std::min(left_ms_, static_cast<uint64_t>(used));
    co_return out;
  }

 private:
  uint64_t left_ms_;
};

// A write abandoned at its deadline may or may not have been stored: the
// caller is told it was not acknowledged, never that it was stored.
SdkError unacknowledged(uint64_t timeout_ms, const std::string& run_id, const std::string& event_type,
                        std::string operation) {
  return SdkError::Timeout(fmt::format("Checkpoint not acknowledged within {}ms: run_id={} event_type={}",
                                       timeout_ms, run_id, event_type),
                           std::move(operation));
}

// Engine mode: the run's queued events in one AppendBatch.
rt::Task<void> engine_preflush(const JournalWorkerState& w, EngineJournal& engine, const std::string& run_id,
                               const std::string& event_type, const Metadata& caller_metadata) {
  HeldEvents held(w.queue, w.queue.drain_run_events(run_id));
  if (held.empty()) co_return;
  std::string project = canonical_project_id_from_metadata(caller_metadata)
                            .value_or(canonical_project_id_from_metadata(w.service_metadata).value_or(""));
  std::vector<api::v1::Record> records;
  records.reserve(held.rest.size());
  // An event that knows its own project keeps it; the checkpoint's project
  // only fills in for events that came without one. Stamping every event
  // with the checkpoint's project would file an event that named another
  // project in the wrong journal, and which journal it reached would depend
  // on whether the flush task (which keeps the event's project) or this
  // pre-flush sent it.
  for (const auto& e : held.rest) records.push_back(journal_event_to_engine_record(e, project));
  const std::size_t n = held.rest.size();
  auto r = co_await engine.append_batch(std::move(records));
  if (r) {
    held.release();
    log::debug(kWorkerLogTarget, "Engine: flushed {} events before {} for run_id={}", n, event_type, run_id);
  } else {
    log::warn(kWorkerLogTarget, "Engine: failed to flush {} pre-checkpoint events for run_id={}: {}", n, run_id,
              r.error().to_string());
    held.requeue_all();  // the flush task delivers them later
    w.queue.record_error();
  }
}

// Execution-engine mode: the run's queued events are handed to the live
// delivery, in order, ahead of the checkpoint.
rt::Task<void> ee_preflush(const JournalWorkerState& w, const std::string& run_id, const std::string& event_type) {
  std::vector<JournalEventMessage> events;
  {
    auto order = co_await w.live_order->lock();
    events = w.queue.drain_run_events(run_id);
    if (!events.empty()) w.live->put(events);
  }
  if (!events.empty()) {
    log::debug(kWorkerLogTarget, "Handed {} events over before {}: run_id={}", events.size(), event_type, run_id);
  }
}

}  // namespace

void hand_over_streamed(const JournalWorkerState& w, std::vector<JournalEventMessage>& events) {
  // Queued while nobody watched the run live: the flush task drops them too.
  std::erase_if(events, [&](const JournalEventMessage& e) {
    if (e.run_streaming) return !*e.run_streaming;
    auto runs = w.streaming_runs->lock();
    if (!runs) return true;
    auto it = (*runs)->find(std::string(run_key(e.run_id)));
    return it == (*runs)->end() || it->second == 0;
  });
  if (!events.empty()) w.live->put(events);
}

rt::Task<bool> wait_run_moving(LiveEvents& live, const std::string& key, rt::Clock::time_point since,
                               rt::Clock::duration stalled, rt::Clock::duration most, bool until_confirmed,
                               std::shared_ptr<const std::atomic<bool>> leaving) {
  const auto last = since + most;
  uint64_t left = live.pending(key);
  for (auto deadline = std::min(rt::Clock::now() + stalled, last);;) {
    if (co_await live.wait_run(key, deadline, until_confirmed)) co_return true;
    const uint64_t now_left = live.pending(key);
    const auto now = rt::Clock::now();
    // Net of what a sibling queued meanwhile: one that keeps streaming as
    // fast as the engine takes it holds this wait no longer than before.
    if (now_left >= left || now >= last || (leaving && leaving->load())) co_return false;
    left = now_left;
    deadline = std::min(now + stalled, last);
  }
}

rt::Task<void> flush_run_stream_events(JournalWorkerState w, std::string invocation_id, rt::Clock::duration stalled,
                                       rt::Clock::duration most, std::shared_ptr<const std::atomic<bool>> leaving) {
  if (w.clients && w.clients->engine_url()) co_return;
  const auto since = rt::Clock::now();
  {
    auto order = co_await w.live_order->lock();
    // Boundary events keep their place for the flush task's batch writes.
    std::vector<JournalEventMessage> events = w.queue.drain_run_key_stream_events(run_key(invocation_id));
    hand_over_streamed(w, events);
  }
  if (!co_await wait_run_moving(*w.live, invocation_id, since, stalled, most, false, std::move(leaving))) {
    log::warn(kWorkerLogTarget,
              "Run {}: its streamed events were not all acknowledged within {}ms; its reply goes now and they "
              "follow",
              invocation_id,
              std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - since).count());
  }
}

namespace {

// Every run's queued streamed events, handed to the live delivery in order.
rt::Task<void> hand_over_all_streamed(JournalWorkerState& w) {
  auto order = co_await w.live_order->lock();
  std::vector<JournalEventMessage> events = w.queue.drain_stream_events();
  hand_over_streamed(w, events);
}

}  // namespace

rt::Task<void> settle_stream_events(JournalWorkerState w, rt::Clock::duration limit) {
  if (w.clients && w.clients->engine_url()) co_return;
  const auto deadline = rt::Clock::now() + limit;
  co_await hand_over_all_streamed(w);
  (void)co_await w.live->wait_all(deadline);
}

rt::Task<void> name_stream_events_left(JournalWorkerState w, rt::Clock::duration limit) {
  if (w.clients && w.clients->engine_url()) co_return;
  const auto deadline = rt::Clock::now() + limit;
  co_await hand_over_all_streamed(w);
  co_await w.live->name_left(deadline);
}

void cleanup_run_tracking(const JournalWorkerState& worker, std::string_view run_id) {
  // The run's streaming flag is its streaming dispatches' own: each takes
  // its count away when it ends.
  if (auto t = worker.run_tracking->lock()) (*t)->erase(std::string(run_id));
}

rt::Task<Status> emit_checkpoint_sync(JournalWorkerState w, std::string run_id, std::string event_type,
                                      std::string event_data, int64_t seq, Metadata metadata,
                                      uint64_t source_timestamp_ns, uint64_t timeout_ms, bool forget_run,
                                      FailureLog failures) {
  const bool terminal = is_terminal_event_type(event_type);
  const log::Level failed_level = failures == FailureLog::Each ? log::Level::Warn : log::Level::Debug;
  TimeBudget budget(timeout_ms);
  // A client already connected is taken without a race against the budget.
  Result<std::optional<std::shared_ptr<EngineJournal>>> engine = std::optional<std::shared_ptr<EngineJournal>>();
  if (!w.clients->engine_url()) {
    // Execution-engine mode: no engine client, nothing to wait for.
  } else if (auto cached = w.clients->cached_engine_client()) {
    engine = std::optional(std::move(cached));
  } else {
    auto waited = co_await budget.spend(w.clients->ensure_engine_client());
    if (!waited) {
      log::logf(failed_level, kWorkerLogTarget, "Engine not connected within {}ms: run_id={} event_type={} seq={}",
                timeout_ms, run_id, event_type, seq);
      co_return fail(unacknowledged(timeout_ms, run_id, event_type, "Append"));
    }
    engine = std::move(*waited);
  }
  if (!engine) co_return fail(engine.error());

  Status result;
  rt::Clock::time_point start;
  std::optional<std::string> experiment_id;

  if (*engine) {
    auto& client = **engine;
    if (terminal) co_await engine_preflush(w, *client, run_id, event_type, metadata);
    PreparedCheckpoint prepared = prepare_checkpoint(std::move(metadata), w.service_metadata);
    experiment_id = prepared.experiment_id;
    auto record = checkpoint_engine_record(std::move(prepared), run_id, event_type, event_data, source_timestamp_ns);
    start = rt::Clock::now();
    auto out = co_await bounded(budget.left_ms(), client->append(std::move(record)));
    if (!out) {
      log::logf(failed_level, kWorkerLogTarget, "Engine Append timeout after {}ms: run_id={} event_type={} seq={}",
                timeout_ms, run_id, event_type, seq);
      result = fail(unacknowledged(timeout_ms, run_id, event_type, "Append"));
    } else if (*out) {
      log::debug(kWorkerLogTarget, "Engine checkpoint persisted: run_id={} event_type={} seq={}", run_id, event_type,
                 seq);
    } else {
      log::logf(failed_level, kWorkerLogTarget, "Engine Append failed: run_id={} event_type={} seq={} error={}", run_id,
                event_type, seq, out->error().to_string());
      co_await w.clients->clear_engine_client();
      result = fail(out->error());
    }
  } else {
    if (terminal) co_await ee_preflush(w, run_id, event_type);
    PreparedCheckpoint prepared = prepare_checkpoint(std::move(metadata), w.service_metadata);
    experiment_id = prepared.experiment_id;
    auto request =
        write_checkpoint_request(std::move(prepared), run_id, event_type, event_data, seq, source_timestamp_ns);
    Result<std::shared_ptr<ExecutionEngineJournal>> ee = w.clients->cached_ee_client();
    if (!*ee) {
      auto waited = co_await budget.spend(w.clients->ensure_ee_client());
      if (!waited) {
        log::logf(failed_level, kWorkerLogTarget, "EE not connected within {}ms: run_id={} event_type={} seq={}",
                  timeout_ms, run_id, event_type, seq);
        co_return fail(unacknowledged(timeout_ms, run_id, event_type, "WriteCheckpoint"));
      }
      ee = std::move(*waited);
    }
    if (!ee) co_return fail(ee.error());
    start = rt::Clock::now();
    auto out = co_await bounded(budget.left_ms(), (*ee)->write_checkpoint(std::move(request)));
    if (!out) {
      log::logf(failed_level, kWorkerLogTarget, "WriteCheckpoint timeout after {}ms: run_id={} event_type={} seq={}",
                timeout_ms, run_id, event_type, seq);
      result = fail(unacknowledged(timeout_ms, run_id, event_type, "WriteCheckpoint"));
    } else if (!*out) {
      log::logf(failed_level, kWorkerLogTarget, "WriteCheckpoint RPC failed: run_id={} event_type={} seq={} error={}",
                run_id, event_type, seq, (*out).error().message());
      co_await w.clients->clear_ee_client();
      result = fail(SdkError::Connection(fmt::format("WriteCheckpoint failed: {}", (*out).error().message())));
    } else if ((**out).success()) {
      log::debug(kWorkerLogTarget, "Checkpoint persisted: run_id={} event_type={} seq={} journal_seq={}", run_id,
                 event_type, seq, (**out).sequence_number());
    } else {
      log::logf(failed_level, kWorkerLogTarget, "Checkpoint rejected: run_id={} event_type={} seq={} error={}", run_id,
                event_type, seq, (**out).error_message());
      result = fail(SdkError::Internal(fmt::format("Checkpoint rejected: {}", (**out).error_message())));
    }
  }

  if (w.record_checkpoint) {
    const auto elapsed = duration_cast<nanoseconds>(rt::Clock::now() - start).count();
    w.record_checkpoint(event_type, result.has_value(), experiment_id, static_cast<double>(elapsed) / 1e9);
  }
  if (terminal && forget_run) cleanup_run_tracking(w, run_id);
  co_return result;
}

Status emit_checkpoint_sync_blocking(const JournalWorkerState& worker, std::string run_id, std::string event_type,
                                     std::string event_data, int64_t sequence_number, Metadata metadata,
                                     uint64_t source_timestamp_ns, uint64_t timeout_ms) {
  auto make = [&] {
    return emit_checkpoint_sync(worker, std::move(run_id), std::move(event_type), std::move(event_data),
                                sequence_number, std::move(metadata), source_timestamp_ns, timeout_ms);
  };
  std::optional<Status> out;
  if (rt::Runtime::started() && rt::Runtime::on_runtime_thread()) {
    // Blocking a runtime thread in place: the emission runs on the others.
    if (rt::Runtime::get().thread_count() < 2) {
      return fail(SdkError::Internal("Cannot block the only thread of the async runtime to emit a checkpoint"));
    }
    rt::block_in_place([&] { out = rt::spawn(make()).blocking_join(); });
  } else {
    {
      auto handle = worker.runtime_handle->lock();
      if (!handle) return fail(SdkError::Internal(fmt::format("Failed to lock runtime_handle: {}", handle.error())));
      if (!**handle) return fail(SdkError::Connection("Worker not running, cannot emit checkpoint"));
    }
    out = rt::block_on(make());
  }
  if (!out) return fail(SdkError::Internal("Checkpoint emission ended without a result"));
  return std::move(*out);
}

rt::Task<Status> emit_checkpoint_batch(JournalWorkerState w, std::vector<BatchEntry> entries) {
  if (entries.empty()) co_return Status{};
  auto engine = co_await w.clients->ensure_engine_client();
  if (!engine) co_return fail(engine.error());
  if (!*engine) {
    log::warn(kWorkerLogTarget, "emit_checkpoint_batch requires KAVRO_ENGINE_URL, events will be dropped");
    co_return fail(SdkError::InvalidConfiguration(
        fmt::format("emit_checkpoint_batch requires KAVRO_ENGINE_URL; {} events were not written", entries.size())));
  }
  std::vector<JournalEventMessage> events;
  events.reserve(entries.size());
  for (auto& entry : entries) events.push_back(batch_entry_to_journal_event(std::move(entry), w.service_metadata));
  std::vector<api::v1::Record> records;
  records.reserve(events.size());
  for (const auto& e : events) records.push_back(journal_event_to_engine_record_from_metadata(e));

  auto r = co_await (**engine)->append_batch(records);
  if (r) {
    log::debug(kWorkerLogTarget, "Engine batch checkpoint: {} events persisted", events.size());
    co_return Status{};
  }
  log::warn(kWorkerLogTarget, "Engine batch checkpoint failed for {} non-terminal events; queued for retry: {}",
            events.size(), r.error().to_string());
  co_await w.clients->clear_engine_client();
  // The flush task sends them later under its own default project; an event
  // whose metadata named a project must keep that one.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].metadata.contains("project_id") || events[i].metadata.contains("tenant_id")) {
      events[i].project_id = records[i].project_id();
    }
  }
  const std::size_t n = events.size();
  requeue_front(w.queue, events);
  w.queue.record_error();
  // Not stored yet: the caller hears so, and the flush task keeps trying.
  co_return fail(SdkError::Connection(fmt::format(
      "Engine batch checkpoint of {} events not acknowledged (queued for retry): {}", n, r.error().to_string())));
}

}  // namespace kavro::journal
