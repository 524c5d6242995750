// Replies on their way out (responses.h): lease attachment, the built-in
// scorer's reply and its checkpoints.
#include "worker/responses.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "journal/producers.h"
#include "eval/builtin_scorer.h"
#include "json/json.h"
#include "log/log.h"
#include "runtime/blocking.h"
#include "runtime/fork.h"
#include "util/env.h"

namespace kavro::worker {

namespace {

// How long a terminal reply waits for its run's streamed events to be
// acknowledged by the execution engine (or taken by the coordinator stream)
// while none of them moves, and at most: an engine a second away, or one
// answering once a second, takes the run's last windows a round trip each.
constexpr std::chrono::milliseconds kStreamFlushStalled{2000};
constexpr std::chrono::milliseconds kStreamFlushLimit{10000};
// How much later the flush gives up when it could not even start (the order
// of streamed events held elsewhere).
constexpr std::chrono::milliseconds kStreamFlushGrace{100};

uint64_t now_unix_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Metadata to_metadata(const google::protobuf::Map<std::string, std::string>& m) { return Metadata(m.begin(), m.end()); }

// Counted among the active invocations while the scorer task lives, however it ends.
class ActiveScope {
 public:
  explicit ActiveScope(ActiveCounter active) : active_(std::move(active)) { active_->fetch_add(1); }
  ~ActiveScope() { active_->fetch_sub(1); }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  ActiveCounter active_;
};

// Scoring is CPU work of any size at the coordinator's will: it runs on
// threads of its own, never on the runtime's blocking pool, whose threads
// connection set-up and file work wait on. Made once, never destroyed.
rt::BoundedPool& scorer_pool() {
  static rt::BoundedPool* pool = [] {
    unsigned hw = std::thread::hardware_concurrency();
    return new rt::BoundedPool("kavro-scorer", std::clamp<std::size_t>(hw / 2, 1, 8));
  }();
  return *pool;
}

// The slots as a bounded channel: a slot taken is a value queued, a slot
// given back is one received. Made once, never destroyed.
struct ScorerSlots {
  rt::Sender<rt::Unit> take;
  rt::Receiver<rt::Unit> give_back;
};
ScorerSlots& scorer_slots() {
  static ScorerSlots* slots = [] {
    auto [tx, rx] = rt::channel<rt::Unit>(kScorerSlots);
    return new ScorerSlots{std::move(tx), std::move(rx)};
  }();
  return *slots;
}

// Checkpoints of answered scorers that are still being written, in the
// process. A mute engine holds each pair up to its two time-outs; the pairs
// wait on a path of their own, bounded by number and by the bytes they hold,
// so that the scorers' slots, a drain or a stop never wait for them.
struct PendingCheckpoints {
  std::atomic<std::size_t> pairs{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<uint64_t> generation{rt::fork_generation()};
};
PendingCheckpoints& pending_checkpoints() {
  static PendingCheckpoints* pending = new PendingCheckpoints();  // never destroyed: detached tasks use it
  // A forked child never finishes its parent's pairs: it counts its own.
  if (uint64_t now = rt::fork_generation(), seen = pending->generation.load(); seen != now &&
      pending->generation.compare_exchange_strong(seen, now)) {
    pending->pairs.store(0);
    pending->bytes.store(0);
  }
  return *pending;
}

// One pair admitted to the path, given back however the writes end.
class CheckpointAdmission {
 public:
  static std::optional<CheckpointAdmission> take(std::size_t bytes) {
    auto& p = pending_checkpoints();
    if (p.pairs.fetch_add(1) >= kScorerCheckpointsPending) {
      p.pairs.fetch_sub(1);
      return std::nullopt;
    }
    if (p.bytes.fetch_add(bytes) + bytes > kScorerCheckpointBytes) {
      p.bytes.fetch_sub(bytes);
      p.pairs.fetch_sub(1);
      return std::nullopt;
    }
    return CheckpointAdmission(bytes);
  }
  CheckpointAdmission(CheckpointAdmission&& o) noexcept : bytes_(std::exchange(o.bytes_, kNone)) {}
  CheckpointAdmission& operator=(CheckpointAdmission&&) = delete;
  ~CheckpointAdmission() {
    if (bytes_ == kNone) return;
    pending_checkpoints().bytes.fetch_sub(bytes_);
    pending_checkpoints().pairs.fetch_sub(1);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  explicit CheckpointAdmission(std::size_t bytes) : bytes_(bytes) {}
  std::size_t bytes_;
};

// Scorer checkpoints that could not be written, told once per outage: a mute
// or refusing execution engine fails every pair of a flood of scorers, and a
// line per write would bury everything else. The first failure is a warning
// (with its cause), the next write that succeeds ends the outage with an
// info line that counts what failed meanwhile (as the live delivery's
// outages are told), and a stop during an outage names the count
// (scorer_checkpoint_outage_at_stop). Atomics only: the counts may
// be off by one at an outage's edges, never lost.
struct CheckpointOutage {
  std::atomic<bool> failing{false};
  std::atomic<uint64_t> failed{0};  // writes failed or pairs not written, in this outage
  std::atomic<rt::Clock::rep> since{0};
};
CheckpointOutage& checkpoint_outage() {
  static CheckpointOutage* outage = new CheckpointOutage();  // never destroyed: detached tasks use it
  return *outage;
}

void scorer_checkpoint_failed(std::string_view what) {
  CheckpointOutage& o = checkpoint_outage();
  o.failed.fetch_add(1);
  if (o.failing.exchange(true)) return;
  o.since.store(rt::Clock::now().time_since_epoch().count());
  log::warn(kLogTarget,
            "Built-in scorer checkpoints cannot be written: {}; further failures are counted, not logged, until one is "
            "written again",
            what);
}

void scorer_checkpoint_written() {
  CheckpointOutage& o = checkpoint_outage();
  if (!o.failing.load(std::memory_order_relaxed) || !o.failing.exchange(false)) return;
  const uint64_t failed = o.failed.exchange(0);
  const double secs =
      std::chrono::duration<double>(rt::Clock::now() - rt::Clock::time_point(rt::Clock::duration(o.since.load())))
          .count();
  log::info(kLogTarget, "Built-in scorer checkpoints are written again after {:.1f}s; {} were not written meanwhile",
            secs, failed);
}

rt::Task<void> builtin_scorer_task(Worker worker, api::v1::DispatchComponentRequest dispatch,
                                   ResponseSender responses, ActiveCounter active, ScorerSlot slot) {
  // Both end with the reply: the checkpoints that follow hold neither.
  std::optional<ScorerSlot> held(std::move(slot));
  std::optional<ActiveScope> counted(std::in_place, std::move(active));
  const uint64_t dispatched_ns = now_unix_ns();
  auto request = std::make_shared<const api::v1::DispatchComponentRequest>(std::move(dispatch));
  // Named, not a temporary of the co_await expression (GCC 12 destroys such
  // a temporary twice).
  auto score = [id = worker.config().worker_id, request](std::stop_token) { return builtin_scorer_reply(id, *request); };
  auto built = co_await rt::spawn_blocking(scorer_pool(), std::move(score));
  if (!built) co_return;  // not reached: the caller checked the scorer
  // The reply first: a checkpoint's failure is only logged, so waiting for
  // an engine that does not answer would delay the reply for nothing.
  if (!responses.try_send(std::move(built->reply))) {
    log::error(kLogTarget, "Failed to send built-in scorer response: {}", journal::kClosedChannelText);
  }
  counted.reset();
  held.reset();
  auto admitted = CheckpointAdmission::take(request->ByteSizeLong() + built->result_json.size());
  if (!admitted) {
    log::debug(kLogTarget, "Built-in scorer: run.started and run.completed checkpoints of invocation {} not written",
               request->invocation_id());
    scorer_checkpoint_failed(fmt::format("{} scorer checkpoint pairs are already waiting for the execution engine",
                                         pending_checkpoints().pairs.load()));
    co_return;
  }
  const std::string run_id = run_key_of(request->invocation_id());
  Metadata metadata = to_metadata(request->metadata());
  // A failure is told once per outage (above); each one's detail is a debug line.
  auto written = [&](const Status& st, std::string_view event_type) {
    if (st) return scorer_checkpoint_written();
    log::debug(kLogTarget, "Built-in scorer: failed to emit {} checkpoint: {}", event_type, st.error().to_string());
    scorer_checkpoint_failed(st.error().to_string());
  };
  written(co_await worker.emit_checkpoint_sync(run_id, "run.started", request->input_data(), 0, metadata, dispatched_ns,
                                               5000, true, journal::FailureLog::Caller),
          "run.started");
  // The scorer is one invocation of the run: its end leaves the lease and
  // streaming flag of the run's other invocations alone (its reply ends its own).
  written(co_await worker.emit_checkpoint_sync(run_id, std::string(kRunCompleted), built->result_json, 1,
                                               std::move(metadata), dispatched_ns, 5000, false,
                                               journal::FailureLog::Caller),
          kRunCompleted);
}

}  // namespace

void scorer_checkpoint_outage_at_stop() {
  CheckpointOutage& o = checkpoint_outage();
  // Told and closed: a later run's first failure is the start of an outage of its own.
  if (!o.failing.exchange(false)) return;
  const uint64_t failed = o.failed.exchange(0);
  const double secs =
      std::chrono::duration<double>(rt::Clock::now() - rt::Clock::time_point(rt::Clock::duration(o.since.load())))
          .count();
  log::warn(kLogTarget, "Built-in scorer checkpoints have not been written for {:.1f}s: {} were not written", secs,
            failed);
}

api::v1::ServiceMessage build_builtin_scorer_reply(const std::string& worker_id,
                                                   const api::v1::DispatchComponentRequest& request,
                                                   const std::string& result_json) {
  api::v1::ServiceMessage msg;
  msg.set_worker_id(worker_id);
  auto* r = msg.mutable_dispatch_component_response();
  r->set_invocation_id(request.invocation_id());
  r->set_success(true);
  r->set_output_data(result_json);
  *r->mutable_metadata() = request.metadata();
  r->set_event_type(std::string(kRunCompleted));
  r->set_lease_id(request.lease_id());
  return msg;
}

std::optional<BuiltinScorerReply> builtin_scorer_reply(const std::string& worker_id,
                                                       const api::v1::DispatchComponentRequest& request) {
  if (request.component_type() != kBuiltinScorerComponentType) return std::nullopt;
  auto result = eval::builtin_scorer::execute(request.component_name(), request.input_data());
  if (!result) return std::nullopt;
  std::string json_bytes;
  try {
    json_bytes = json::write(result->to_json());
  } catch (...) {
    json_bytes.clear();  // an unencodable result is reported with empty output
  }
  auto reply = build_builtin_scorer_reply(worker_id, request, json_bytes);
  return BuiltinScorerReply{std::move(reply), std::move(json_bytes)};
}

bool is_local_scorer(const api::v1::RuntimeMessage& m) {
  if (!m.has_dispatch_component()) return false;
  const auto& d = m.dispatch_component();
  return d.component_type() == kBuiltinScorerComponentType &&
         eval::builtin_scorer::can_execute_locally(d.component_name());
}

ScorerSlot::~ScorerSlot() {
  if (held_) (void)scorer_slots().give_back.try_recv();
}

std::optional<ScorerSlot> try_take_scorer_slot() {
  if (!scorer_slots().take.try_send(rt::Unit{})) return std::nullopt;
  return ScorerSlot();
}

rt::Task<ScorerSlot> take_scorer_slot() {
  // The channel never closes: the send waits for room, then succeeds.
  (void)co_await scorer_slots().take.send(rt::Unit{});
  co_return ScorerSlot();
}

std::size_t scorer_checkpoints_pending() { return pending_checkpoints().pairs.load(); }

void spawn_builtin_scorer(Worker worker, api::v1::DispatchComponentRequest request, ResponseSender responses,
                          ActiveCounter active, ScorerSlot slot) {
  rt::spawn(builtin_scorer_task(std::move(worker), std::move(request), std::move(responses), std::move(active),
                                std::move(slot)));
}

api::v1::ServiceMessage oversized_reply_error(const api::v1::ServiceMessage& reply, std::size_t size,
                                              std::size_t limit) {
  api::v1::ServiceMessage out;
  out.set_worker_id(reply.worker_id());
  const auto& r = reply.dispatch_component_response();
  std::string text = fmt::format("Reply too large: {} bytes, over the coordinator's message limit of {} bytes",
                                 size, limit);
  log::error(kLogTarget, "Invocation {}: {}", r.invocation_id(), text);
  auto* e = out.mutable_dispatch_component_response();
  e->set_invocation_id(r.invocation_id());
  e->set_success(false);
  e->set_error_message(std::move(text));
  const bool final_reply = r.event_type().empty() || is_terminal_event_type(r.event_type());
  e->set_event_type(final_reply ? std::string(kRunFailed) : r.event_type());
  e->set_content_index(r.content_index());
  e->set_sequence(r.sequence());
  e->set_attempt(r.attempt());
  e->set_source_timestamp_ns(r.source_timestamp_ns());
  e->set_lease_id(r.lease_id());
  return out;
}

bool Worker::wants_stream_flush(const api::v1::ServiceMessage& reply) const {
  // Pulled jobs too: their CompleteJob ends the run for its watchers.
  if (!reply.has_dispatch_component_response()) return false;
  const auto& r = reply.dispatch_component_response();
  if (!is_terminal_event_type(r.event_type())) return false;
  // The reply's own attempt, not its run: a sibling that never streamed
  // (a scorer, a plain step) has nothing to wait for.
  std::string lease = r.lease_id();
  if (lease.empty()) {
    if (auto l = s_->run_tracking->lock()) {
      if (auto it = (**l).find(r.invocation_id()); it != (**l).end()) lease = it->second;
    }
  }
  return attempt_streams(r.invocation_id(), lease);
}

rt::Task<void> Worker::flush_before_reply(std::string invocation_id,
                                          std::shared_ptr<const std::atomic<bool>> leaving) const {
  const journal::JournalWorkerState run_journal = journal_state();
  // The wait inside is bounded and says when it passed; this bounds taking
  // the order lock too, a little later, so that the inner bound tells first.
  auto flush = journal::flush_run_stream_events(run_journal, invocation_id, kStreamFlushStalled, kStreamFlushLimit,
                                                std::move(leaving));
  if (!co_await rt::timeout(kStreamFlushLimit + kStreamFlushGrace, std::move(flush))) {
    log::warn(kLogTarget,
              "Run {}: its streamed events were not all acknowledged within {}ms; its reply goes now and they follow",
              invocation_id, kStreamFlushLimit.count());
  }
}

rt::Task<std::optional<api::v1::ServiceMessage>> Worker::deliver_reply(
    api::v1::ServiceMessage reply, const OutboundSender& dispatch, bool pull_mode, bool flushed,
    std::function<void(api::v1::ServiceMessage, uint64_t)> queued) const {
  // An attempt that ended without a terminal reply: the replies it sent
  // itself were forwarded before this, so its lease and streaming count go now.
  if (auto ended = ended_attempt_of(reply)) {
    invocation_ended(ended->first, ended->second);
    co_return std::nullopt;
  }
  // What the run streamed just before its end reaches its watchers before
  // the end (bounded: a stalled EventStream is judged broken meanwhile).
  if (!flushed && wants_stream_flush(reply)) {
    co_await flush_before_reply(reply.dispatch_component_response().invocation_id());
  }
  if (reply.has_dispatch_component_response()) {
    auto* r = reply.mutable_dispatch_component_response();
    const bool terminal = is_terminal_event_type(r->event_type());
    // The tracked lease is the latest attempt's. A reply that carries another
    // lease is an earlier attempt's (a run that outlived its connection): it
    // keeps its lease and leaves the latest attempt's tracking alone.
    bool latest = true;
    if (auto l = s_->run_tracking->lock()) {
      auto it = (**l).find(r->invocation_id());
      if (it != (**l).end()) {
        if (r->lease_id().empty()) r->set_lease_id(it->second);
        latest = r->lease_id() == it->second;
        if (terminal && latest) (**l).erase(it);
      }
    }
    // This attempt's end: only its own streaming count goes (a sibling's
    // reply never ends another invocation's streaming). Events already queued
    // keep their own streaming flag and lease.
    if (terminal) invocation_ended(r->invocation_id(), r->lease_id());
  }
  if (pull_mode) {
    handle_polled_job_response(reply);
    co_return std::nullopt;
  }
  // A message over the coordinator's limit would end the stream for every
  // run on it; only this invocation fails.
  if (std::size_t size = reply.ByteSizeLong(); size > config_.coordinator_max_message_bytes) {
    if (!reply.has_dispatch_component_response()) {
      log::error(kLogTarget, "Dropped a {}-byte message for the coordinator: over its limit of {} bytes", size,
                 config_.coordinator_max_message_bytes);
      co_return std::nullopt;
    }
    reply = oversized_reply_error(reply, size, config_.coordinator_max_message_bytes);
  }
  OutboundSender out = dispatch;
  if (!queued || !reply.has_dispatch_component_response()) co_return co_await out.send_or_return(std::move(reply));
  // Kept until the coordinator confirms it: the stream may end before it
  // was read, and then it goes again (or is named).
  api::v1::ServiceMessage kept = reply;
  std::optional<uint64_t> place = co_await out.send_counted(std::move(reply));
  if (!place) co_return std::optional<api::v1::ServiceMessage>(std::move(kept));
  queued(std::move(kept), *place);
  co_return std::nullopt;
}

rt::Task<Status> Worker::forward_worker_response(api::v1::ServiceMessage reply, const OutboundSender& dispatch,
                                                 bool pull_mode) const {
  std::optional<api::v1::ServiceMessage> unsent = co_await deliver_reply(std::move(reply), dispatch, pull_mode);
  if (unsent) co_return fail(reply_send_failed());
  co_return Status{};
}

SdkError reply_send_failed() {
  return SdkError::Connection(fmt::format("Send failed: {}", journal::kClosedChannelText));
}

std::string canonical_project_id_from_env() { return env::get("KAVRO_PROJECT_ID").value_or(std::string()); }

}  // namespace kavro::worker
