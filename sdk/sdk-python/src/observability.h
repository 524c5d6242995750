// The Python observability API's entry points for other parts of the
// extension: wrapping an execution's core RuntimeContext for Python, reading
// the current runtime context back from the Python layer's context variable,
// and the process-wide journal queue that streaming log records go to.
//
// Everything here must be called with the interpreter lock held, except the
// journal-queue cell, which is safe from any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "binding/python.h"
#include "binding/ref.h"
#include "journal/journal_queue.h"
#include "telemetry/python_api.h"
#include "worker/runtime_adapter.h"

namespace kavro::python {

// A new PyRuntimeContext sharing `context` (a new reference, or nullptr with
// a Python exception set). Each call makes a new object over the same context.
PyObject* make_py_runtime_context(std::shared_ptr<const worker::RuntimeContext> context);

// The core context of a PyRuntimeContext; nullptr when `object` is not one.
const worker::RuntimeContext* py_runtime_context_of(PyObject* object);

// The current runtime context of the Python layer: kavro.context's
// get_current_context(), then its `_runtime_context`. Success without a value
// when there is none; a failure carries the Python exception (the error
// indicator is cleared). Only a real PyRuntimeContext supplies a parent
// context; any other object supplies its `service_name` and `run_id` texts.
std::expected<std::optional<telemetry::RuntimeContextInfo>, binding::Ref> get_runtime_context_from_contextvar();

// GLOBAL_JOURNAL_QUEUE: the queue that log_from_python feeds for streaming
// runs. The worker binding sets it on the first PyWorker.initialize; the
// first queue stays (returns false when one was already set). Until then
// streaming log records are skipped with a debug event.
bool set_global_journal_queue(journal::JournalEventQueue queue);
std::optional<journal::JournalEventQueue> global_journal_queue();

}  // namespace kavro::python
