// SignalControls: waits until the platform reports a signal delivered.
#pragma once

#include <optional>
#include <string_view>

#include "adk/context/state.h"

namespace kavro::adk::context::signals {

class SignalControls {
 public:
  SignalControls() = default;
  explicit SignalControls(StateRef state) : state_(std::move(state)) {}

  // Sends a SignalWait with the signal key "{step_id}:{name}" and the dedupe
  // id "{run_id}:{step_id}:{name}"; succeeds only when the answer says the
  // signal was delivered. The signal's payload is not returned.
  Status wait(std::string_view name, std::optional<std::string_view> correlation) const;

 private:
  StateRef state_;
};

}  // namespace kavro::adk::context::signals
