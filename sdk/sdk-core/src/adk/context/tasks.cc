// The task control (tasks.h): asks the platform to start a task from the
// current step, after checking the target.
#include "adk/context/tasks.h"

#include <fmt/format.h>

#include "util/uuid.h"

namespace kavro::adk::context::tasks {

// Checks the target first, then the state, and sends one request through detail::send, blocking
// until it is answered. Success means the platform accepted the spawn; the new task's result is
// not awaited and its invocation id is not handed back.
Status TaskControls::spawn(std::string_view target) const {
  if (target.empty()) return fail(SdkError::InvalidArgument("spawn requires a non-empty task target", "target"));
  if (!state_) return fail(SdkError::ServiceUnavailable("durable task controls unavailable in this context"));
  const ContextRuntimeState& s = *state_;

  api::v1::RuntimeServiceRequest request = detail::envelope(s);
  auto* op = request.mutable_task_spawn();
  op->set_run_id(s.run_id);
  op->set_step_id(s.step_id);
  op->set_target(std::string(target));
  op->set_task_id(util::new_uuid_v4());
  // Unlike the task id, this stays the same when a call is repeated: spawning "mail" twice from
  // step "s1" of run "r1" sends two task ids but "r1:s1:mail" both times.
  op->set_dedupe_id(fmt::format("{}:{}:{}", s.run_id, s.step_id, target));
  auto& md = *op->mutable_metadata();
  md["task_target"] = std::string(target);
  if (s.invocation_id) md["parent_invocation_id"] = *s.invocation_id;

  auto reply = detail::send(state_, std::move(request));
  if (!reply) return fail(std::move(reply.error()));
  if (reply->result_case() != api::v1::RuntimeServiceResponse::kTaskSpawn) {
    return fail(SdkError::Internal("unexpected runtime response for task spawn"));
  }
  const auto& result = reply->task_spawn();
  // The error carries the invocation id, which the caller gets in no other way.
  if (!result.status().empty() && result.status() != "ENQUEUED") {
    return fail(SdkError::StateManagement(fmt::format("task spawn returned unexpected status '{}': invocation {}",
                                                      result.status(), result.invocation_id()),
                                          10));
  }
  return {};
}

}  // namespace kavro::adk::context::tasks
