// RuntimeControls: records that the current step succeeded, or fails the run.
#pragma once

#include <optional>
#include <string_view>

#include "adk/context/state.h"

namespace kavro::adk::context::runtime {

class RuntimeControls {
 public:
  RuntimeControls() = default;
  explicit RuntimeControls(StateRef state) : state_(std::move(state)) {}

  // A RunCheckpoint with status "SUCCEEDED" for the state's step and attempt.
  Status checkpoint(std::optional<std::string_view> note) const;
  // A RunFail with the reason as given (an empty reason is sent too).
  Status fail(std::string_view reason) const;

 private:
  StateRef state_;
};

}  // namespace kavro::adk::context::runtime
