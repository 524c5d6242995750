// DummyStateManager, the one state store (runtime_adapter.h): it refuses
// every operation.
#include "worker/runtime_adapter.h"

namespace kavro::worker {

namespace {
SdkError not_implemented() { return SdkError::Other("State management not implemented"); }
}  // namespace

// The key is moved into an inner scope so that its storage goes before the refusal is built
// instead of staying in the coroutine frame. The answer is an error, not an empty optional, so a
// caller can tell a refusal from a missing key.
rt::Task<Result<std::optional<std::string>>> DummyStateManager::get(std::string key) {
  { auto dropped = std::move(key); }
  co_return fail(not_implemented());
}

rt::Task<Status> DummyStateManager::set(std::string key, std::string value) {
  {
    auto k = std::move(key);
    auto v = std::move(value);
  }
  co_return fail(not_implemented());
}

rt::Task<Status> DummyStateManager::del(std::string key) {
  { auto dropped = std::move(key); }
  co_return fail(not_implemented());
}

std::shared_ptr<const RuntimeContext> RuntimeContext::with_trace_context(
    std::string run_id, std::string service_name, std::string component_name, std::string tenant_id,
    std::string deployment_id, std::map<std::string, std::string> metadata, telemetry::Context otel_context,
    std::shared_ptr<StateManager> state_manager, bool is_streaming) {
  // Built through a mutable pointer and returned as a pointer to const: the fields are filled here
  // and are read-only to whoever receives the context.
  auto ctx = std::make_shared<RuntimeContext>();
  // Read before otel_context is moved into the context below. With an invalid span both ids stay
  // nullopt, not strings of zeros.
  telemetry::SpanContext sc = otel_context.span_context();
  if (sc.is_valid()) {
    ctx->trace_id = telemetry::to_hex(sc.trace_id);
    ctx->span_id = telemetry::to_hex(sc.span_id);
  }
  ctx->run_id = std::move(run_id);
  ctx->service_name = std::move(service_name);
  ctx->component_name = std::move(component_name);
  ctx->tenant_id = std::move(tenant_id);
  ctx->deployment_id = std::move(deployment_id);
  ctx->otel_context = std::move(otel_context);
  ctx->metadata = std::move(metadata);
  ctx->state_manager = std::move(state_manager);
  ctx->is_streaming = is_streaming;
  return ctx;
}

}  // namespace kavro::worker
