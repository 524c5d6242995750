// Shared pieces of the journal tests: a log recorder, an in-process backend
// that records every call and fails on demand, and bounded waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "journal/backend.h"
#include "journal/journal_queue.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "support/log_recorder.h"

namespace kavro::journal::testing {

using test_support::LogRecorder;
using test_support::ScopedEnv;

// Records every event while alive.
using RecorderGuard = test_support::LogScope;

// Polls `cond` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // The one-millisecond step bounds how late a change is noticed; the limit matters only when the
  // condition stays false.
  return test_support::wait_until(cond, limit, std::chrono::milliseconds(1));
}

// Fills only the run id, type, data and the flag derived from the type; tests set whatever else
// they need on the result.
inline JournalEventMessage event(std::string run_id, std::string type, std::string data = "{}") {
  JournalEventMessage e;
  e.run_id = std::move(run_id);
  // Must come before the type is moved on the next line, or a moved-from string would be
  // classified.
  e.is_sse_only = JournalEventMessage::is_sse_only_event_type(type);
  e.event_type = std::move(type);
  e.event_data = std::move(data);
  return e;
}

// Keeps the order of the events, so a test can check sequence and content with a single
// comparison.
inline std::vector<std::string> types_of(const std::vector<JournalEventMessage>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_type);
  return out;
}

// One in-process platform. Every call is recorded in `calls` in the order it
// was made; counters of failures to inject are consumed one per call.
class FakeBackend : public JournalBackend, public std::enable_shared_from_this<FakeBackend> {
 public:
  // `what` tells which payload is filled: records for the two appends, batch for "write_batch",
  // checkpoint for "write_checkpoint". The others stay default.
  struct Call {
    std::string what;  // "append_batch", "append", "write_batch", "write_checkpoint"
    std::vector<api::v1::Record> records;
    api::v1::WriteJournalEventsBatchRequest batch;
    api::v1::WriteCheckpointRequest checkpoint;
    // Set for injected and refused appends and batches. A "write_checkpoint" call keeps it false
    // even under fail_checkpoint_status, so the filtered lists below include it.
    bool failed = false;
  };

  // Failures to inject.
  std::atomic<int> fail_append_batch{0};
  // With 2 here the next two appends fail and the third succeeds.
  std::atomic<int> fail_append{0};
  std::atomic<int> fail_write_batch{0};
  // Leaves the connect call as an exception instead of an error result. It is tested before
  // fail_engine_connect, so with both at 1 the first attempt throws and the second returns an
  // error.
  std::atomic<int> throw_on_engine_connect{0};
  std::atomic<int> fail_engine_connect{0};
  // This and the next two are switches, not counters: they hold until the test clears them.
  std::atomic<bool> ee_endpoint_invalid{false};
  std::atomic<bool> reject_checkpoint{false};
  std::atomic<bool> fail_checkpoint_status{false};
  // Calls that never answer until cancelled.
  std::atomic<bool> hang_append{false};
  // The hang comes before the call is recorded, so a hanging call never shows up in calls().
  std::atomic<bool> hang_append_batch{false};
  std::atomic<bool> hang_write_checkpoint{false};
  // Connections that are never made until the attempt is abandoned.
  std::atomic<bool> hang_engine_connect{false};
  std::atomic<bool> hang_ee_connect{false};
  // Run inside a failing append_batch (a producer acting meanwhile).
  std::function<void()> on_failed_append_batch;
  // Batches holding an event of this type are refused for good (the engine:
  // as its client reports InvalidArgument; the execution engine: status 3).
  // Set before the flush task starts; read from its threads.
  std::string refuse_type;
  // Run when a checkpoint call arrives, before it is answered.
  std::function<void()> on_checkpoint;

  // Counted on entry, before any hang or failure, so a test can wait for an attempt to have
  // started.
  std::atomic<int> engine_connects{0};
  std::atomic<int> ee_connects{0};

  // Returns a copy made under the lock, so a test can walk it while other threads go on recording.
  std::vector<Call> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  // Failed calls are left out by default, which gives what the backend accepted. The filter works
  // on a snapshot, after the lock is released.
  std::vector<Call> calls(std::string_view what, bool include_failed = false) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.what == what && (include_failed || !c.failed)) out.push_back(c);
    return out;
  }
  std::size_t count(std::string_view what, bool include_failed = false) const {
    return calls(what, include_failed).size();
  }

  // Defined below the two fakes, because the connect methods construct them and they in turn call
  // into this class.
  rt::Task<Result<std::shared_ptr<EngineJournal>>> connect_engine(std::string url) override;
  rt::Task<std::expected<std::shared_ptr<ExecutionEngineJournal>, EeConnectError>> connect_execution_engine(
      std::string endpoint) override;

  void record(Call c) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(c));
  }

 private:
  // Guards calls_; mutable so that the const readers can lock it. It is not recursive, so nothing
  // may call calls() or record() while holding it.
  mutable std::mutex m_;
  std::vector<Call> calls_;
};

