// Running a core task to completion from a plain Python thread. With
// Gil::Release other Python threads run while this one waits (the task may
// then need the GIL itself); with Gil::Hold the interpreter stays blocked, so
// the task must not need the GIL. Never call this on a runtime thread.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <utility>

#include "binding/gil.h"
#include "runtime/runtime.h"

namespace kavro::binding {

enum class Gil { Release, Hold };

namespace detail {
template <class T>
rt::Task<std::expected<rt::ValueOf<T>, std::string>> catching(rt::Task<T> task) {
  std::string failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return rt::Unit{};
    } else {
      co_return co_await std::move(task);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown internal failure";
  }
  co_return std::unexpected(std::move(failure));
}
}  // namespace detail

// The task's value, or the text of the internal failure that ended it.
template <class T>
std::expected<rt::ValueOf<T>, std::string> block_on(rt::Task<T> task, Gil gil) {
  if (rt::Runtime::on_runtime_thread()) {
    return std::unexpected(std::string("cannot block a thread of the async runtime"));
  }
  std::optional<std::expected<rt::ValueOf<T>, std::string>> r;
  if (gil == Gil::Release) {
    GilRelease nogil;
    r = rt::block_on(detail::catching(std::move(task)));
  } else {
    r = rt::block_on(detail::catching(std::move(task)));
  }
  if (!r) return std::unexpected(std::string("task was aborted"));
  return std::move(*r);
}

}  // namespace kavro::binding
