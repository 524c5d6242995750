// The batching engine behind the span and log processors: a bounded queue
// drained by one dedicated std::thread that exports in batches when a batch is
// full, when the schedule delay elapses, on force_flush and on shutdown.
// push() never blocks: when the queue is full the item is dropped (counted).
// The thread is the only caller of the export function, which answers with
// what it could not deliver; both losses are counted and logged in bulk
// (loss.h). What that thread logs (an export's own lines, a loss report)
// reports on this pipeline: a pipeline fed by the log must not take it back
// (on_export_thread), or every export would queue the next one. An export made for a flush gives up by the flush's deadline, and
// one already under way when the flush came (with a longer time of its own)
// is stopped when that deadline passes (export_limit.h), so a flush against
// an unreachable collector ends in time and says what it lost instead of
// timing out with items queued or in flight.
//
// Fork: every worker's lock is held around fork(), and in the child its lock
// and condition variables are made anew (a waiter that did not come along
// would keep a signal waiting for ever). The parent's thread is gone there,
// so the child's first call drops the parent's queued items (the parent
// exports them) and starts a thread of the child's own; the parent's is never
// joined or detached (its handle may name a thread the child started since).
#pragma once

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/fork.h"
#include "telemetry/export_limit.h"
#include "telemetry/loss.h"

namespace kavro::telemetry {

struct BatchConfig {
  size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};

  // Reads <prefix>MAX_QUEUE_SIZE, SCHEDULE_DELAY, MAX_EXPORT_BATCH_SIZE and
  // EXPORT_TIMEOUT (e.g. prefix "OTEL_BSP_") over `defaults`; the batch size
  // never exceeds the queue size and zero sizes fall back to the defaults.
  static BatchConfig from_env(std::string_view prefix, BatchConfig defaults);
  static BatchConfig spans_from_env();  // OTEL_BSP_*, delay 5000 ms
  static BatchConfig logs_from_env();   // OTEL_BLRP_*, delay 1000 ms
};

// The deadline of the exports a flush of `timeout` makes: before the flush's
// own, so that an export that gives up still ends the flush in time rather
// than racing its caller's wait. The reserve pays for what comes after the
// export's deadline: gRPC ending the call, the loss counted and logged, and
// three threads woken in turn (export, flush, its caller). On a busy machine
// each wake-up waits for a core, so that takes hundreds of milliseconds: a
// fifth of the time, at most a second (4 s of shutdown's 5 for the exports).
inline Deadline flush_export_deadline(std::chrono::milliseconds timeout) {
  const auto reserve = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000), timeout / 5);
  return std::chrono::steady_clock::now() + timeout - reserve;
}

namespace detail {
// The worker whose thread this is, on an export thread; nullptr elsewhere.
inline thread_local const void* t_export_worker = nullptr;
}  // namespace detail

template <class T>
class BatchWorker {
 public:
  using ExportFn = std::function<ExportOutcome(std::vector<T>&& batch, ExportLimit& limit)>;

  // `what` names the items in loss reports ("spans").
  BatchWorker(BatchConfig config, std::string what, ExportFn export_fn)
      : config_(config), export_(std::move(export_fn)), loss_(std::move(what)), thread_([this] { run(); }) {
    fork_key_ = rt::register_fork_hooks({[this] { mu_.lock(); }, [this] { mu_.unlock(); }, [this] {
                                               // Only the forking thread exists: nothing else holds them.
                                               new (&mu_) std::mutex();
                                               new (&cv_) std::condition_variable();
                                               new (&done_cv_) std::condition_variable();
                                             }});
  }

  ~BatchWorker() {
    shutdown(std::chrono::milliseconds(0));
    rt::unregister_fork_hooks(fork_key_);
  }

  const BatchConfig& config() const { return config_; }

  // Whether the calling thread is this worker's export thread.
  bool on_export_thread() const { return detail::t_export_worker == this; }

  void push(T item) {
    std::lock_guard lock(mu_);
    adopt_after_fork();
    if (stopping_) return;
    if (queue_.size() >= config_.max_queue_size) {
      loss_.count_dropped(1, config_.max_queue_size);
      return;
    }
    queue_.push_back(std::move(item));
    if (queue_.size() >= config_.max_export_batch_size || immediate()) cv_.notify_all();
  }

  // Exports everything pushed before the call, or counts what it could not
  // deliver by the time-out; false when even that did not end in time.
  bool force_flush(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    adopt_after_fork();
    if (!thread_.joinable()) return queue_.empty();
    uint64_t ticket = ++flush_requested_;
    const Deadline exports_end = flush_export_deadline(timeout);
    flush_deadline_ = std::min(flush_deadline_, exports_end);
    cv_.notify_all();
    // An export under way that began on the schedule gives up on a
    // collector that refuses the connection, rather than wait for it.
    if (exporting_) exporting_->hasten();
    auto done = [&] { return flush_done_ >= ticket || exited_; };
    if (done_cv_.wait_until(lock, exports_end, done)) return true;
    // Still exporting: an export that began before this flush waits for the
    // collector on a time of its own.
    if (exporting_) exporting_->stop();
    return done_cv_.wait_until(lock, end, done);
  }

