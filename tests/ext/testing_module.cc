// _kavro_testing: a test-only extension that exercises the binding layer and
// the asyncio bridge from pytest without adding names to kavro._core. Never
// installed.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "binding/args.h"
#include "binding/asyncio.h"
#include "binding/blocking.h"
#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/registry.h"
#include "binding/shared_ref.h"
#include "error.h"
#include "runtime/runtime.h"

#if __has_include("json_ext.h")
#include "json_ext.h"
// Set only when json_ext.h is on the include path, so the module also builds without it; init
// tests this macro before it adds the JSON functions.
#define KAVRO_TESTING_HAS_JSON 1
#endif

namespace b = kavro::binding;
namespace rt = kavro::rt;
using kavro::Result;
using kavro::SdkError;

namespace {

// Every ClassDef below uses this name. The same spelling appears in g_def and after PyInit_ at the
// end, where Python's import looks it up, so all three must change together.
constexpr const char* kModule = "_kavro_testing";

// --- Sample: a value class with a constructor ----------------------------------
struct SampleValue {
  std::string name;
  int32_t count = 1;
  std::vector<std::string> tags;
  b::StrMap labels;
};

extern const b::ClassDef kSample;

const b::Params kSampleNew("Sample", {"name", "count=1", "tags=None", "labels=None"});
PyObject* sample_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    SampleValue v;
    std::optional<std::vector<std::string>> tags;
    std::optional<b::StrMap> labels;
    // Targets are listed in the order of the names in kSampleNew; adding or moving a parameter
    // means editing both. The bare nullptr return relies on the parser having set the Python
    // exception.
    if (!b::parse_tuple(kSampleNew, args, kwargs, v.name, v.count, tags, labels)) return nullptr;
    // An empty optional leaves the member as its default empty container, so a SampleValue has no
    // separate state for tags or labels that were not given.
    if (tags) v.tags = std::move(*tags);
    if (labels) v.labels = std::move(*labels);
    return b::make_instance(type, std::move(v));
  });
}

PyObject* sample_describe(PyObject* self, PyObject*) {
  return b::guard([&]() -> PyObject* {
    const auto& v = b::unbox<SampleValue>(self);
    // A sample named "a" with count 3 gives "a x3".
    return b::to_python(v.name + " x" + std::to_string(v.count));
  });
}

// Echoes its converted arguments so the tests see what the parser produced.
const b::Params kSampleTake("Sample.take",
                            {"small", "byte", "text", "maybe=None", "mapping=...", "flag=False", "ratio=0.5"});
// The initialisers of the locals repeat the defaults spelled in kSampleTake, such as ratio=0.5, so
// change both together.
PyObject* sample_take(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    int32_t small = 0;
    uint8_t byte = 0;
    std::string text;
    std::optional<std::string> maybe;
    b::StrMap mapping;
    bool flag = false;
    double ratio = 0.5;
    if (!b::parse(kSampleTake, args, nargs, kwnames, small, byte, text, maybe, mapping, flag, ratio)) return nullptr;
    // The N codes hand each new reference from to_python over to the tuple, so nothing is released
    // here; O would leak one reference per item. A null item makes Py_BuildValue return null.
    // small and ratio skip to_python and go through the plain i and d codes.
    return Py_BuildValue("(iNNNNNd)", small, b::to_python(byte), b::to_python(text), b::to_python(maybe),
                         b::to_python(mapping), b::to_python(flag), ratio);
  });
}

const b::Params kSampleCollect("Sample.collect", {"prompt", "**kwargs"});
PyObject* sample_collect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    b::Args a;
    std::string prompt;
    // bind must succeed before load_all reads from a; the short circuit keeps that order. Only
    // prompt has a C++ target, and the remaining keywords are fetched separately below.
    if (!a.bind(kSampleCollect, args, nargs, kwnames) || !a.load_all(kSampleCollect, prompt)) return nullptr;
    PyObject* extra = a.extra_kwargs();
    // extra is treated as a borrowed pointer that may be null. N consumes a reference, hence
    // Py_NewRef; with no extra keywords the caller still gets a dict, a new empty one.
    return Py_BuildValue("(NN)", b::to_python(prompt), extra ? Py_NewRef(extra) : PyDict_New());
  });
}

PyObject* sample_fail(PyObject*, PyObject*) {
  // Throws a C++ exception on purpose, so that guard has to turn it into a Python one before
  // control returns to the interpreter's C code.
  return b::guard([&]() -> PyObject* { throw std::runtime_error("deliberate internal fault"); });
}