// Uses up one injected failure if any is left, and never takes the counter below zero. A failed
// exchange reloads v, so with n at 1 and two racing callers one gets true and the other sees 0 and
// gets false.
inline bool take(std::atomic<int>& n) {
  int v = n.load();
  while (v > 0) {
    if (n.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

// Never completes: each sleep is followed by another, so the awaiting call ends only by being
// cancelled.
inline rt::Task<void> hang() {
  for (;;) co_await rt::sleep_for(std::chrono::hours(1));
}

// Holds a shared reference to the backend, so the record and the switches outlive the test's own
// pointer if a connection is still in use. The backend keeps no reference back, so there is no
// cycle.
class FakeEngine : public EngineJournal {
 public:
  explicit FakeEngine(std::shared_ptr<FakeBackend> b) : b_(std::move(b)) {}
  rt::Task<Result<int32_t>> append_batch(std::vector<api::v1::Record> records) override {
    if (b_->hang_append_batch) co_await hang();
    // Copied, not moved, because the records are still scanned and counted below.
    FakeBackend::Call c{"append_batch", records};
    for (const auto& r : records) {
      // One matching record refuses the whole batch. This precedes take(), so a refusal does not
      // use up an injected failure.
      if (!b_->refuse_type.empty() && r.event_type() == b_->refuse_type) {
        c.failed = true;
        b_->record(std::move(c));
        co_return fail(SdkError::Connection("Engine AppendBatch failed: status: InvalidArgument, message: \"bad\""));
      }
    }
    if (take(b_->fail_append_batch)) {
      c.failed = true;
      b_->record(std::move(c));
      // Runs after the failure is recorded and before the caller sees it, with no lock held, so
      // the hook may itself read calls().
      if (b_->on_failed_append_batch) b_->on_failed_append_batch();
      co_return fail(SdkError::Connection("Engine AppendBatch failed: status: Unavailable"));
    }
    int32_t n = static_cast<int32_t>(records.size());
    b_->record(std::move(c));
    co_return n;
  }
  rt::Task<Status> append(api::v1::Record record) override {
    if (b_->hang_append) co_await hang();
    // The hook runs before the call is recorded, so calls() does not yet contain this append.
    if (b_->on_checkpoint) b_->on_checkpoint();
    FakeBackend::Call c{"append", {record}};
    c.failed = take(b_->fail_append);
    b_->record(c);
    if (c.failed) co_return fail(SdkError::Connection("Engine Append failed: status: InvalidArgument"));
    co_return Status{};
  }

 private:
  std::shared_ptr<FakeBackend> b_;
};

// Answers the execution engine's calls with numeric gRPC statuses, where FakeEngine reports
// connection errors that carry the status only as text.
class FakeEe : public ExecutionEngineJournal {
 public:
  explicit FakeEe(std::shared_ptr<FakeBackend> b) : b_(std::move(b)) {}
  rt::Task<Result<api::v1::WriteJournalEventsBatchResponse>> write_journal_events_batch(
      api::v1::WriteJournalEventsBatchRequest request) override {
    FakeBackend::Call c;
    c.what = "write_batch";
    c.batch = request;
    for (const auto& e : request.events()) {
      if (!b_->refuse_type.empty() && e.event_type() == b_->refuse_type) {
        c.failed = true;
        b_->record(c);
        co_return fail(SdkError::GrpcStatus(3, "status: InvalidArgument"));
      }
    }
    // Recorded whether or not it fails, so a retried batch appears once per attempt.
    c.failed = take(b_->fail_write_batch);
    b_->record(c);
    if (c.failed) co_return fail(SdkError::GrpcStatus(14, "status: Unavailable"));
    api::v1::WriteJournalEventsBatchResponse r;
    r.set_written_count(request.events_size());
    co_return r;
  }
  rt::Task<Result<api::v1::WriteCheckpointResponse>> write_checkpoint(api::v1::WriteCheckpointRequest request) override {
    if (b_->hang_write_checkpoint) co_await hang();
    if (b_->on_checkpoint) b_->on_checkpoint();
    FakeBackend::Call c;
    c.what = "write_checkpoint";
    c.checkpoint = request;
    b_->record(c);
    // A failing status takes precedence over reject_checkpoint, which instead gives a normal
    // response with success false and a message.
    if (b_->fail_checkpoint_status) co_return fail(SdkError::GrpcStatus(14, "status: Unavailable"));
    api::v1::WriteCheckpointResponse r;
    r.set_success(!b_->reject_checkpoint);
    // A fixed number, whatever sequence the request carried.
    r.set_sequence_number(7);
    if (b_->reject_checkpoint) r.set_error_message("bad");
    co_return r;
  }

 private:
  std::shared_ptr<FakeBackend> b_;
};

// Order matters: count, hang, throw, error, then success. The backend must be owned by a
// shared_ptr, or shared_from_this() throws std::bad_weak_ptr.
inline rt::Task<Result<std::shared_ptr<EngineJournal>>> FakeBackend::connect_engine(std::string url) {
  ++engine_connects;
  if (hang_engine_connect) co_await hang();
  if (take(throw_on_engine_connect)) throw std::runtime_error("h2 stream reset");
  if (take(fail_engine_connect)) co_return fail(SdkError::Connection("Engine connection failed: refused"));
  co_return std::make_shared<FakeEngine>(shared_from_this());
}

inline rt::Task<std::expected<std::shared_ptr<ExecutionEngineJournal>, EeConnectError>>
FakeBackend::connect_execution_engine(std::string endpoint) {
  ++ee_connects;
  if (hang_ee_connect) co_await hang();
  // Not a counter, so each attempt is refused alike while the switch is on.
  if (ee_endpoint_invalid) co_return std::unexpected(EeConnectError{true, "invalid uri character"});
  co_return std::make_shared<FakeEe>(shared_from_this());
}

}  // namespace kavro::journal::testing