  // Flushes, then stops the thread; later pushes are dropped.
  void shutdown(std::chrono::milliseconds timeout) {
    {
      std::unique_lock lock(mu_);
      adopt_after_fork();
      if (stopping_) return;
    }
    force_flush(timeout);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  // Items dropped because the queue was full, and items exports did not deliver.
  uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return loss_.dropped();
  }
  uint64_t failed() const {
    std::lock_guard lock(mu_);
    return loss_.failed();
  }

 private:
  // Caller holds mu_. In a process forked since the last call, the thread
  // that thread_ names does not exist: it is let go (never joined) and the
  // worker starts over with a thread of this process and an empty queue.
  void adopt_after_fork() {
    const uint64_t generation = rt::fork_generation();
    if (generation == generation_) return;
    generation_ = generation;
    // The parent's export in flight, if any, stays the parent's.
    rt::abandon_inherited(std::move(thread_), std::move(exporting_));
    queue_.clear();
    flush_requested_ = flush_done_ = 0;
    flush_deadline_ = Deadline::max();
    exited_ = false;
    if (!stopping_) thread_ = std::thread([this] { run(); });
  }

  // A zero schedule delay exports each item as soon as it is queued.
  bool immediate() const { return config_.schedule_delay.count() == 0; }

  void run() {
    pthread_setname_np(pthread_self(), "kavro-export");
    detail::t_export_worker = this;
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::now() + config_.schedule_delay;
    while (true) {
      auto ready = [&] {
        return stopping_ || flush_requested_ > flush_done_ || queue_.size() >= config_.max_export_batch_size ||
               (immediate() && !queue_.empty());
      };
      if (!immediate()) {
        cv_.wait_until(lock, next, ready);
      } else if (auto due = loss_.report_due()) {
        // Idle with nothing queued the thread sleeps (a deadline of now
        // would make it spin), waking only to say a loss not yet said.
        cv_.wait_until(lock, *due, ready);
      } else {
        cv_.wait(lock, ready);
      }
      bool timer = immediate() || std::chrono::steady_clock::now() >= next;
      uint64_t flushing = flush_requested_;
      bool drain_all = stopping_ || flushing > flush_done_ || timer;
      std::deque<T> given_up;  // freed once the flush is answered
      while (!queue_.empty()) {
        // A flush that came while earlier batches were exported (the lock is
        // free meanwhile) counts from the next batch on: it drains the queue,
        // and every export it waits for ends by its deadline, not on a time
        // of the export's own.
        flushing = flush_requested_;
        drain_all = drain_all || stopping_ || flushing > flush_done_;
        if (!drain_all && queue_.size() < config_.max_export_batch_size) break;
        if (flushing > flush_done_ && std::chrono::steady_clock::now() >= flush_deadline_) {
          // The flush's time is up: an export now would give up at once, so
          // none is built (a request per batch of a large queue would run
          // past the flush's caller). The rest is counted as not delivered
          // at once, and the flush ends in time with its whole loss named.
          // Freeing a large queue takes a while on a busy machine: that
          // waits until the flush is answered.
          loss_.count_unsent(queue_.size(), "the flush's time ran out before they were sent");
          given_up.swap(queue_);
          break;
        }
        size_t n = std::min(queue_.size(), config_.max_export_batch_size);
        std::vector<T> batch;
        batch.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        Deadline deadline = std::chrono::steady_clock::now() + config_.export_timeout;
        if (flushing > flush_done_) deadline = std::min(deadline, flush_deadline_);
        auto limit = std::make_shared<ExportLimit>(deadline);
        if (flushing > flush_done_) limit->hasten();
        exporting_ = limit;
        lock.unlock();
        ExportOutcome outcome = export_(std::move(batch), *limit);
        lock.lock();
        exporting_ = nullptr;
        loss_.count_failed(outcome);
      }
      if (timer) next = std::chrono::steady_clock::now() + config_.schedule_delay;
      const bool flushed = flushing > flush_done_;
      // Said before the flush counts as done, so a flush's caller finds its
      // losses in the log already.
      if (auto report = loss_.take_report(flushed || stopping_); !report.empty()) {
        lock.unlock();
        log_losses(report);
        lock.lock();
      }
      if (flushed) {
        flush_done_ = flushing;
        if (flush_done_ == flush_requested_) flush_deadline_ = Deadline::max();
        done_cv_.notify_all();
      }
      if (!given_up.empty()) {
        lock.unlock();
        given_up.clear();
        lock.lock();
      }
      if (stopping_) break;
    }
    exited_ = true;
    done_cv_.notify_all();
  }

  const BatchConfig config_;
  const ExportFn export_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  LossCounter loss_;
  std::deque<T> queue_;
  uint64_t flush_requested_ = 0;
  Deadline flush_deadline_ = Deadline::max();  // the earliest pending flush's
  uint64_t flush_done_ = 0;
  bool stopping_ = false;
  bool exited_ = false;
  std::shared_ptr<ExportLimit> exporting_;  // the export under way, if any
  uint64_t generation_ = rt::fork_generation();
  uint64_t fork_key_ = 0;
  std::thread thread_;  // last: starts after every other member exists
};

}  // namespace kavro::telemetry
