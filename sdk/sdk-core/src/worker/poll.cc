// Pull mode: the task that polls the coordinator's job queue for this
// worker, turns claimed jobs into dispatches, and reports their completion.
#include "worker/poll.h"

#include <algorithm>
#include <charconv>

#include <asio/experimental/awaitable_operators.hpp>

#include "journal/checkpoint.h"
#include "journal/producers.h"
#include "eval/builtin_scorer.h"
#include "log/log.h"
#include "runtime/backoff.h"
#include "util/env.h"
#include "worker/pool.h"
#include "worker/responses.h"

namespace kavro::worker {

PollSettings PollSettings::from_env() {
  PollSettings s;
  s.project_id = env::get("KAVRO_PROJECT_ID").value_or(std::string());
  s.deployment_id = env::get("KAVRO_DEPLOYMENT_ID");
  s.initial_backoff = std::chrono::milliseconds(env::u64_or("KAVRO_POLL_INITIAL_BACKOFF_MS", 1000));
  s.max_backoff = std::chrono::milliseconds(env::u64_or("KAVRO_POLL_MAX_BACKOFF_MS", 30000));
  return s;
}

std::vector<std::string> advertised_component_names(const Components& components) {
  std::vector<std::string> names;
  auto add = [&](const std::string& n) {
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  for (const auto& c : components) add(c.name());
  for (const char* n : {"exact_match", "contains", "regex_match", "json_valid", "json_schema", "numeric_range",
                        "levenshtein", "llm_judge"}) {
    if (eval::builtin_scorer::can_execute_locally(n)) add(n);
  }
  return names;
}

uint32_t poll_max_jobs(uint32_t limit, std::size_t queued) {
  if (queued >= limit) return 0;
  return static_cast<uint32_t>(std::min<std::size_t>(limit - queued, kMaxJobsPerPoll));
}

namespace {

std::string meta(const api::v1::JobAssignment& job, const char* key) {
  auto it = job.metadata().find(key);
  return it == job.metadata().end() ? std::string() : it->second;
}

int32_t parse_i32(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return 0;
  }
  if (t.empty()) return 0;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

}  // namespace

api::v1::RuntimeMessage job_to_runtime_message(const api::v1::JobAssignment& job) {
  api::v1::RuntimeMessage m;
  m.set_message_type(static_cast<api::v1::RuntimeMessageType>(2));
  auto* d = m.mutable_dispatch_component();
  d->set_invocation_id(job.run_id());
  d->set_component_name(job.component_name());
  d->set_component_type(job.component_type());
  d->set_input_data(job.input_data());
  d->set_attempt(job.attempt());
  *d->mutable_metadata() = job.metadata();
  if (!job.trace_id().empty()) (*d->mutable_metadata())["trace_id"] = job.trace_id();
  d->set_session_id(meta(job, "session_id"));
  d->set_user_id(meta(job, "user_id"));
  d->set_lease_id(meta(job, "lease_id"));
  d->set_deployment_id(meta(job, "deployment_id"));
  d->set_priority(parse_i32(meta(job, "priority")));
  d->set_is_streaming(meta(job, "stream_mode") == "full");
  return m;
}

namespace {

// How long a pulled job's completion waits for its run's streamed events
// while none of them moves, and at most (as a reply does).
constexpr std::chrono::milliseconds kCompleteAfterDeltasStalled{2000};
constexpr std::chrono::milliseconds kCompleteAfterDeltasLimit{10000};

// Forgets a claimed job among the waiting runs unless it reached the pool's
// queue; one that never did ends its attempt (its streaming count) here.
struct WaitingUntilQueued {
  Worker worker;
  std::string key;
  std::string invocation_id;
  std::string lease_id;
  bool queued = false;
  WaitingUntilQueued(Worker w, std::string k, std::string id, std::string lease)
      : worker(std::move(w)), key(std::move(k)), invocation_id(std::move(id)), lease_id(std::move(lease)) {}
  ~WaitingUntilQueued() {
    if (queued) return;
    forget_waiting(*worker.state().waiting_runs, key, invocation_id);
    worker.invocation_ended(invocation_id, lease_id);
  }
  WaitingUntilQueued(const WaitingUntilQueued&) = delete;
  WaitingUntilQueued& operator=(const WaitingUntilQueued&) = delete;
};

// The jobs of a claimed batch the poll task has not handed on (to the pool,
// or to a scorer task). When it stops on the way (aborted with its
// connection while it waits for a scorer slot or for room in the pool, or
// the pool closed) each is named, as a connection names the dispatches it
// will not run; the platform offers them again once their leases run out.
// A scorer job that was waiting for its slot ends its attempt here (its
// streaming count); a job waiting for the pool does so through its
// WaitingUntilQueued.
class BatchLeft {
 public:
  BatchLeft(Worker w, const google::protobuf::RepeatedPtrField<api::v1::JobAssignment>& jobs)
      : worker_(std::move(w)), jobs_(jobs) {}
  ~BatchLeft() {
    for (int i = next_; i < jobs_.size(); ++i) {
      const auto& job = jobs_[i];
      if (i == next_ && scorer_waiting_) worker_.invocation_ended(job.run_id(), meta(job, "lease_id"));
      log_dropped_dispatch(job.run_id(), "the job poll stopped before it reached the worker pool");
    }
  }
  BatchLeft(const BatchLeft&) = delete;
  BatchLeft& operator=(const BatchLeft&) = delete;

  // The scorer job at the front waits for a slot (its attempt is open).
  void scorer_waiting(bool waiting) { scorer_waiting_ = waiting; }
  // The job at the front was handed on.
  void handed_on() {
    ++next_;
    scorer_waiting_ = false;
  }

 private:
  Worker worker_;
  const google::protobuf::RepeatedPtrField<api::v1::JobAssignment>& jobs_;
  int next_ = 0;
  bool scorer_waiting_ = false;
};

// Sleeps for `d`, or less when the shutdown broadcast yields anything; true
// on shutdown.
rt::Task<bool> wait_or_shutdown(std::chrono::milliseconds d, ShutdownReceiver& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (rt::sleep_for(d) || shutdown.recv());
  co_return r.index() == 1;
}

rt::Task<void> poll_task(Worker worker, std::shared_ptr<DispatchPool> pool, ShutdownReceiver shutdown,
                         PollSettings settings, std::vector<std::string> names) {
  const uint32_t limit = pool->limit();
  if (settings.project_id.empty()) {
    progress("[INFO] Job queue polling disabled (KAVRO_PROJECT_ID not set)\n");
    co_return;
  }
  auto platform = worker.state().platform;
  auto client = co_await platform->connect_coordinator(worker.config().resolved_coordinator_endpoint());
  if (!client) {
    progress(fmt::format("[WARN] Job queue poll task failed to connect: {}\n", client.error().to_string()));
    co_return;
  }
  progress(fmt::format("[INFO] Job queue polling started ({} components, tenant={})\n", names.size(),
                       settings.project_id));
  // Doubles up to the maximum while polls fail or find nothing; back to the
  // initial wait as soon as jobs arrive.
  const rt::Backoff policy{.base = settings.initial_backoff, .max = settings.max_backoff};
  auto backoff = settings.initial_backoff;
  for (;;) {
    if (co_await wait_or_shutdown(backoff, shutdown)) {
      log::info(kLogTarget, "Poll task shutting down");
      co_return;
    }
    std::size_t queued = pool->queue_view().size();
    uint32_t max_jobs = poll_max_jobs(limit, queued);
    if (max_jobs == 0) {
      log::debug(kLogTarget, "Poll task: worker pool full (queue={}), waiting", queued);
      co_await rt::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    api::v1::PollJobsRequest req;
    req.set_worker_id(worker.config().worker_id);
    for (const auto& n : names) req.add_component_names(n);
    req.set_max_jobs(static_cast<int32_t>(max_jobs));
    req.set_tenant_id(settings.project_id);
    if (settings.deployment_id) req.set_deployment_id(*settings.deployment_id);
    req.set_lease_duration_ms(kPollLeaseDurationMs);
    auto resp = co_await (*client)->poll_jobs(std::move(req));
    if (!resp) {
      progress(fmt::format("[WARN] Job queue poll error: {}\n", resp.error().to_string()));
      backoff = policy.after(backoff);
      continue;
    }
    if (resp->jobs_size() == 0) {
      backoff = policy.after(backoff);
      progress(fmt::format("[INFO] Job queue: no jobs available, next poll in {}ms\n", backoff.count()));
      continue;
    }
    progress(fmt::format("[INFO] Job queue: claimed {} jobs\n", resp->jobs_size()));
    backoff = settings.initial_backoff;
    int dispatched = 0;
    BatchLeft left(worker, resp->jobs());
    for (const auto& job : resp->jobs()) {
      auto msg = job_to_runtime_message(job);
      if (msg.dispatch_component().is_streaming()) worker.streaming_dispatch_started(msg.dispatch_component());
      if (is_local_scorer(msg)) {
        // Beyond the scorer slots the poll waits, as it does for the pool.
        left.scorer_waiting(msg.dispatch_component().is_streaming());
        ScorerSlot slot = co_await take_scorer_slot();
        spawn_builtin_scorer(worker, std::move(*msg.mutable_dispatch_component()), pool->responses(), pool->active(),
                             std::move(slot));
        left.handed_on();
        ++dispatched;
        continue;
      }
      // A claimed job counts among the waiting runs until a pool task takes
      // it, so a cancel meanwhile keeps it from starting, as it does a pushed
      // dispatch. One that never reaches the queue (the pool closed, this
      // task stopped) is forgotten again.
      const std::string key = run_key_of(job.run_id());
      add_waiting(*worker.state().waiting_runs, key, job.run_id());
      WaitingUntilQueued waiting(worker, key, job.run_id(), msg.dispatch_component().lease_id());
      waiting.queued = co_await pool->submit(std::move(msg));
      if (!waiting.queued) {
        log::warn(kLogTarget, "Poll task: failed to dispatch job to worker pool: {}", journal::kClosedChannelText);
        break;
      }
      left.handed_on();
      ++dispatched;
    }
    progress(fmt::format("[INFO] Job queue: dispatched {} jobs to worker pool\n", dispatched));
  }
}

rt::Task<void> complete_job_task(std::shared_ptr<WorkerPlatform> platform, std::string endpoint,
                                 api::v1::CompleteJobRequest req, std::shared_ptr<journal::LiveEvents> live,
                                 std::string invocation_id) {
  std::string job_id = req.job_id();
  // The completion goes by another call than the run's streamed events on
  // the coordinator stream: it waits (bounded) until the coordinator
  // confirmed it read them (written is not yet read).
  const auto since = rt::Clock::now();
  if (!co_await journal::wait_run_moving(*live, invocation_id, since, kCompleteAfterDeltasStalled,
                                         kCompleteAfterDeltasLimit, true)) {
    log::warn(kLogTarget,
              "Job {}: the coordinator did not confirm its streamed events within {}ms; it is completed now", job_id,
              std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - since).count());
  }
  auto client = co_await platform->connect_coordinator(endpoint);
  if (!client) {
    log::error(kLogTarget, "Failed to connect for CompleteJob: job_id={} error={}", job_id,
               client.error().to_string());
    co_return;
  }
  auto r = co_await (*client)->complete_job(std::move(req));
  if (r) {
    log::debug(kLogTarget, "CompleteJob succeeded: job_id={}", job_id);
  } else {
    log::error(kLogTarget, "CompleteJob failed: job_id={} error={}", job_id, r.error().to_string());
  }
}

}  // namespace

rt::JoinHandle<void> Worker::spawn_poll_task(std::shared_ptr<DispatchPool> pool, ShutdownReceiver shutdown) const {
  return rt::spawn(poll_task(*this, std::move(pool), std::move(shutdown),
                             PollSettings::from_env(), advertised_component_names(components_)));
}

std::optional<api::v1::CompleteJobRequest> build_complete_job_request(const api::v1::ServiceMessage& reply,
                                                                      const std::string& worker_id,
                                                                      const std::string& tenant_id) {
  if (!reply.has_dispatch_component_response()) return std::nullopt;
  const auto& r = reply.dispatch_component_response();
  std::string job_id = run_key_of(r.invocation_id());
  if (job_id.empty()) return std::nullopt;
  api::v1::CompleteJobRequest req;
  req.set_job_id(job_id);
  req.set_worker_id(worker_id);
  req.set_success(r.success());
  if (r.result_case() == api::v1::DispatchComponentResponse::kOutputData) req.set_output_data(r.output_data());
  req.set_error_message(r.error_message());
  auto it = r.metadata().find("error_code");
  if (it != r.metadata().end()) req.set_error_code(it->second);
  req.set_tenant_id(tenant_id);
  return req;
}

void Worker::handle_polled_job_response(const api::v1::ServiceMessage& reply) const {
  if (!reply.has_dispatch_component_response()) {
    log::warn(kLogTarget, "Unexpected message type for polled job completion");
    return;
  }
  auto req = build_complete_job_request(reply, config_.worker_id, env::get("KAVRO_PROJECT_ID").value_or(""));
  if (!req) {
    log::warn(kLogTarget, "Polled job response missing invocation_id; dropping");
    return;
  }
  rt::spawn(complete_job_task(s_->platform, config_.resolved_coordinator_endpoint(), std::move(*req), s_->live,
                              reply.dispatch_component_response().invocation_id()));
}

}  // namespace kavro::worker
