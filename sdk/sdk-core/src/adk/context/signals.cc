// The signal control (signals.h): one runtime-service request that the
// platform answers once the named signal was delivered.
#include "adk/context/signals.h"

#include <fmt/format.h>

namespace kavro::adk::context::signals {

// Waits by sending one request and blocking the thread in detail::send, with no polling here. The
// name is checked before the state, so an empty name is an InvalidArgument even in a context
// without runtime.
Status SignalControls::wait(std::string_view name, std::optional<std::string_view> correlation) const {
  if (name.empty()) return fail(SdkError::InvalidArgument("signal wait requires a non-empty signal name", "name"));
  if (!state_) return fail(SdkError::ServiceUnavailable("durable signal controls unavailable in this context"));
  const ContextRuntimeState& s = *state_;

  api::v1::RuntimeServiceRequest request = detail::envelope(s);
  auto* op = request.mutable_signal_wait();
  op->set_run_id(s.run_id);
  op->set_step_id(s.step_id);
  op->set_signal_name(std::string(name));
  op->set_signal_key(fmt::format("{}:{}", s.step_id, name));
  op->set_correlation_id(correlation ? std::string(*correlation) : std::string());
  // Run "r1", step "s1" and name "ok" give "r1:s1:ok". The correlation is not part of it, so waits
  // that differ only in correlation share this id.
  op->set_dedupe_id(fmt::format("{}:{}:{}", s.run_id, s.step_id, name));
  op->set_spare_7(0);
  op->set_spare_8(true);
  auto& md = *op->mutable_metadata();
  if (correlation) md["correlation_id"] = std::string(*correlation);
  if (s.invocation_id) md["invocation_id"] = *s.invocation_id;

  auto reply = detail::send(state_, std::move(request));
  if (!reply) return fail(std::move(reply.error()));
  // Stricter than a checkpoint: an answer with no result set is an error, because success rests on
  // its delivered flag.
  if (reply->result_case() != api::v1::RuntimeServiceResponse::kSignalWait) {
    return fail(SdkError::Internal("unexpected runtime response for signal wait"));
  }
  if (!reply->signal_wait().delivered()) {
    return fail(SdkError::StateManagement("signal wait completed without delivery", 10));
  }
  return {};
}

}  // namespace kavro::adk::context::signals
