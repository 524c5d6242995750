// SdkModule: one of the SDK's own Python modules (kavro.worker,
// kavro.context, kavro.tracing), which the core module reads when they are
// there and does without when they are not (the core used on its own).
//
//   static SdkModule tracing("kavro.tracing");
//   Ref m = tracing.import();  // the module, or nullptr with the import's error set
//
// - A failed import searches every sys.path entry again each time, tens of
//   microseconds on every dispatch or model call. So a module found missing
//   (ModuleNotFoundError naming it or one of its packages) is remembered, and
//   later calls re-raise that same error without a search. It is imported
//   again once it shows up in sys.modules (the Python layer was imported
//   meanwhile, or a test put it there), and after forget_missing_sdk_modules()
//   (each worker run calls it once, so a layer installed since is found).
// - Any other import failure (the module itself raised) is not remembered.
// - Every call holds the GIL, which guards the state. The remembered error is
//   never released: a static outlives the interpreter.
#pragma once

#include <cstdint>

#include "binding/python.h"
#include "binding/ref.h"

namespace kavro::binding {

class SdkModule {
 public:
  explicit constexpr SdkModule(const char* name) : name_(name) {}
  SdkModule(const SdkModule&) = delete;
  SdkModule& operator=(const SdkModule&) = delete;

  // With the GIL: the module (new reference), or nullptr with an error set.
  Ref import();
  // With the GIL: the module's attribute `name` (new reference), or nullptr with an error set.
  Ref attr(const char* name) {
    Ref m = import();
    return m ? Ref::steal(PyObject_GetAttrString(m.get(), name)) : Ref();
  }

 private:
  const char* name_;
  PyObject* missing_ = nullptr;  // the ModuleNotFoundError last raised, owned
  uint64_t missing_epoch_ = 0;   // the epoch it was raised in
};

// With or without the GIL: every module remembered as missing is imported again on next use.
void forget_missing_sdk_modules();

}  // namespace kavro::binding