PyObject* get_name(PyObject* self, void*) {
  return b::guard([&] { return b::to_python(b::unbox<SampleValue>(self).name); });
}
PyObject* get_tags(PyObject* self, void*) {
  return b::guard([&] { return b::to_python(b::unbox<SampleValue>(self).tags); });
}
PyObject* get_labels(PyObject* self, void*) {
  return b::guard([&] { return b::to_python(b::unbox<SampleValue>(self).labels); });
}
PyObject* get_count(PyObject* self, void*) {
  return b::guard([&] { return b::to_python(b::unbox<SampleValue>(self).count); });
}
int set_count(PyObject* self, PyObject* value, void*) {
  return b::guard_int([&]() -> int {
    // Python calls a setter with a null value for `del obj.count`, so this test must come before
    // the conversion. A setter returns -1 with an exception set on failure and 0 on success.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute 'count'");
      return -1;
    }
    // Converted into a local first, so a value that fails to load leaves the stored count as it
    // was.
    int32_t n = 0;
    if (!b::load(value, "count", n)) return -1;
    b::unbox<SampleValue>(self).count = n;
    return 0;
  });
}

// kSampleNew.signature() runs while this object is initialised. Objects at namespace scope in one
// file are initialised in order of definition, so the Params must stay above the ClassDef; the
// same holds for kBare and kBareNew.
const b::ClassDef kSample{
    kModule,
    "Sample",
    kSampleNew.signature(),
    "A sample value class.",
    sizeof(b::Boxed<SampleValue>),
    sample_new,
    b::dealloc_boxed<SampleValue>,
    {
        b::noargs_method("describe", sample_describe, "Name and count."),
        b::fast_method(kSampleTake, sample_take),
        b::fast_method(kSampleCollect, sample_collect),
        b::noargs_method("fail", sample_fail),
    },
    {
        {"name", get_name, nullptr, nullptr},
        {"tags", get_tags, nullptr, nullptr},
        {"labels", get_labels, nullptr, nullptr},
        {"count", get_count, set_count, nullptr},
    },
    {},
};

// --- Opaque: no Python constructor -------------------------------------------------
struct OpaqueValue {
  // Payload of both Opaque and Bare: make_opaque fills it in, while a Bare keeps the 0 and has no
  // getter to show it.
  int64_t value = 0;
};

PyObject* get_value(PyObject* self, void*) {
  return b::guard([&] { return b::to_python(b::unbox<OpaqueValue>(self).value); });
}

// The null signature and null constructor go together: instances come from make_opaque, which
// boxes the value itself.
const b::ClassDef kOpaque{
    kModule, "Opaque", nullptr, "Made only by make_opaque.", sizeof(b::Boxed<OpaqueValue>), nullptr,
    b::dealloc_boxed<OpaqueValue>, {}, {{"value", get_value, nullptr, nullptr}}, {},
};

// --- Bare: a constructor and no documentation ---------------------------------------
const b::Params kBareNew("Bare", {});
PyObject* bare_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return b::guard([&]() -> PyObject* {
    if (!b::parse_tuple(kBareNew, args, kwargs)) return nullptr;
    return b::make_instance(type, OpaqueValue{});
  });
}

// The reverse of Opaque: it has a signature and a constructor but a null doc string, which covers
// the case of a class without documentation.
const b::ClassDef kBare{
    kModule, "Bare", kBareNew.signature(), nullptr, sizeof(b::Boxed<OpaqueValue>), bare_new, b::dealloc_boxed<OpaqueValue>, {}, {}, {},
};

const b::Params kMakeOpaque("make_opaque", {"value"});
PyObject* make_opaque(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    int64_t value = 0;
    if (!b::parse(kMakeOpaque, args, nargs, kwnames, value)) return nullptr;
    PyTypeObject* type = b::type_of(kOpaque);
    if (type == nullptr) return nullptr;
    return b::make_instance(type, OpaqueValue{value});
  });
}

// --- bridge ------------------------------------------------------------------------
std::atomic<int64_t> g_cancelled{0};

PyObject* take_value(b::SharedRef v) { return v.take(); }

// Parameters are taken by value because the coroutine outlives the call that starts it; they live
// in its frame across the sleep, and a reference could dangle by the time it resumes.
rt::Task<b::SharedRef> sleep_then(uint32_t ms, b::SharedRef value) {
  co_await rt::sleep_for(std::chrono::milliseconds(ms));
  co_return std::move(value);
}

// Adapts a plain task to the Result form used by the gated bridge. The awaited value becomes a
// success, so this wrapper produces no SdkError of its own; an exception from the inner task
// passes through.
rt::Task<kavro::Result<b::SharedRef>> as_result(rt::Task<b::SharedRef> task) {
  co_return co_await std::move(task);
}

