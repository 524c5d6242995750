// The journal's flush task: a supervisor that runs the flush loop (drain a
// batch each tick, deliver it to the engine or the execution engine, requeue
// what failed) and restarts it after a back-off when it dies of a failure.
#include "journal/flush_task.h"

#include <algorithm>
#include <exception>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "journal/ee_delivery.h"
#include "journal/held_events.h"
#include "journal/records.h"
#include "log/log.h"
#include "runtime/backoff.h"
#include "util/env.h"

namespace kavro::journal {

uint64_t flush_drain_count(uint64_t queue_len, uint64_t batch_size, uint64_t batches_per_tick) {
  const uint64_t b = std::max<uint64_t>(batch_size, 1);
  const uint64_t k = std::max<uint64_t>(batches_per_tick, 1);
  if (queue_len <= b) return b;
  uint64_t product;
  if (__builtin_mul_overflow(b, k, &product)) return queue_len;
  return std::min(product, queue_len);
}

uint64_t batches_per_tick_from_env() {
  return std::max<uint64_t>(env::u64_or("KAVRO_JOURNAL_MAX_BATCHES_PER_TICK", kDefaultBatchesPerTick), 1);
}

namespace {

struct LoopState {
  std::string project_id;
  std::string deployment_id;
  FlushTaskInputs in;
  std::chrono::milliseconds interval;
  uint64_t batch_size;
  uint64_t batches_per_tick;
  std::shared_ptr<EngineJournal> engine;
};

// Sends the records of `batch.kept` in one AppendBatch; they are released
// when it succeeds. On a failure everything held goes back to the queue,
// except a single event refused for good when the rule gives it up.
rt::Task<bool> append_chunk(LoopState& st, HeldEvents& batch, std::vector<api::v1::Record> records,
                            DeliveryOutcome& outcome, bool give_up_single) {
  const std::size_t n = records.size();
  auto r = co_await st.engine->append_batch(std::move(records));
  if (r) {
    batch.kept.clear();
    st.in.queue.record_sent_batch(*r > 0 ? static_cast<uint64_t>(*r) : 0, 0);
    log::debug(kWorkerLogTarget, "Flush task: wrote {} events to Engine (queue_size={})", *r, st.in.queue.len());
    co_return true;
  }
  log::warn(kWorkerLogTarget, "Flush task: Engine AppendBatch failed: {}", r.error().to_string());
  st.engine.reset();
  st.in.queue.record_error();
  settle_failed_write(batch, st.in.queue, r.error(), n, give_up_single, "the engine", outcome);
  co_return false;
}

// The drained events as AppendBatch calls, each under the message limit, in
// drain order; the first failed call ends the tick.
rt::Task<DeliveryOutcome> engine_path(LoopState& st, HeldEvents& batch, bool give_up_single) {
  DeliveryOutcome outcome;
  const std::string& url = *st.in.engine_url;
  if (!st.engine) {
    auto c = co_await st.in.backend->connect_engine(url);
    if (!c) {
      log::warn(kWorkerLogTarget, "Flush task: failed to connect to Engine {}: {}", url, c.error().to_string());
      batch.requeue_all();
      st.in.queue.record_error();
      outcome.failed = true;
      co_return outcome;
    }
    log::debug(kWorkerLogTarget, "Flush task: Engine client connected to {}", url);
    st.engine = *c;
  }
  BatchCut cut(st.in.max_message_bytes);
  std::vector<api::v1::Record> records;
  while (!batch.rest.empty()) {
    JournalEventMessage& e = batch.rest.front();
    api::v1::Record record = journal_event_to_engine_record(e, st.project_id);
    const std::size_t size = repeated_entry_size(record.ByteSizeLong());
    if (cut.too_large(size)) {
      drop_unsendable(st.in.queue, e, size, cut.limit(), "AppendBatch");
      batch.rest.pop_front();
      continue;
    }
    if (cut.full_before(size)) {
      if (!co_await append_chunk(st, batch, std::move(records), outcome, give_up_single)) co_return outcome;
      records.clear();
      cut.clear();
    }
    records.push_back(std::move(record));
    cut.add(size);
    batch.kept.push_back(std::move(e));
    batch.rest.pop_front();
  }
  if (!records.empty()) co_await append_chunk(st, batch, std::move(records), outcome, give_up_single);
  co_return outcome;
}

// One drained batch on its way to the execution engine, on a task of its own
// (what it still holds when it is aborted goes back to the queue).
rt::Task<DeliveryOutcome> deliver_batch(std::shared_ptr<ExecutionEngineDelivery> ee, std::shared_ptr<HeldEvents> batch,
                                        bool give_up_single, rt::LockGuard order) {
  co_return co_await ee->deliver(*batch, give_up_single, &order);
}

rt::Task<void> journal_flush_loop(LoopState st) {
  auto ee = std::make_shared<ExecutionEngineDelivery>(
      EeDeliverySettings{st.project_id, st.deployment_id, st.in.worker_id, st.in.ee_endpoint, st.in.queue,
                         st.in.streaming_runs, st.in.run_tracking, st.in.live, st.in.backend,
                         st.in.max_message_bytes});
  RefusalRule refusals;
  // The execution engine's batch in flight. Streamed events never wait
  // behind a batch write: while one is in flight, every tick hands the
  // queue's streamed events to the live delivery (their own lane), and the
  // boundary events keep their place in the queue for the next batch.
  rt::JoinHandle<DeliveryOutcome> writing;
  rt::AbortOnUnwind stop_writing(writing);
  // Ticks that fell due while a tick was busy follow at once until the
  // schedule has caught up; the first tick comes immediately.
  auto next = rt::Clock::now();
  for (;;) {
    co_await rt::sleep_until(next);
    next += st.interval;
    if (writing && !writing.is_finished()) {
      auto order = co_await st.in.live_order->lock();
      ee->hand_over(st.in.queue.drain_stream_events());
      continue;
    }
    if (writing) {
      std::optional<DeliveryOutcome> outcome = co_await writing.join();
      writing = {};
      if (outcome) refusals.after(*outcome);
    }
    if (st.in.queue.len() == 0) continue;
    // Streamed events leave in queue order: nobody else takes any out and
    // sends them until this batch's are on their way.
    rt::LockGuard order;
    if (!st.in.engine_url) order = co_await st.in.live_order->lock();
    const uint64_t n = refusals.cap(flush_drain_count(st.in.queue.len(), st.batch_size, st.batches_per_tick));
    auto drained = st.in.queue.drain_batch(n);
    if (drained.empty()) continue;
    if (st.in.engine_url) {
      HeldEvents batch(st.in.queue, std::move(drained));
      refusals.after(co_await engine_path(st, batch, refusals.give_up_single()));
      continue;
    }
    writing = rt::spawn(deliver_batch(ee, std::make_shared<HeldEvents>(st.in.queue, std::move(drained)),
                                      refusals.give_up_single(), std::move(order)));
  }
}

struct LoopExit {
  bool failed = false;
  std::string error;
};

// Runs the loop and turns an unexpected failure into a value; cancellation
// still unwinds as cancellation.
rt::Task<LoopExit> run_loop(LoopState st) {
  try {
    co_await journal_flush_loop(std::move(st));
    co_return LoopExit{};
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return LoopExit{true, e.what()};
  } catch (const std::exception& e) {
    co_return LoopExit{true, e.what()};
  } catch (...) {
    co_return LoopExit{true, "unknown failure"};
  }
}

}  // namespace

rt::Task<void> journal_flush_supervisor(FlushTaskInputs in) {
  // Doubles after every failed loop, up to the maximum; never reset.
  const rt::Backoff policy{.base = in.initial_backoff, .max = in.max_backoff};
  auto backoff = in.initial_backoff;
  for (;;) {
    LoopState st{env::get("KAVRO_PROJECT_ID").value_or(""),
                 env::get("KAVRO_DEPLOYMENT_ID").value_or(""),
                 in,
                 // A period of 0 would spin; 1 ms is the shortest tick.
                 std::chrono::milliseconds(std::max<uint64_t>(in.queue.flush_interval_ms(), 1)),
                 std::max<uint64_t>(in.queue.batch_size(), 1),
                 batches_per_tick_from_env(),
                 nullptr};
    // Aborting the supervisor takes the loop with it.
    rt::JoinHandle<LoopExit> loop = rt::spawn(run_loop(std::move(st)));
    rt::AbortOnUnwind stop_loop(loop);
    auto exit = co_await loop.join();
    if (!exit) {
      log::emit(log::Level::Debug, kWorkerLogTarget, "Journal flush task cancelled; supervisor shutting down",
                {{"worker_id", in.worker_id}});
      co_return;
    }
    if (!exit->failed) {
      log::emit(log::Level::Debug, kWorkerLogTarget, "Journal flush task exited cleanly; supervisor shutting down",
                {{"worker_id", in.worker_id}});
      co_return;
    }
    log::emit(log::Level::Error, kWorkerLogTarget,
              "Journal flush task panicked (likely h2 transport); restarting after backoff",
              {{"worker_id", in.worker_id}, {"error", exit->error}, {"backoff_ms", std::to_string(backoff.count())}});
    co_await rt::sleep_for(backoff);
    backoff = policy.after(backoff);
  }
}

rt::JoinHandle<void> spawn_journal_flush_task(FlushTaskInputs inputs) {
  return rt::spawn(journal_flush_supervisor(std::move(inputs)));
}

}  // namespace kavro::journal
