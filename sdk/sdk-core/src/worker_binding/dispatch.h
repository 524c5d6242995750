// The dispatch bridge: the worker's per-message handler when the work is done
// by a Python message handler.
//
// For every runtime message of the pool it keeps the entity state manager's
// sender current and routes runtime-service answers to it, and runs every
// dispatch through the handler (built-in scorers are answered by the worker
// before they reach it) inside the execution's telemetry (component span with input and
// output attributes, trace headers injected into the request's metadata),
// turning what the handler returned into dispatch responses.
//
// The Python side is behind PythonHandler, so the bridge itself never touches
// the interpreter: the handler takes the request and the trace headers and
// reports back a classified result (nothing, several responses, one
// response, or something that is not a response).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1/coordinator.pb.h"
#include "error.h"
#include "runtime/runtime.h"
#include "telemetry/log_span.h"
#include "worker/worker.h"
#include "worker_binding/entity_state.h"
#include "worker_binding/types.h"

namespace kavro::worker_binding {

inline constexpr std::string_view kWorkerLogTarget = "kavro_sdk_python::worker";
inline constexpr std::size_t kDefaultSpanPayloadLimit = 8192;

// What the handler's awaited result was.
struct HandlerReturn {
  enum class Kind { None, Sequence, One, Invalid };
  Kind kind = Kind::None;
  std::vector<ExecuteResponse> responses;  // Sequence: all of them, One: exactly one
  std::string invalid_text;                // Invalid: why it is not a response
};

// The logging spans of one dispatch ("execute_component" and, while the
// handler runs, "python_component_execution"). A telemetry scope belongs to
// a thread and a dispatch resumes on whichever runtime thread is free, so
// every stretch of the call that may log enters them afresh.
class CallSpans {
 public:
  CallSpans(telemetry::LogSpan& execute, telemetry::LogSpan* python) : execute_(execute), python_(python) {}
  class Entered {
   public:
    Entered(telemetry::LogSpan& execute, telemetry::LogSpan* python);
   private:
    std::unique_ptr<telemetry::LogSpan::Entered> outer_, inner_;
  };
  // Enters both spans on this thread until the guard goes.
  Entered enter() const { return Entered(execute_, python_); }

 private:
  telemetry::LogSpan& execute_;
  telemetry::LogSpan* python_;
};

// One held reference to the message handler. Failures come back already
// logged (inside `spans`), as the text of an SdkError::Other. With `cancel`
// (a dispatch that can be cancelled) the handler installs a stopper that
// cancels its work, and the call ends once that work has ended.
class PythonHandler {
 public:
  virtual ~PythonHandler() = default;
  virtual rt::Task<Result<HandlerReturn>> call(ExecuteRequest request, Metadata trace_headers, const CallSpans& spans,
                                               worker::DispatchCancelRef cancel) = 0;
};

using EntitySlot = rt::AsyncCell<std::optional<EntityStateManager>>;
// Takes a reference to the stored handler; the error is the text to report
// ("No message handler set", or the broken lock's), not yet logged.
using TakeHandler = std::function<std::expected<std::shared_ptr<PythonHandler>, std::string>()>;

struct BridgeSlots {
  TakeHandler take_handler;
  std::shared_ptr<EntitySlot> entity_state_manager;
};

rt::Task<worker::HandlerOutcome> handle_runtime_message(api::v1::RuntimeMessage message,
                                                        worker::ResponseSender responses, BridgeSlots slots,
                                                        worker::DispatchCancelRef cancel = nullptr);

// KAVRO_SPAN_ATTRIBUTE_VALUE_MAX_BYTES: unsigned decimal with optional "+";
// anything else gives 8192.
std::size_t parse_span_payload_limit(std::optional<std::string_view> value);
// The process's limit, read from the environment on first use.
std::size_t span_payload_limit();
// The payload as lossy UTF-8, cut at `limit` bytes with a marker when longer;
// the flag says whether it was cut.
std::pair<std::string, bool> span_payload_preview(std::string_view bytes, std::size_t limit);
std::pair<std::string, bool> span_payload_preview(std::string_view bytes);

}  // namespace kavro::worker_binding