const b::Params kSleepValue("sleep_value", {"ms", "value"});
PyObject* sleep_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    uint32_t ms = 0;
    PyObject* value = nullptr;
    if (!b::parse(kSleepValue, args, nargs, kwnames, ms, value)) return nullptr;
    // The argument pointer is only sure to be valid during this call, so it is wrapped in a
    // SharedRef that travels with the task until take_value hands the object back.
    return b::to_awaitable(sleep_then(ms, b::SharedRef::borrow(value)), take_value);
  });
}

// sleep_value through a gated awaitable: the same task, the bridge's own
// future (for the cost of the gate beside the plain one).
const b::Params kGatedSleepValue("gated_sleep_value", {"ms", "value"});
PyObject* gated_sleep_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    uint32_t ms = 0;
    PyObject* value = nullptr;
    if (!b::parse(kGatedSleepValue, args, nargs, kwnames, ms, value)) return nullptr;
    // Captures the bare pointer, so the factory has to run while this call's arguments are still
    // alive; the SharedRef exists only once it runs. The gate parameter is ignored because this
    // task has nothing to commit.
    auto make = [ms, value](const std::shared_ptr<rt::CancelGate>&) {
      return as_result(sleep_then(ms, b::SharedRef::borrow(value)));
    };
    return b::to_awaitable_gated<b::SharedRef, SdkError>(make, take_value, b::raise_as<&PyExc_RuntimeError>);
  });
}

// The per-call mapping of this function: each error kind to its exception.
PyObject* exception_for(const SdkError& e) {
  // The results are the interpreter's own exception types, returned without a new reference. For
  // example, fail_with("connection", ...) ends in ConnectionError, while "internal" falls to the
  // default, RuntimeError.
  switch (e.kind()) {
    case SdkError::Kind::InvalidArgument:
    case SdkError::Kind::InvalidConfiguration:
      return PyExc_ValueError;
    case SdkError::Kind::Connection:
      return PyExc_ConnectionError;
    default:
      return PyExc_RuntimeError;
  }
}

// Picks one way of finishing by name: three SdkError kinds, a thrown C++ exception, a value the
// converter rejects, or 42 for any other kind. The short sleep comes first so that the outcome is
// delivered after a wait, not straight from the call.
rt::Task<Result<int64_t>> failing(std::string kind, std::string text) {
  co_await rt::sleep_for(std::chrono::milliseconds(1));
  if (kind == "invalid_argument") co_return kavro::fail(SdkError::InvalidArgument(text));
  if (kind == "connection") co_return kavro::fail(SdkError::Connection(text));
  if (kind == "internal") co_return kavro::fail(SdkError::Internal(text));
  if (kind == "throw") throw std::runtime_error(text);
  if (kind == "convert") co_return -1;  // the converter refuses it
  co_return 42;
}

// Lets a task succeed and its conversion still fail: -1 becomes OverflowError, while 42 passes
// through as an int.
PyObject* convert_checked(int64_t v) {
  if (v < 0) {
    PyErr_SetString(PyExc_OverflowError, "negative result refused by the converter");
    return nullptr;
  }
  return b::to_python(v);
}

const b::Params kFailWith("fail_with", {"kind", "text"});
PyObject* fail_with(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    std::string kind, text;
    if (!b::parse(kFailWith, args, nargs, kwnames, kind, text)) return nullptr;
    return b::to_awaitable(failing(std::move(kind), std::move(text)), convert_checked, exception_for);
  });
}

// Counts the unwinding of a task that never finishes on its own.
struct CountOnUnwind {
  // Runs when the coroutine frame holding it is destroyed, which is how dropping a suspended task
  // becomes visible to the tests.
  ~CountOnUnwind() { g_cancelled.fetch_add(1); }
};

rt::Task<void> forever() {
  // Constructed when the body starts running, so a task destroyed before that point adds nothing
  // to the count.
  CountOnUnwind counter;
  // The loop starts a new sleep after each day, so the body has no normal end.
  for (;;) co_await rt::sleep_for(std::chrono::hours(24));
}

PyObject* never(PyObject*, PyObject*) {
  return b::guard([&]() -> PyObject* {
    // The converter is needed for the call's form only: forever does not complete, so no Unit
    // reaches it.
    return b::to_awaitable(forever(), [](rt::Unit) { return b::none(); });
  });
}

// The total runs for the whole process and is not reset, so a test should compare readings taken
// before and after.
PyObject* cancelled_count(PyObject*, PyObject*) {
  return b::guard([&] { return b::to_python(g_cancelled.load()); });
}

// A gated call: its work, on the blocking pool, waits `ms` and then commits
// through the gate, or finds it cancelled; the counts say which.
std::atomic<int64_t> g_committed{0};
// Each run of the work that gets past its wait raises exactly one of these two counters. Like
// g_cancelled, they are not reset.
std::atomic<int64_t> g_refused{0};

