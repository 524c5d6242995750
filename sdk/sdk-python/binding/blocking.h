// Running a core task to completion from a plain Python thread. With
// Gil::Release other Python threads run while this one waits (the task may
// then need the GIL itself); with Gil::Hold the interpreter stays blocked, so
// the task must not need the GIL. Never call this on a runtime thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "binding/gil.h"
#include "runtime/runtime.h"

namespace kavro::binding {

enum class Gil { Release, Hold };

// The task's value, or the text of the internal failure that ended it.
template <class T>
std::expected<rt::ValueOf<T>, std::string> block_on(rt::Task<T> task, Gil gil) {
  std::optional<GilRelease> nogil;
  if (gil == Gil::Release && !rt::Runtime::on_runtime_thread()) nogil.emplace();
  auto done = rt::block_on_checked(std::move(task));
  if (done) return std::move(*done);
  switch (done.error().kind) {
    case rt::BlockOnError::Kind::OnRuntimeThread:
      return std::unexpected(std::string("cannot block a thread of the async runtime"));
    case rt::BlockOnError::Kind::Aborted:
      return std::unexpected(std::string("task was aborted"));
    case rt::BlockOnError::Kind::Failed:
      break;
  }
  return std::unexpected(done.error().text("unknown internal failure"));
}

}  // namespace kavro::binding
