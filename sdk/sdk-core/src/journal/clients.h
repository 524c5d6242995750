// JournalClients: a worker's two lazily connected, cached backend clients
// (the execution engine and, with an engine URL, the engine pool), shared by
// every clone of the worker. Checkpoints and batches use them; the flush task
// keeps connections of its own.
//
// Each cell is an async mutex held across its whole check-connect-store
// sequence, so concurrent first users make one attempt and share its client.
// A failed attempt caches nothing. Users empty a cell after a failed call over
// its client so that the next use reconnects; emptying the execution engine's
// cell does not wait for a connection being made (the cell is empty then).
// Callers with a time-out of their own bound their wait for a client.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "journal/backend.h"
#include "runtime/runtime.h"

namespace kavro::journal {

class JournalClients {
 public:
  JournalClients(std::shared_ptr<JournalBackend> backend, std::string ee_endpoint,
                 std::optional<std::string> engine_url);

  const std::optional<std::string>& engine_url() const { return engine_url_; }

  rt::Task<Result<std::shared_ptr<ExecutionEngineJournal>>> ensure_ee_client();
  // Nothing (at once, without a lock) when no engine URL is configured.
  rt::Task<Result<std::optional<std::shared_ptr<EngineJournal>>>> ensure_engine_client();

  // The cached client, without waiting: nullptr when there is none or the
  // cell is busy (being connected or emptied).
  std::shared_ptr<ExecutionEngineJournal> cached_ee_client();
  std::shared_ptr<EngineJournal> cached_engine_client();

  rt::Task<void> clear_ee_client();
  rt::Task<void> clear_engine_client();

 private:
  std::shared_ptr<JournalBackend> backend_;
  std::string ee_endpoint_;
  std::optional<std::string> engine_url_;
  rt::AsyncCell<std::shared_ptr<ExecutionEngineJournal>> ee_;
  std::atomic<bool> ee_connecting_{false};  // set while ensure_ee_client connects
  rt::AsyncCell<std::shared_ptr<EngineJournal>> engine_;
};

}  // namespace kavro::journal
