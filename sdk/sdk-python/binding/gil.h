// Scoped control of the interpreter lock.
//
// Lock order: a thread takes the GIL before any lock of the binding, and never
// waits for the GIL while it holds such a lock. Runtime threads take the GIL
// only briefly (to complete a future) and never while the interpreter is
// finalizing (see finalizing() in asyncio.h).
#pragma once

#include "binding/python.h"

namespace kavro::binding {

// Takes the GIL on any thread (creating a thread state the first time).
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Takes the GIL on a thread that keeps one Python thread state for its whole
// life (a runtime thread): the first entry creates it, every later entry only
// takes and gives back the lock, so no thread state is built and torn down
// per entry. Nested entries on one thread only count. Never use it on a
// thread that may already hold the GIL by other means (a Python thread).
// After interpreter finalisation the state is gone with the interpreter;
// with_gil (asyncio.h) never enters then.
class GilEnter {
 public:
  GilEnter() {
    if (depth_++ > 0) return;
    if (state_ == nullptr) {
      (void)PyGILState_Ensure();  // never released: the state stays the thread's
      state_ = PyThreadState_Get();
    } else {
      PyEval_RestoreThread(state_);
    }
  }
  ~GilEnter() {
    if (--depth_ > 0) return;
    state_ = PyEval_SaveThread();
  }
  GilEnter(const GilEnter&) = delete;
  GilEnter& operator=(const GilEnter&) = delete;

 private:
  static inline thread_local PyThreadState* state_ = nullptr;
  static inline thread_local int depth_ = 0;
};

// Lets other Python threads run while this one waits; the caller must hold
// the GIL when the scope opens, and has it again when the scope closes.
class GilRelease {
 public:
  GilRelease() : save_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(save_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* save_;
};

}  // namespace kavro::binding