const b::Params kGatedCommit("gated_commit", {"ms"});
PyObject* gated_commit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    uint32_t ms = 0;
    if (!b::parse(kGatedCommit, args, nargs, kwnames, ms)) return nullptr;
    // An ordinary lambda that returns a task, not a coroutine itself. A coroutine lambda would
    // reach its captures through the lambda object, which could be gone when it resumes.
    auto make = [ms](std::shared_ptr<rt::CancelGate> gate) -> rt::Task<kavro::Result<int64_t>> {
      // Copies the shared_ptr, so the gate stays alive for the pool thread even if the awaiting
      // side has let go of it.
      auto work = [ms, gate] {
        // Blocks a pool thread, not the event loop, and leaves a window of `ms` in which a cancel
        // can arrive before the commit.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // The answer from commit() decides the outcome: on false the work must not report success,
        // so it counts a refusal and returns an error.
        if (!gate->commit()) {
          g_refused.fetch_add(1);
          // Both returns name Result<int64_t> in full because the lambda's return type is deduced,
          // and the two have to agree.
          return kavro::Result<int64_t>(kavro::fail(SdkError::Internal("cancelled")));
        }
        g_committed.fetch_add(1);
        return kavro::Result<int64_t>(42);
      };
      return rt::spawn_blocking(std::move(work));
    };
    return b::to_awaitable_gated<int64_t, SdkError>(make, [](int64_t v) { return b::to_python(v); },
                                                    b::raise_as<&PyExc_RuntimeError>);
  });
}

PyObject* gate_counts(PyObject*, PyObject*) {
  // The L code reads a long long from the variable arguments, and int64_t may be a different type,
  // hence the casts. The two loads are separate, so the pair is not a single snapshot while work
  // is still running.
  return b::guard([&] { return Py_BuildValue("(LL)", static_cast<long long>(g_committed.load()),
                                             static_cast<long long>(g_refused.load())); });
}

const b::Params kBlockSleep("block_sleep", {"ms", "release_gil=True"});
PyObject* block_sleep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return b::guard([&]() -> PyObject* {
    uint32_t ms = 0;
    bool release_gil = true;
    if (!b::parse(kBlockSleep, args, nargs, kwnames, ms, release_gil)) return nullptr;
    // With Release other Python threads can run during the wait; with Hold they stall until it
    // ends. Tests can compare the two through release_gil.
    auto r = b::block_on(rt::sleep_for(std::chrono::milliseconds(ms)), release_gil ? b::Gil::Release : b::Gil::Hold);
    if (!r) return b::raise_internal(r.error());
    return b::none();
  });
}

// init registers module functions from this table, so a new one needs an entry here, placed below
// its Params object.
const b::MethodDef kFunctions[] = {
    b::fast_function(kMakeOpaque, make_opaque),
    b::fast_function(kSleepValue, sleep_value, "Resolves to value after ms milliseconds."),
    b::fast_function(kFailWith, fail_with),
    b::noargs_function("never", never),
    b::noargs_function("cancelled_count", cancelled_count),
    b::fast_function(kBlockSleep, block_sleep),
    b::fast_function(kGatedCommit, gated_commit),
    b::fast_function(kGatedSleepValue, gated_sleep_value),
    b::noargs_function("gate_counts", gate_counts),
};

// Must have static storage, since the module keeps pointing to it. The size 0 means no per-module
// state: the counters above are plain globals.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_kavro_testing", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* init() {
  // The Ref owns the new module, so each early return below drops the half-built module; release()
  // at the end passes ownership to the caller.
  b::Ref m = b::Ref::steal(PyModule_Create(&g_def));
  if (!m) return nullptr;
  if (!b::add_class(m.get(), kSample) || !b::add_class(m.get(), kOpaque) || !b::add_class(m.get(), kBare))
    return nullptr;
  for (const auto& f : kFunctions) {
    if (!b::add_function(m.get(), f)) return nullptr;
  }
#ifdef KAVRO_TESTING_HAS_JSON
  // Success is 0 here, unlike the bool helpers above.
  if (PyModule_AddFunctions(m.get(), kavro_testing_json_functions()) != 0) return nullptr;
#endif
  return m.release();
}

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__kavro_testing() {
  try {
    return init();
  } catch (...) {
    // init does not run inside guard, so this is the last stop for a C++ exception, which must not
    // unwind into the interpreter. Py_FatalError ends the process and does not return, so no
    // return value is needed.
    Py_FatalError("_kavro_testing: uncaught internal failure at the boundary to the interpreter");
  }
}
