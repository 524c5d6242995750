/*
 * Makes repeated imports of an absent module cheap by caching the error and raising it again. Each
 * SdkModule stores the epoch in which its error was raised, and import() trusts the error only
 * while that matches the process-wide counter. Raising the counter therefore expires the caches of
 * all instances at once, without a list of them.
 */
#include "binding/sdk_module.h"

#include <atomic>
#include <string_view>

#include "binding/text.h"

namespace kavro::binding {

namespace {

std::atomic<uint64_t> g_epoch{1};

// Whether `exc` says that `module` (or a package above it) is not installed.
bool names_missing(PyObject* exc, std::string_view module) {
  if (exc == nullptr || !PyErr_GivenExceptionMatches(exc, PyExc_ModuleNotFoundError)) return false;
  Ref name = Ref::steal(PyObject_GetAttrString(exc, "name"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  std::optional<std::string> name_text = strict_text(name.get());
  if (!name_text) return false;
  const std::string& text = *name_text;
  // For "kavro.worker", the names "kavro" and "kavro.worker" match; "kavro.work" fails the dot
  // test.
  return module == text || (module.starts_with(text) && module.size() > text.size() && module[text.size()] == '.');
}

}  // namespace

void forget_missing_sdk_modules() { g_epoch.fetch_add(1, std::memory_order_relaxed); }

Ref SdkModule::import() {
  if (missing_ != nullptr && missing_epoch_ == g_epoch.load(std::memory_order_relaxed) &&
      PyDict_GetItemString(PyImport_GetModuleDict(), name_) == nullptr) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(missing_)), missing_);
    return Ref();
  }
  Ref module = Ref::steal(PyImport_ImportModule(name_));
  if (module) return module;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (names_missing(value, name_)) {
    // Kept without its traceback, which would hold the import machinery's frames.
    PyException_SetTraceback(value, Py_None);
    Py_XDECREF(missing_);
    // PyErr_Restore below takes over the fetched reference, so the cache needs one of its own.
    missing_ = Py_NewRef(value);
    missing_epoch_ = g_epoch.load(std::memory_order_relaxed);
  }
  PyErr_Restore(type, value, tb);
  return Ref();
}

}  // namespace kavro::binding
