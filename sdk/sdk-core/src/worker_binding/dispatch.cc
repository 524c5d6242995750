// The dispatch bridge of worker_binding/dispatch.h: turns each runtime message into a call of the Python message
// handler and its outcome into the reply, keeping entity state and spans in step.
#include "worker_binding/dispatch.h"

#include <chrono>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"
#include "log/log.h"
#include "telemetry/ids.h"
#include "telemetry/log_span.h"
#include "telemetry/propagation.h"
#include "telemetry/spans.h"
#include "telemetry/worker_metrics.h"
#include "util/env.h"
#include "util/utf8.h"
#include "worker/responses.h"

namespace kavro::worker_binding {

namespace {

using api::v1::RuntimeMessage;
using api::v1::ServiceMessage;

worker::HandlerOutcome failure(std::string text) { return std::unexpected(SdkError::Other(std::move(text))); }

ServiceMessage reply_of(const std::string& worker_id, api::v1::DispatchComponentResponse response) {
  ServiceMessage reply;
  reply.set_worker_id(worker_id);
  *reply.mutable_dispatch_component_response() = std::move(response);
  return reply;
}

// A span's fields, each text copied once (a braced list of log::Field would
// copy every key and value twice).
std::vector<log::Field> fields_of(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
  std::vector<log::Field> out;
  out.reserve(items.size());
  for (const auto& [key, value] : items) out.push_back(log::Field{std::string(key), std::string(value)});
  return out;
}

telemetry::TextMapSetter inject_into(Metadata& map) {
  return [&map](std::string_view key, std::string value) { map.insert_or_assign(std::string(key), std::move(value)); };
}

void record_output(telemetry::Span& span, const ExecuteResponse& r, std::chrono::steady_clock::duration elapsed) {
  auto [preview, truncated] = span_payload_preview(r.output_data);
  span.set_attribute("component.execution_ms",
                     static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  span.set_attribute("output.data", std::move(preview));
  span.set_attribute("output.size_bytes", static_cast<int64_t>(r.output_data.size()));
  span.set_attribute("output.truncated", truncated);
  if (r.success) {
    span.set_attribute("function.status", std::string("success"));
    span.set_attribute("function.output_size", static_cast<int64_t>(r.output_data.size()));
    span.set_status(telemetry::StatusCode::Ok);
    return;
  }
  span.set_attribute("function.status", std::string("error"));
  std::string error = r.error_message.value_or("");
  if (!r.error_message) error = "Unknown error";
  span.set_attribute("function.error", error);
  if (!r.metadata.empty()) {
    if (auto it = r.metadata.find("stack_trace"); it != r.metadata.end()) {
      span.set_attribute("exception.stacktrace", it->second);
    }
    if (auto it = r.metadata.find("error_type"); it != r.metadata.end()) {
      span.set_attribute("exception.type", it->second);
    }
  }
  span.set_status(telemetry::StatusCode::Error, std::move(error));
}

rt::Task<worker::HandlerOutcome> route_runtime_service_response(api::v1::RuntimeServiceResponse response,
                                                                std::shared_ptr<EntitySlot> slot) {
  auto guard = co_await slot->mutex().lock();
  if (slot->get()) {
    log::debug(kWorkerLogTarget, "Routing RuntimeServiceResponse to EntityStateManager (request_id: {})",
               response.request_id());
    EntityStateManager manager = *slot->get();
    co_await manager.handle_response(std::move(response));
  } else {
    log::debug(kWorkerLogTarget, "Received RuntimeServiceResponse but no EntityStateManager configured (request_id: {})",
               response.request_id());
  }
  co_return worker::HandlerOutcome(std::nullopt);
}

rt::Task<worker::HandlerOutcome> run_dispatch(std::string worker_id, api::v1::DispatchComponentRequest request,
                                              worker::ResponseSender responses,
                                              std::shared_ptr<PythonHandler> handler,
                                              worker::DispatchCancelRef cancel) {
  const std::string invocation_id = request.invocation_id();
  const std::string service_name = request.service_name();
  const std::string component_name = request.component_name();
  const bool is_streaming = request.is_streaming();
  // Every reply of this attempt carries its lease, also when the run outlives
  // its connection and the invocation is dispatched again under another.
  const std::string lease_id = request.lease_id();
  auto with_lease = [&lease_id](api::v1::DispatchComponentResponse r) {
    if (r.lease_id().empty()) r.set_lease_id(lease_id);
    return r;
  };

  telemetry::LogSpan execute_span("execute_component", fields_of({{"invocation.id", invocation_id},
                                                                  {"service.name", service_name},
                                                                  {"component.name", component_name},
                                                                  {"worker.id", worker_id}}));
  // Entered for each stretch between awaits (see CallSpans): a telemetry
  // scope is per thread and this task may resume on another one.
  telemetry::Context parent;
  std::shared_ptr<const worker::RuntimeContext> runtime_context;
  std::shared_ptr<telemetry::Span> component_span;
  telemetry::Context exec_context;
  ExecuteRequest py_request;
  std::string type_text;
  Metadata headers;
  std::unique_ptr<telemetry::LogSpan> python_span;
  {
    auto entered = execute_span.enter();
    telemetry::Metadata md(request.metadata().begin(), request.metadata().end());
    {
      // The caller's context is what the metadata carries and nothing else:
      // without a traceparent there is none, not the span entered here.
      telemetry::ContextScope detached{telemetry::Context()};
      parent = telemetry::extract_context_from_runtime_message(md);
    }
    std::string tenant_id, deployment_id;
    if (auto it = md.find("project_id"); it != md.end()) tenant_id = it->second;
    if (auto it = md.find("deployment_id"); it != md.end()) deployment_id = it->second;
    runtime_context = worker::RuntimeContext::with_trace_context(
        invocation_id, service_name, component_name, std::move(tenant_id), std::move(deployment_id),
        std::map<std::string, std::string>(md.begin(), md.end()), parent,
        std::make_shared<worker::DummyStateManager>(), is_streaming);
    type_text = std::string(component_type_name(request.component_type()));
    component_span = telemetry::create_component_span(component_name, type_text, service_name, worker_id,
                                                      invocation_id, parent, &md);
    telemetry::record_execution_request(component_name, type_text);
    // A span that records nothing (telemetry not set up) is left without the
    // input's preview, which would be decoded only to be dropped.
    if (component_span->is_recording()) {
      auto [preview, truncated] = span_payload_preview(request.input_data());
      component_span->set_attribute("input.data", std::move(preview));
      component_span->set_attribute("input.size_bytes", static_cast<int64_t>(request.input_data().size()));
      component_span->set_attribute("input.truncated", truncated);
      if (is_streaming) component_span->set_attribute("kavro.is_streaming", true);
    }
    exec_context = parent.with_span(component_span);

    py_request = request_from_dispatch(std::move(request));
    telemetry::inject_global(exec_context, inject_into(py_request.metadata));
    py_request.runtime_context = runtime_context;

    python_span = std::make_unique<telemetry::LogSpan>(
        "python_component_execution",
        fields_of({{"component.name", component_name}, {"component.type", type_text}, {"run.id", invocation_id}}));
    python_span->set_parent(exec_context);
    // The id is formatted only for a line that some layer may take.
    if (log::maybe_enabled(log::Level::Info)) {
      log::info(kWorkerLogTarget, "Created execution span with OTel trace_id: {}",
                telemetry::to_hex(exec_context.span_context().trace_id));
    }
    auto py_entered = python_span->enter();
    // The headers the handler's task sees: those of the context current here.
    telemetry::inject_global(telemetry::Context::current(), inject_into(headers));
  }
  const auto started = std::chrono::steady_clock::now();

  const CallSpans spans(execute_span, python_span.get());
  Result<HandlerReturn> result = co_await handler->call(std::move(py_request), std::move(headers), spans, cancel);
  python_span.reset();  // closed as soon as the call has completed
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A cancelled run sends nothing, whatever its handler still returned.
  if (cancel && cancel->requested()) co_return worker::HandlerOutcome(std::nullopt);
  // The rest runs without another await: one stretch inside the span.
  auto entered = execute_span.enter();

  HandlerReturn& value = *result;
  // A reply naming another invocation would answer that one under this
  // attempt's lease and leave this one unanswered.
  for (const ExecuteResponse& r : value.responses) {
    if (r.invocation_id.empty() || r.invocation_id == invocation_id) continue;
    value.kind = HandlerReturn::Kind::Invalid;
    value.invalid_text = fmt::format("the response names invocation {}, not the dispatched {}",
                                     span_payload_preview(r.invocation_id).first, invocation_id);
    value.responses.clear();
    break;
  }
  switch (value.kind) {
    case HandlerReturn::Kind::None:
      log::debug(kWorkerLogTarget, "Streaming function completed via delta queue");
      co_return worker::HandlerOutcome(std::nullopt);
    case HandlerReturn::Kind::Sequence: {
      if (value.responses.empty()) co_return worker::HandlerOutcome(std::nullopt);
      // The last goes back as the outcome, after the others: the pool task
      // then sees the invocation's final reply and leaves the end of the
      // attempt to its forwarding, which must still find the attempt streaming.
      ServiceMessage last = reply_of(worker_id, with_lease(response_to_dispatch(std::move(value.responses.back()))));
      value.responses.pop_back();
      for (auto& r : value.responses) {
        if (!responses.try_send(reply_of(worker_id, with_lease(response_to_dispatch(std::move(r)))))) {
          // The response channel is unbounded: only a closed channel refuses.
          std::string text = fmt::format("Failed to send streaming chunk: {}", journal::kClosedChannelText);
          log::error(kWorkerLogTarget, "{}", text);
          co_return failure(std::move(text));
        }
      }
      co_return worker::HandlerOutcome(std::move(last));
    }
    case HandlerReturn::Kind::Invalid: {
      std::string text = fmt::format("Failed to extract Python response: {}", value.invalid_text);
      log::error(kWorkerLogTarget, "{}", text);
      component_span->set_attribute("function.status", std::string("error"));
      component_span->set_attribute("function.error", text);
      component_span->set_status(telemetry::StatusCode::Error, text);
      co_return failure(std::move(text));
    }
    case HandlerReturn::Kind::One:
      break;
  }
  ExecuteResponse& one = value.responses.front();
  if (component_span->is_recording()) record_output(*component_span, one, std::chrono::steady_clock::now() - started);
  co_return worker::HandlerOutcome(reply_of(worker_id, with_lease(response_to_dispatch(std::move(one)))));
}

}  // namespace

CallSpans::Entered::Entered(telemetry::LogSpan& execute, telemetry::LogSpan* python)
    : outer_(new telemetry::LogSpan::Entered(execute.enter())),
      inner_(python ? new telemetry::LogSpan::Entered(python->enter()) : nullptr) {}

rt::Task<worker::HandlerOutcome> handle_runtime_message(RuntimeMessage message, worker::ResponseSender responses,
                                                        BridgeSlots slots, worker::DispatchCancelRef cancel) {
  if (slots.entity_state_manager) {
    // Taken at once when free (the usual case): an await of the lock, even
    // one granted at once, resumes this task behind every other ready task of
    // the thread, and this one is on its way to start a handler.
    std::optional<rt::LockGuard> guard = slots.entity_state_manager->mutex().try_lock();
    if (!guard) guard.emplace(co_await slots.entity_state_manager->mutex().lock());
    if (slots.entity_state_manager->get()) {
      EntityStateManager manager = *slots.entity_state_manager->get();
      co_await manager.set_request_sender(responses);
    }
  }

  auto handler = slots.take_handler();
  if (!handler) {
    log::error(kWorkerLogTarget, "{}", handler.error());
    co_return failure(std::move(handler.error()));
  }

  const int type = static_cast<int>(message.message_type());
  switch (message.message_data_case()) {
    case RuntimeMessage::MESSAGE_DATA_NOT_SET:
      log::debug(kWorkerLogTarget, "Ignoring message with no data (type: {})", type);
      co_return worker::HandlerOutcome(std::nullopt);
    case RuntimeMessage::kRegisterServiceResponse:
      log::debug(kWorkerLogTarget, "Ignoring RegisterServiceResponse message (type: {})", type);
      co_return worker::HandlerOutcome(std::nullopt);
    case RuntimeMessage::kGetComponents:
      log::debug(kWorkerLogTarget, "Ignoring GetComponents message (type: {})", type);
      co_return worker::HandlerOutcome(std::nullopt);
    case RuntimeMessage::kHealthResponse:
      co_return worker::HandlerOutcome(std::nullopt);
    case RuntimeMessage::kCancelExecution:
      log::debug(kWorkerLogTarget, "Ignoring CancelExecution message (type: {})", type);
      co_return worker::HandlerOutcome(std::nullopt);
    case RuntimeMessage::kCheckpointAck:
      log::warn(kWorkerLogTarget, "Unexpected CheckpointAck message reached Python handler (type: {})", type);
      co_return worker::HandlerOutcome(std::nullopt);
    case RuntimeMessage::kCoordinatorDraining:
      log::debug(kWorkerLogTarget, "Ignoring CoordinatorDraining message (type: {})", type);
      co_return worker::HandlerOutcome(std::nullopt);
    case RuntimeMessage::kRuntimeServiceResponse: {
      if (!slots.entity_state_manager) {
        log::debug(kWorkerLogTarget,
                   "Received RuntimeServiceResponse but no EntityStateManager configured (request_id: {})",
                   message.runtime_service_response().request_id());
        co_return worker::HandlerOutcome(std::nullopt);
      }
      co_return co_await route_runtime_service_response(std::move(*message.mutable_runtime_service_response()),
                                                        slots.entity_state_manager);
    }
    case RuntimeMessage::kDispatchComponent:
      break;
  }

  co_return co_await run_dispatch(message.worker_id(), std::move(*message.mutable_dispatch_component()),
                                  std::move(responses), std::move(*handler), std::move(cancel));
}

std::size_t parse_span_payload_limit(std::optional<std::string_view> value) {
  if (!value) return kDefaultSpanPayloadLimit;
  auto n = env::parse_u64(*value);
  if (!n || *n > std::numeric_limits<std::size_t>::max()) return kDefaultSpanPayloadLimit;
  return static_cast<std::size_t>(*n);
}

std::size_t span_payload_limit() {
  static const std::size_t limit = [] {
    auto v = env::get("KAVRO_SPAN_ATTRIBUTE_VALUE_MAX_BYTES");
    return v ? parse_span_payload_limit(std::string_view(*v)) : kDefaultSpanPayloadLimit;
  }();
  return limit;
}

std::pair<std::string, bool> span_payload_preview(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return {utf8::decode_lossy(bytes), false};
  std::string text = utf8::decode_lossy(bytes.substr(0, limit));
  text += fmt::format("...[truncated, original_bytes={}]", bytes.size());
  return {std::move(text), true};
}

std::pair<std::string, bool> span_payload_preview(std::string_view bytes) {
  return span_payload_preview(bytes, span_payload_limit());
}

}  // namespace kavro::worker_binding
