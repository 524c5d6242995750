// Worker: the handle through which the worker runtime reaches its
// configuration, its registered components and its shared mutable state.
//
// A copy is a clone: configuration, components and metadata are copied, and
// every mutable cell (connection state, stream senders, run maps, cancel hook,
// cached platform clients, journal queue) is shared, so all clones observe one
// state. The cells are blocking locks held for a single lookup, insertion,
// removal or call, never across an await, and no operation holds two of them.
// A broken (poisoned) lock is read anyway for the connection state (with a
// warning) and makes every other operation on that cell a silent no-op.
#pragma once

#include <atomic>
#include <expected>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/v1/component.pb.h"
#include "api/v1/coordinator.pb.h"
#include "error.h"
#include "journal/backend.h"
#include "journal/checkpoint.h"
#include "journal/clients.h"
#include "journal/flush_task.h"
#include "runtime/guarded.h"
#include "journal/journal_queue.h"
#include "journal/metadata.h"
#include "runtime/runtime.h"
#include "worker/config.h"
#include "worker/platform.h"

namespace kavro::worker {

class DispatchPool;
using Metadata = journal::Metadata;
using Components = std::vector<api::v1::ComponentInfo>;

struct ConnectionState {
  enum class Kind { Disconnected, Connecting, Connected, Failed };
  Kind kind = Kind::Disconnected;
  std::string message;  // Failed only

  static ConnectionState disconnected() { return {Kind::Disconnected, {}}; }
  static ConnectionState connecting() { return {Kind::Connecting, {}}; }
  static ConnectionState connected() { return {Kind::Connected, {}}; }
  static ConnectionState failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

// Receives the run key of a cancelled invocation; called from any thread while
// a lock is held, so it must return quickly and must not install a hook. True
// when the hook's owner stops the work; false leaves the cancel to the worker
// (a running handler is dropped, as without a hook).
using CancelHook = std::function<bool(const std::string& run_key)>;

// What a handler invocation resolves to: one reply for the pool task to send,
// nothing (its replies, if any, went on the response channel), or a failure
// that is only logged.
using HandlerOutcome = Result<std::optional<api::v1::ServiceMessage>>;
using ResponseSender = rt::Sender<api::v1::ServiceMessage>;
// How a cancel stops one dispatch. A handler whose work runs elsewhere (a
// Python task on its event loop) installs a stopper before it hands the work
// over; a cancel then asks that stopper to end the work, and the dispatch
// keeps its pool slot until the handler's task has ended, so no two handlers
// ever overlap beyond the limit. Without a stopper the handler's task is
// dropped at once. Thread-safe; the stopper runs on the cancelling thread,
// outside the lock, so it must only hand the stop over (post it).
class DispatchCancel {
 public:
  // What a handler installs; stop() only hands the stop over (posts it).
  struct Stopper {
    virtual ~Stopper() = default;
    virtual void stop() = 0;
  };
  // False when the cancel came first: the handler then starts no work.
  bool set_stopper(std::shared_ptr<Stopper> stop);
  // Marks the dispatch cancelled and calls the stopper: true when one took
  // the cancel (the handler's task then ends by itself).
  bool request();
  bool requested() const;
  // The platform cancelled the dispatch's run while a cancel hook took the
  // cancel (the hook's owner stops the work): the handler's end by
  // cancellation is then the expected one.
  void note_platform_cancel();
  // request() was called, or note_platform_cancel().
  bool platform_cancelled() const;

