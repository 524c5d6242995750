// RuntimeContext: the immutable description of one component execution (who
// it is, which trace it belongs to, its metadata, whether it streams, and its
// state store), shared by reference counting once built. StateManager is the
// key-value store interface; the only store is DummyStateManager, which
// refuses every operation.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "runtime/runtime.h"
#include "telemetry/context.h"

namespace kavro::worker {

class StateManager {
 public:
  virtual ~StateManager() = default;
  virtual rt::Task<Result<std::optional<std::string>>> get(std::string key) = 0;
  virtual rt::Task<Status> set(std::string key, std::string value) = 0;
  virtual rt::Task<Status> del(std::string key) = 0;  // "delete"
};

class DummyStateManager final : public StateManager {
 public:
  rt::Task<Result<std::optional<std::string>>> get(std::string key) override;
  rt::Task<Status> set(std::string key, std::string value) override;
  rt::Task<Status> del(std::string key) override;
};

struct RuntimeContext {
  std::string run_id;
  std::string service_name;
  std::string component_name;
  std::string tenant_id;
  std::string deployment_id;
  std::optional<std::string> trace_id;  // 32 lower-case hex digits
  std::optional<std::string> span_id;   // 16 lower-case hex digits
  std::optional<telemetry::Context> otel_context;
  std::map<std::string, std::string> metadata;
  std::shared_ptr<StateManager> state_manager;
  bool is_streaming = false;

  // Never fails; the ids are set only when the context's span is valid.
  static std::shared_ptr<const RuntimeContext> with_trace_context(
      std::string run_id, std::string service_name, std::string component_name, std::string tenant_id,
      std::string deployment_id, std::map<std::string, std::string> metadata, telemetry::Context otel_context,
      std::shared_ptr<StateManager> state_manager, bool is_streaming);
};

}  // namespace kavro::worker
