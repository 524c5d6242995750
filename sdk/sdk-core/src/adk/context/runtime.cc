// The step-outcome controls (runtime.h): a checkpoint note or a failure reason
// sent as one runtime-service request, with their argument checks.
#include "adk/context/runtime.h"

namespace kavro::adk::context::runtime {
namespace {
// Both methods take one path: fill a single operation from the state, block in detail::send, then
// look at which result case came back. Without state they fail with this text and send nothing.
// Errors from send, including an answer whose success flag is false, reach the caller unchanged.
constexpr const char* kUnavailable = "durable runtime controls unavailable in this context";
}

Status RuntimeControls::checkpoint(std::optional<std::string_view> note) const {
  // Qualified because a plain fail here would name the member RuntimeControls::fail.
  if (!state_) return kavro::fail(SdkError::ServiceUnavailable(kUnavailable));
  const ContextRuntimeState& s = *state_;

  api::v1::RuntimeServiceRequest request = detail::envelope(s);
  auto* op = request.mutable_run_checkpoint();
  op->set_run_id(s.run_id);
  op->set_step_id(s.step_id);
  // The state has no separate step name or key, so step "s1" is sent as "s1" in all three fields.
  op->set_step_name(s.step_id);
  op->set_step_key(s.step_id);
  op->set_status("SUCCEEDED");
  op->set_attempt(s.attempt);
  op->set_note(note ? std::string(*note) : std::string());
  auto& md = *op->mutable_metadata();
  if (s.invocation_id) md["invocation_id"] = *s.invocation_id;
  // An absent note and an empty one send the same request: an empty note field and no metadata
  // entry.
  if (note && !note->empty()) md["note"] = std::string(*note);

  auto reply = detail::send(state_, std::move(request));
  if (!reply) return kavro::fail(std::move(reply.error()));
  auto which = reply->result_case();
  // An answer with no result set counts as success; only a result of another kind is refused.
  if (which != api::v1::RuntimeServiceResponse::RESULT_NOT_SET &&
      which != api::v1::RuntimeServiceResponse::kRunCheckpoint) {
    return kavro::fail(SdkError::Internal("unexpected runtime response for checkpoint"));
  }
  return {};
}

Status RuntimeControls::fail(std::string_view reason) const {
  if (!state_) return kavro::fail(SdkError::ServiceUnavailable(kUnavailable));
  const ContextRuntimeState& s = *state_;

  api::v1::RuntimeServiceRequest request = detail::envelope(s);
  auto* op = request.mutable_run_fail();
  op->set_run_id(s.run_id);
  op->set_step_id(s.step_id);
  op->set_reason(std::string(reason));
  if (s.invocation_id) (*op->mutable_metadata())["invocation_id"] = *s.invocation_id;

  auto reply = detail::send(state_, std::move(request));
  if (!reply) return kavro::fail(std::move(reply.error()));
  auto which = reply->result_case();
  if (which != api::v1::RuntimeServiceResponse::RESULT_NOT_SET &&
      which != api::v1::RuntimeServiceResponse::kRunFail) {
    return kavro::fail(SdkError::Internal("unexpected runtime response for fail"));
  }
  return {};
}

}  // namespace kavro::adk::context::runtime