 private:
  mutable std::mutex m_;
  std::atomic<bool> platform_cancel_{false};
  bool requested_ = false;
  std::shared_ptr<Stopper> stop_;
};
using DispatchCancelRef = std::shared_ptr<DispatchCancel>;

// Called once per message; the returned task is awaited by a pool task, which
// may drop it unfinished when the invocation is cancelled. `cancel` is the
// dispatch's (null for a message that cannot be cancelled).
using MessageHandler =
    std::function<rt::Task<HandlerOutcome>(api::v1::RuntimeMessage, ResponseSender, DispatchCancelRef cancel)>;

using ShutdownSender = rt::BroadcastSender<rt::Unit>;
using ShutdownReceiver = rt::BroadcastReceiver<rt::Unit>;
// The cancel signals of the running dispatches, per run key: every
// invocation of a run (its steps, a second attempt) has one of its own, so a
// cancel of the run reaches each, and one that ends takes only its own away.
struct InFlightDispatch {
  // The dispatch that registered it (how it finds its own again); valid
  // while the entry is in the map.
  DispatchCancel* owner;
  rt::OneShotSender<rt::Unit> signal;
};
using InFlight = rt::Guarded<std::unordered_multimap<std::string, InFlightDispatch>>;
// The attempts (invocation id and lease) whose dispatch asked for streaming
// and has not ended, each as often as it was dispatched: only they count in
// their run's streaming flag, and only their own end takes their count away.
using StreamingAttempts = rt::Guarded<std::unordered_map<std::string, uint32_t>>;
// Dispatches accepted and not started yet, per run key, in the order they
// arrived: each attempt by its invocation id, and whether a cancel has reached
// it (it then never starts). A mark belongs to its attempt: whatever becomes
// of the run's other dispatches (started, dropped) leaves it in place.
struct WaitingDispatch {
  std::string invocation_id;
  bool cancelled = false;
};
using WaitingRuns = rt::Guarded<std::unordered_map<std::string, std::vector<WaitingDispatch>>>;
using RunResult = std::expected<void, std::string>;
using ActiveCounter = std::shared_ptr<std::atomic<std::size_t>>;

inline constexpr std::string_view kRunCompleted = "run.completed";
inline constexpr std::string_view kRunFailed = "run.failed";

// The invocation id up to its first ':' (the whole id when it has none).
std::string run_key_of(std::string_view invocation_id);

// What a pool task puts on the response channel when an attempt has ended
// without a terminal reply of its own to forward: its forwarding ends the
// attempt (Worker::invocation_ended), in order behind the replies the handler
// sent itself, which still find their lease. Never sent to the coordinator.
api::v1::ServiceMessage attempt_end_notice(const std::string& invocation_id, const std::string& lease_id);
// The attempt (invocation id, lease) a notice ends; nothing for any other message.
std::optional<std::pair<std::string, std::string>> ended_attempt_of(const api::v1::ServiceMessage& message);
using journal::is_terminal_event_type;

// Every cell a clone shares. The journal reads the same cells through
// Worker::journal_state().
struct WorkerState {
  rt::Guarded<ConnectionState> connection_state;
  journal::JournalEventQueue journal_queue{journal::JournalQueueConfig{}};
  std::shared_ptr<journal::JournalClients> clients;  // the ee_client and engine_client cells
  std::shared_ptr<rt::Guarded<std::optional<rt::Executor>>> runtime_handle =
      std::make_shared<rt::Guarded<std::optional<rt::Executor>>>();
  std::shared_ptr<journal::StreamingRuns> streaming_runs = std::make_shared<journal::StreamingRuns>();
  std::shared_ptr<StreamingAttempts> streaming_attempts = std::make_shared<StreamingAttempts>();
  std::shared_ptr<journal::RunTracking> run_tracking = std::make_shared<journal::RunTracking>();
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  std::shared_ptr<WaitingRuns> waiting_runs = std::make_shared<WaitingRuns>();
  rt::Guarded<std::optional<CancelHook>> cancel_hook;
  // Streamed events from the journal queue until the engine acknowledges them.
  std::shared_ptr<journal::LiveEvents> live = std::make_shared<journal::LiveEvents>(journal_queue);
  std::shared_ptr<rt::Guarded<std::optional<journal::DispatchSender>>> dispatch_sender =
      std::make_shared<rt::Guarded<std::optional<journal::DispatchSender>>>();
  std::shared_ptr<WorkerPlatform> platform;
  // Held while streamed events go from the journal queue onto a stream, so
  // that a run's events leave in the order they were queued.
  std::shared_ptr<rt::AsyncMutex> live_order = std::make_shared<rt::AsyncMutex>();
  // The journal's work between two connections (Worker::bridge_journal):
  // touched only by the run loop and its connections, on their thread.
  rt::JoinHandle<void> journal_bridge;
};

class Worker {
 public:
  // Never fails. A null platform means the gRPC clients.
  static Worker create(WorkerConfig config, Components components, Metadata metadata,
                       std::shared_ptr<WorkerPlatform> platform = nullptr);

