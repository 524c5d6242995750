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
