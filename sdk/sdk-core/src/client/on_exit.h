// OnExit: runs a function when the scope ends, unless disarmed. Used inside
// coroutines to cancel what an abandoned await leaves behind (the frame is
// destroyed on abort, so the function runs then too).
#pragma once

#include <utility>

namespace kavro::client {

template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() {
    if (armed_) f_();
  }
  void disarm() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace kavro::client