  const WorkerConfig& config() const { return config_; }
  const Components& components() const { return components_; }
  const Metadata& metadata() const { return metadata_; }
  // Change this handle only; clones taken earlier keep their copies.
  void set_components(Components components) { components_ = std::move(components); }
  void set_metadata(Metadata metadata) { metadata_ = std::move(metadata); }

  ConnectionState connection_state() const;
  void set_connection_state(ConnectionState state) const;

  WorkerState& state() const { return *s_; }
  const journal::JournalEventQueue& journal_queue() const { return s_->journal_queue; }
  // The slice of this worker the journal works on; shares every cell.
  journal::JournalWorkerState journal_state() const;

  // --- platform clients and the journal -----------------------------------
  rt::Task<Result<std::shared_ptr<journal::ExecutionEngineJournal>>> ensure_ee_client() const;
  rt::Task<Result<std::optional<std::shared_ptr<journal::EngineJournal>>>> ensure_engine_client() const;
  rt::JoinHandle<void> spawn_journal_flush_task() const;
  journal::FlushTaskInputs journal_flush_inputs() const;
  // A registered connection's journal work, on a task of its own so that the
  // connection never waits for the execution engine: the flush task, and
  // (without an engine URL) the delivery of streamed events, which connects
  // to the execution engine beside the flush and sends by the coordinator
  // stream while it cannot. Abort the handle when the connection ends.
  rt::JoinHandle<void> spawn_connection_journal_tasks(
      journal::DispatchSender dispatch, std::shared_ptr<journal::CoordinatorMarks> marks = nullptr) const;
  // Between a lost (or drained) connection and the next one: the journal
  // queue keeps draining and streamed events keep going to the execution
  // engine, which does not depend on the coordinator (with no coordinator
  // stream to fall back on, what the engine cannot take waits). Started by
  // the run loop, ended by the next connection before it starts its own
  // journal tasks, or by the run's end.
  void bridge_journal() const;
  rt::Task<void> end_journal_bridge() const;
  // The routes of the streamed events over this connection; `marks`: the
  // coordinator stream's progress, when it tells.
  journal::LiveRoutes live_routes(journal::DispatchSender dispatch,
                                  std::shared_ptr<journal::CoordinatorMarks> marks = nullptr) const;
  // `forget_run`, `failures`: see journal::emit_checkpoint_sync.
  rt::Task<Status> emit_checkpoint_sync(std::string run_id, std::string event_type, std::string event_data,
                                        int64_t sequence, Metadata metadata, uint64_t source_timestamp_ns,
                                        uint64_t timeout_ms, bool forget_run = true,
                                        journal::FailureLog failures = journal::FailureLog::Each) const;
  Status emit_checkpoint_sync_blocking(std::string run_id, std::string event_type, std::string event_data,
                                       int64_t sequence, Metadata metadata, uint64_t source_timestamp_ns,
                                       uint64_t timeout_ms) const;

  // --- dispatch and cancellation --------------------------------------------
  // Replaces the hook; with a broken lock the new hook is dropped.
  void set_cancel_hook(CancelHook hook) const;
  // Dispatches of the run key that have not started never will. Then the
  // hook when one is installed and takes the cancel, otherwise the in-flight
  // signal of every running invocation of the run key (a cancel naming one
  // step cancels the run); run tracking of the invocation is cleared in
  // every case.
  void cancel_invocation(const api::v1::CancelExecutionRequest& request) const;
  // Forgets the invocation's lease. Its run's streaming flag is left to the
  // streaming dispatches themselves (invocation_ended).
  void cleanup_run_tracking(std::string_view invocation_id) const;
  // A dispatch that asks for streaming: its attempt counts in its run's
  // streaming flag until the attempt ends.
  void streaming_dispatch_started(const api::v1::DispatchComponentRequest& dispatch) const;
  // One attempt has ended, however it ended (replied, raised, cancelled,
  // answered by its own replies): its lease and its streaming count go; a
  // later attempt's, and the run's other invocations', stay.
  void invocation_ended(std::string_view invocation_id, std::string_view lease_id) const;
  // The attempt asked for streaming and has not ended.
  bool attempt_streams(std::string_view invocation_id, std::string_view lease_id) const;

