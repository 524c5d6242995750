// The run loop (Worker::run): connection attempts one after another with
// exponential back-off between failures, until Ctrl+C, a worker-replaced
// notice, or the retry limit. A connection that had registered restarts the
// failure count, so its loss is followed by a short, silent wait.
#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "runtime/backoff.h"
#include "telemetry/telemetry.h"
#include "telemetry/worker_metrics.h"
#include "util/redact.h"
#include "worker/backoff.h"
#include "worker/connection.h"
#include "worker/interrupt.h"
#include "worker/pool.h"
#include "worker/responses.h"
#include "worker/worker.h"

namespace kavro::worker {

namespace {

// 1 s doubling to 32 s; the jitter, a whole number of milliseconds truncated
// toward zero, is added to the delay.
constexpr rt::Backoff kReconnect{.base = std::chrono::seconds(1),
                                 .max = std::chrono::seconds(32),
                                 .growth = rt::Backoff::Growth::Doubling,
                                 .max_doublings = 5,
                                 .jitter = 0.25,
                                 .jitter_mode = rt::Backoff::Jitter::Offset};

}  // namespace

std::chrono::milliseconds reconnect_base_delay(uint32_t failures) { return kReconnect.base_delay(failures); }

// r in [0, 1) becomes the jitter unit 2r - 1 in [-1, 1): (2r - 1) x 0.25 is
// exactly r x 0.5 - 0.25.
std::chrono::milliseconds reconnect_delay(uint32_t failures, double r) {
  return kReconnect.delay(failures, r * 2.0 - 1.0);
}

double jitter_draw() { return rt::random_unit(); }

std::string reconnect_warning(std::chrono::milliseconds delay, uint32_t failures, uint32_t max_retries) {
  double secs = std::chrono::duration<double>(delay).count();
  if (max_retries == 0) return fmt::format("[WARN] Reconnecting in {:.1f}s... (attempt {})\n", secs, failures);
  return fmt::format("[WARN] Reconnecting in {:.1f}s... (attempt {}/{})\n", secs, failures, max_retries);
}

namespace {

// A signal is waiting; lag and closure reports are passed over.
bool signal_waiting(ShutdownReceiver& own) {
  using Kind = rt::BroadcastItem<rt::Unit>::Kind;
  while (auto item = own.try_recv()) {
    if (item->kind == Kind::Value) return true;
    if (item->kind == Kind::Closed) return false;
  }
  return false;
}

}  // namespace

rt::Task<void> shutdown_signal_task(ShutdownSender shutdown, std::optional<InterruptSubscription> interrupts) {
  std::optional<int> sig;
  if (interrupts) sig = co_await interrupts->recv();
  log::info(kLogTarget, "Received shutdown signal ({})", interrupt_name(sig.value_or(SIGINT)));
  shutdown.send(rt::Unit{});
}

namespace {

// How long the end of a run waits for a cancelled delivery's windows to be
// answered before it names what the worker still holds.
constexpr std::chrono::milliseconds kNameLeftLimit{2000};

// glibc's allocator keeps what a thread freed in that thread's arena (a
// worker's threads use dozens of them) and gives little of it back by
// itself, so after bursts of streamed events, scorer floods and model calls
// a worker's RSS settles far above what it uses: an hour's mixed soak ended
// with 29 MB of heap in use, 206 MB free but kept and 289 MB of RSS (114 MB
// after one trim, which took 15 ms). A run gives the free heap back once a
// minute, on a blocking thread: the trim locks one arena at a time while it
// walks it, and nothing of the worker's waits for it.
constexpr std::chrono::seconds kReturnFreeHeapEvery{60};

rt::Task<void> return_free_heap_task() {
#if defined(__GLIBC__)
  for (;;) {
    co_await rt::sleep_for(kReturnFreeHeapEvery);
    co_await rt::spawn_blocking([] { ::malloc_trim(0); });
  }
#else
  co_return;
#endif
}

// The end of a run: what the pool still holds can no longer be delivered.
// Replies get one line each; runs still going are waited for when the run
// stops on request (their side effects complete) and abandoned when it gives up.
rt::Task<void> finish_pool(const Worker& w, DispatchPool& pool, bool wait_for_runs) {
  co_await w.end_journal_bridge();
  if (wait_for_runs) {
    co_await pool.close();
  } else if (std::size_t running = pool.active()->load(); running > 0) {
    log::warn(kLogTarget, "Worker {} stops with {} invocations still running; they are abandoned",
              w.config().worker_id, running);
    pool.abort();
  }
  auto& held = pool.held();
  while (auto m = pool.replies().try_recv()) {
    if (!*m) break;
    held.push_back(std::move(**m));
  }
  for (const auto& reply : held) {
    if (!reply.has_dispatch_component_response()) continue;
    log::warn(kLogTarget, "Dropped the reply of invocation {}: the worker stopped before a connection could take it",
              reply.dispatch_component_response().invocation_id());
  }
  held.clear();
  // The streamed events the worker still holds (or never handed over) are
  // named per run, whatever ended the run.
  co_await journal::name_stream_events_left(w.journal_state(), kNameLeftLimit);
  w.state().live->end_outage_note();
}

rt::Task<RunResult> run_loop(Worker w, MessageHandler handler, ShutdownSender shutdown, bool watch_interrupts) {
  const std::string& id = w.config().worker_id;
  log::info(kLogTarget, "Starting worker {}", id);
  if (auto l = w.state().runtime_handle->lock()) **l = rt::executor();
  if (auto st = telemetry::init_telemetry(w.config().service_name, w.config().service_version); !st) {
    log::warn(kLogTarget, "Failed to initialize telemetry: {}", st.error().to_string());
  }
  ShutdownReceiver own = shutdown.subscribe();
  rt::JoinHandle<void> watcher;
  // Listening starts here, before the first attempt, so an interrupt is never
  // missed for want of a handler.
  if (watch_interrupts) watcher = rt::spawn(shutdown_signal_task(shutdown, subscribe_interrupts()));
  rt::AbortOnUnwind stop_watcher(watcher);
  rt::JoinHandle<void> heap = rt::spawn(return_free_heap_task());
  rt::AbortOnUnwind stop_heap(heap);
  struct EndBridge {
    const Worker& w;
    ~EndBridge() { w.state().journal_bridge.abort(); }
  } end_bridge{w};

  // One pool for the whole run: a lost connection leaves its runs going.
  const uint32_t limit = concurrency_limit(w.config());
  if (w.config().max_concurrency == 0u) log::warn(kLogTarget, "Worker {} concurrency limit 0 raised to 1", id);
  auto pool = std::make_shared<DispatchPool>(id, limit, std::move(handler), w.state().in_flight, w.state().waiting_runs);

  const uint32_t max_retries = w.config().max_retries;
  const bool unlimited = max_retries == 0;
  uint32_t failures = 0;
  std::optional<rt::Clock::time_point> disconnected_at;
  redact::Secrets endpoint_secrets;
  endpoint_secrets.add_url(w.config().resolved_coordinator_endpoint());

  for (;;) {
    // Subscribed before the look at `own`: a signal that arrives later is
    // seen by the back-off wait or by the connection, never by no one.
    ShutdownReceiver attempt_rx = shutdown.subscribe();
    if (signal_waiting(own)) {
      log::info(kLogTarget, "Worker {} shutting down due to signal", id);
      co_await finish_pool(w, *pool, true);
      co_return RunResult{};
    }
    if (failures > 0) {
      // Until the next connection takes over, the journal keeps draining to
      // the execution engine.
      w.bridge_journal();
      auto delay = reconnect_delay(failures, jitter_draw());
      double delay_secs = std::chrono::duration<double>(delay).count();
      if (failures < 3) {
        if (log::enabled(log::Level::Debug, kLogTarget)) {
          log::emit(log::Level::Debug, kLogTarget, "Reconnecting silently before user-visible warning",
                    {{"retry", std::to_string(failures)}, {"delay_secs", fmt::format("{}", delay_secs)}});
        }
      } else {
        progress(reconnect_warning(delay, failures, max_retries));
      }
      using namespace asio::experimental::awaitable_operators;
      ShutdownReceiver wait_rx = attempt_rx;
      auto r = co_await (rt::sleep_for(delay) || wait_rx.recv());
      if (r.index() == 1) {
        log::info(kLogTarget, "Worker {} shutting down during reconnect delay", id);
        co_await finish_pool(w, *pool, true);
        co_return RunResult{};
      }
    }
    w.set_connection_state(ConnectionState::connecting());
    telemetry::update_connection_state(1);
    if (!disconnected_at && failures > 0) disconnected_at = rt::Clock::now();

    Status result = co_await w.try_connect_and_run(pool, std::move(attempt_rx), failures > 0, disconnected_at);
    if (result) {
      w.set_connection_state(ConnectionState::disconnected());
      telemetry::update_connection_state(0);
      co_await finish_pool(w, *pool, true);
      co_return RunResult{};
    }
    // The cause may quote the coordinator's endpoint, or the coordinator's
    // refusal may echo it: its password and query values stay masked in the
    // progress line, the state, the log and the caller's error.
    const std::string cause = endpoint_secrets.apply(result.error().to_string());
    bool registered = w.connection_state().kind == ConnectionState::Kind::Connected;
    if (!registered && failures > 0) telemetry::record_reconnection_attempt(false);
    std::string message = fmt::format("Connection failed (attempt {}): {}", failures + 1, cause);
    if (!registered && failures == 0) progress(fmt::format("[ERROR] Connection failed: {}\n", cause));
    log::debug(kLogTarget, "{}", message);
    w.set_connection_state(ConnectionState::failed(message));
    telemetry::update_connection_state(0);
    if (registered) {
      failures = 1;
      disconnected_at = rt::Clock::now();
    } else {
      ++failures;
    }
    if (unlimited || failures < max_retries) continue;
    log::error(kLogTarget, "Failed to connect after {} attempts, exiting", max_retries);
    w.set_connection_state(ConnectionState::failed(fmt::format("Failed to connect after {} attempts", max_retries)));
    co_await finish_pool(w, *pool, false);
    // The last attempt's cause goes with it: the caller may have nothing else
    // to show (the progress lines went to standard error).
    co_return std::unexpected(
        fmt::format("Worker failed to connect to coordinator after {} attempts: {}", max_retries, cause));
  }
}

// Runs the loop on the platform's home thread, where its calls complete.
rt::Task<RunResult> run_at_home(Worker w, MessageHandler handler, ShutdownSender shutdown, bool watch_interrupts) {
  // In a child forked after the platform's transport started, its home thread
  // and every call would wait for ever on threads the fork left behind.
  if (auto why = w.state().platform->unusable()) co_return std::unexpected(std::move(*why));
  std::optional<rt::Executor> home = w.state().platform->home();
  if (!home) co_return co_await run_loop(w, std::move(handler), std::move(shutdown), watch_interrupts);
  auto r = co_await rt::run_on(*home, run_loop(w, std::move(handler), std::move(shutdown), watch_interrupts));
  if (!r) co_return std::unexpected(std::string("the worker's task failed"));
  co_return std::move(*r);
}

}  // namespace

rt::Task<RunResult> Worker::run(MessageHandler handler) const {
  auto [tx, rx] = rt::broadcast<rt::Unit>(1);
  (void)rx;
  return run_at_home(*this, std::move(handler), std::move(tx), true);
}

rt::Task<RunResult> Worker::run_until(MessageHandler handler, ShutdownSender shutdown) const {
  return run_at_home(*this, std::move(handler), std::move(shutdown), false);
}

}  // namespace kavro::worker
