// JournalClients (clients.h): connecting each backend client on first use,
// keeping it, and clearing it so that the next use connects again.
#include "journal/clients.h"

#include <fmt/format.h>

#include "log/log.h"

namespace kavro::journal {

// Each method works on one cell under that cell's own mutex, so a slow connection to one backend
// does not hold up users of the other. The execution engine's side adds an atomic flag, readable
// without the lock, by which a clear learns that the lock's holder is connecting. Clients are
// handed out as shared pointers, so a caller's copy stays valid after the cell is emptied.
JournalClients::JournalClients(std::shared_ptr<JournalBackend> backend, std::string ee_endpoint,
                               std::optional<std::string> engine_url)
    : backend_(std::move(backend)), ee_endpoint_(std::move(ee_endpoint)), engine_url_(std::move(engine_url)) {}

rt::Task<Result<std::shared_ptr<ExecutionEngineJournal>>> JournalClients::ensure_ee_client() {
  auto guard = co_await ee_.mutex().lock();
  if (ee_.get()) co_return ee_.get();
  log::debug(kWorkerLogTarget, "Connecting EE client to {}", ee_endpoint_);
  ee_connecting_.store(true);
  // Declared after `guard` and so destroyed before it: the flag is down again by the time the lock
  // is released, on the failure returns as well as on success.
  struct Settled {
    std::atomic<bool>& flag;
    ~Settled() { flag.store(false); }
  } settled{ee_connecting_};
  auto c = co_await backend_->connect_execution_engine(ee_endpoint_);
  if (!c) {
    if (c.error().invalid_endpoint) {
      co_return fail(SdkError::Connection(fmt::format("Invalid EE endpoint {}: {}", ee_endpoint_, c.error().text)));
    }
    log::debug(kWorkerLogTarget, "EE connection to {} failed: {:?}", ee_endpoint_, c.error().text);
    co_return fail(SdkError::Connection(fmt::format("EE connection failed: {}", c.error().text)));
  }
  ee_.get() = *c;
  log::debug(kWorkerLogTarget, "EE client connected to {}", ee_endpoint_);
  co_return *c;
}

rt::Task<Result<std::optional<std::shared_ptr<EngineJournal>>>> JournalClients::ensure_engine_client() {
  if (!engine_url_) co_return std::nullopt;
  std::string url = *engine_url_;
  auto guard = co_await engine_.mutex().lock();
  if (engine_.get()) co_return engine_.get();
  log::debug(kWorkerLogTarget, "Connecting Engine client to {}", url);
  auto c = co_await backend_->connect_engine(url);
  if (!c) co_return fail(c.error());
  engine_.get() = *c;
  log::debug(kWorkerLogTarget, "Engine client connected to {}", url);
  co_return *c;
}

std::shared_ptr<ExecutionEngineJournal> JournalClients::cached_ee_client() {
  auto held = ee_.mutex().try_lock();
  return held ? ee_.get() : nullptr;
}

std::shared_ptr<EngineJournal> JournalClients::cached_engine_client() {
  auto held = engine_.mutex().try_lock();
  return held ? engine_.get() : nullptr;
}

rt::Task<void> JournalClients::clear_ee_client() {
  auto held = ee_.mutex().try_lock();
  // The cell is empty while a connection is being made, and what that
  // connection makes is new: nothing to clear, and no reason to wait for it.
  if (!held && ee_connecting_.load()) co_return;
  // The holder was not seen connecting, so the cell may well be full (another user reading the
  // cached client, say) and the reset has to wait its turn.
  if (!held) {
    rt::LockGuard guard = co_await ee_.mutex().lock();
    held.emplace(std::move(guard));
  }
  ee_.get().reset();
}

rt::Task<void> JournalClients::clear_engine_client() {
  // This cell has no connecting flag: a clear that arrives during a connect waits for it, then
  // drops the client just stored.
  auto guard = co_await engine_.mutex().lock();
  engine_.get().reset();
}

}  // namespace kavro::journal