  // --- replies ----------------------------------------------------------------
  // Attaches the tracked lease, forgets finished runs, then sends the reply on
  // `dispatch` (push mode) or completes the polled job (pull mode).
  rt::Task<Status> forward_worker_response(api::v1::ServiceMessage reply, const OutboundSender& dispatch,
                                           bool pull_mode) const;
  // The same, but a reply the stream could not take comes back (lease
  // attached) instead of being dropped, so that another connection can send it.
  // Unless `flushed`, a terminal reply of a streaming run first waits for the
  // run's streamed events (flush_before_reply).
  // With `queued`: a reply queued on the stream is handed to it with its
  // place in the stream's order (held until the coordinator confirms it).
  rt::Task<std::optional<api::v1::ServiceMessage>> deliver_reply(
      api::v1::ServiceMessage reply, const OutboundSender& dispatch, bool pull_mode, bool flushed = false,
      std::function<void(api::v1::ServiceMessage, uint64_t)> queued = nullptr) const;
  // A terminal reply of an attempt that streams (pushed or pulled): the
  // events it queued go first.
  bool wants_stream_flush(const api::v1::ServiceMessage& reply) const;
  // Hands the run's queued streamed events over and waits until the
  // execution engine acknowledged those the invocation queued, or the
  // dispatch stream took them (2 s while none moves, 10 s at most; 2 s
  // without progress once `leaving` is set); a sibling's later events are
  // not waited for.
  rt::Task<void> flush_before_reply(std::string invocation_id,
                                    std::shared_ptr<const std::atomic<bool>> leaving = nullptr) const;
  void handle_polled_job_response(const api::v1::ServiceMessage& reply) const;

  // --- per-connection tasks ---------------------------------------------------
  // Each heartbeat's place on the stream goes to `marks` (when given), whose
  // answers then confirm what was written before it.
  rt::JoinHandle<void> spawn_heartbeat_task(OutboundSender dispatch, ActiveCounter active,
                                            std::shared_ptr<journal::CoordinatorMarks> marks = nullptr) const;
  // Claimed jobs go into `pool`'s queue (a built-in scorer's is answered
  // beside it), never more than its queue has room for.
  rt::JoinHandle<void> spawn_poll_task(std::shared_ptr<DispatchPool> pool, ShutdownReceiver shutdown) const;
  void write_health_marker() const;
  void remove_health_marker() const;

  // --- lifecycle --------------------------------------------------------------
  // One connection from connect to clean-up, dispatching into the run's
  // `pool`: success when it ended on request (shutdown, worker replaced), an
  // error otherwise. A connection that is lost returns at once; runs still in
  // the pool go on and their replies wait for the next connection.
  rt::Task<Status> try_connect_and_run(std::shared_ptr<DispatchPool> pool, ShutdownReceiver shutdown,
                                       bool is_reconnect,
                                       std::optional<rt::Clock::time_point> disconnected_at) const;
  rt::Task<void> send_shutdown_message(const OutboundSender& dispatch) const;
  // Connects and reconnects until interrupted (Ctrl+C), replaced, or the
  // retry limit; the error is the text to report.
  rt::Task<RunResult> run(MessageHandler handler) const;
  // As run(), but the shutdown broadcast is the caller's and Ctrl+C is not
  // watched; for embedding callers and tests.
  rt::Task<RunResult> run_until(MessageHandler handler, ShutdownSender shutdown) const;

 private:
  Worker(WorkerConfig config, Components components, Metadata metadata, std::shared_ptr<WorkerState> s)
      : config_(std::move(config)), components_(std::move(components)), metadata_(std::move(metadata)),
        s_(std::move(s)) {}

  WorkerConfig config_;
  Components components_;
  Metadata metadata_;
  std::shared_ptr<WorkerState> s_;
};

// The error of a reply the coordinator stream would not take.
SdkError reply_send_failed();

// Writes one progress line to standard error at once.
void progress(std::string_view line);

}  // namespace kavro::worker
