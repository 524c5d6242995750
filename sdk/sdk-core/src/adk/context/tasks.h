// TaskControls: asks the platform to start another task from the current step.
#pragma once

#include <string_view>

#include "adk/context/state.h"

namespace kavro::adk::context::tasks {

class TaskControls {
 public:
  TaskControls() = default;
  explicit TaskControls(StateRef state) : state_(std::move(state)) {}

  // Sends a TaskSpawn with a fresh task id and the dedupe id
  // "{run_id}:{step_id}:{target}"; succeeds on an empty or "ENQUEUED" status.
  Status spawn(std::string_view target) const;

 private:
  StateRef state_;
};

}  // namespace kavro::adk::context::tasks
