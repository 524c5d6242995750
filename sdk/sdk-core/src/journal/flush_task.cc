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

rt::Task<void> engine_path(LoopState& st, HeldEvents& batch) {
  const std::string& url = *st.in.engine_url;
  if (!st.engine) {
    auto c = co_await st.in.backend->connect_engine(url);
    if (!c) {
      log::warn(kWorkerLogTarget, "Flush task: failed to connect to Engine {}: {}", url, c.error().to_string());
      batch.requeue_all();
      st.in.queue.record_error();
      co_return;
    }
    log::debug(kWorkerLogTarget, "Flush task: Engine client connected to {}", url);
    st.engine = *c;
  }
  std::vector<api::v1::Record> records;
  records.reserve(batch.rest.size());
  for (const auto& e : batch.rest) records.push_back(journal_event_to_engine_record(e, st.project_id));
  auto r = co_await st.engine->append_batch(std::move(records));
  if (r) {
    batch.release();
    st.in.queue.record_sent_batch(*r > 0 ? static_cast<uint64_t>(*r) : 0, 0);
    log::debug(kWorkerLogTarget, "Flush task: wrote {} events to Engine (queue_size={})", *r, st.in.queue.len());
  } else {
    log::warn(kWorkerLogTarget, "Flush task: Engine AppendBatch failed: {}", r.error().to_string());
    st.engine.reset();
    batch.requeue_all();
    st.in.queue.record_error();
  }
}

rt::Task<void> journal_flush_loop(LoopState st) {
  ExecutionEngineDelivery ee({st.project_id, st.deployment_id, st.in.worker_id, st.in.ee_endpoint, st.in.queue,
                              st.in.streaming_runs, st.in.run_tracking, st.in.dispatch_sender,
                              st.in.event_stream_sender, st.in.backend});
  // Ticks that fell due while a tick was busy follow at once until the
  // schedule has caught up; the first tick comes immediately.
  auto next = rt::Clock::now();
  for (;;) {
    co_await rt::sleep_until(next);
    next += st.interval;
    const uint64_t n = flush_drain_count(st.in.queue.len(), st.batch_size, st.batches_per_tick);
    auto drained = st.in.queue.drain_batch(n);
    if (drained.empty()) continue;
    HeldEvents batch(st.in.queue, std::move(drained));
    if (st.in.engine_url) {
      co_await engine_path(st, batch);
    } else {
      co_await ee.deliver(batch);
    }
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
