// The behaviour behind the Python observability API (python_api.h): span
// creation and ending rules, the Python log bridge, memory snapshots.
#include "telemetry/python_api.h"

#include "json/json.h"
#include "util/utf8.h"
#include "telemetry/telemetry.h"
#include "telemetry/worker_metrics.h"

namespace kavro::telemetry {
namespace {

// A value on the record wins over the ambient one. python_log_event and streaming_log_payload both
// resolve it here, so the two outputs agree; effective_deployment works the same way.
std::optional<std::string> effective_tenant(const PythonLogRecord& r) {
  return r.tenant_id ? r.tenant_id : get_tenant_id();
}
std::optional<std::string> effective_deployment(const PythonLogRecord& r) {
  return r.deployment_id ? r.deployment_id : get_deployment_id();
}

}  // namespace

// Picks the parent in a fixed order: explicit ids, then the runtime context, then the context
// variable's. Both explicit ids are needed; with just one of them the request falls through to the
// other sources.
PythonSpan create_python_span(PythonSpanRequest req) {
  std::optional<Context> parent;
  std::string service_name, run_id;
  bool explicit_parent = false;
  if (req.parent_trace_id && req.parent_span_id) {
    // An unparsable trace id counts as zero; an unparsable span id abandons
    // the explicit parent. Either way zero ids mean "no explicit parent".
    TraceId trace = trace_id_from_number(*req.parent_trace_id).value_or(TraceId{});
    if (auto span = span_id_from_number(*req.parent_span_id); span && is_valid(trace) && is_valid(*span)) {
      SpanContext remote;
      remote.trace_id = trace;
      remote.span_id = *span;
      // The request supplies ids but no flags, so the parent is marked as sampled here.
      remote.trace_flags = 0x01;
      // Built on a fresh Context, so nothing else from the runtime context's parent is taken over;
      // only its service name and run id are still used, below.
      parent = Context().with_remote_span_context(remote);
      explicit_parent = true;
      if (req.runtime_context) {
        service_name = req.runtime_context->service_name;
        run_id = req.runtime_context->run_id;
      }
    }
  }
  if (!explicit_parent) {
    // The sources are not merged: when a runtime context is present, the context variable is
    // ignored even for fields the former leaves empty.
    if (req.runtime_context) {
      parent = req.runtime_context->parent;
      service_name = req.runtime_context->service_name;
      run_id = req.runtime_context->run_id;
    } else if (req.from_contextvar) {
      parent = req.from_contextvar->parent;
      service_name = req.from_contextvar->service_name;
      run_id = req.from_contextvar->run_id;
    }
  }
  PythonSpan out;
  // A parent id given by the caller is returned in the form it came in; otherwise the id is taken
  // from the chosen parent and written as hex. This has to run before parent is moved into
  // create_component_span.
  if (req.parent_span_id) {
    out.parent_span_id = req.parent_span_id;
  } else if (parent && parent->span_context().is_valid()) {
    out.parent_span_id = to_hex(parent->span_context().span_id);
  }
  out.span = create_component_span(req.name, req.component_type, service_name, "", run_id,
                                   std::move(parent), &req.attributes);
  // The ids stay at their defaults when the new span has no valid context, so a caller must not
  // assume they are filled in.
  if (out.span->context().is_valid()) {
    out.trace_id = to_hex(out.span->context().trace_id);
    out.span_id = to_hex(out.span->context().span_id);
  }
  return out;
}

// Only "error", in any letter case, marks a failure. A missing status or any other word ends as
// Ok: "ERROR" gives Error, "failed" gives Ok.
void set_end_status(Span& span, const std::optional<std::string>& status) {
  if (status && utf8::to_lower(*status) == "error") {
    span.set_status(StatusCode::Error);
  } else {
    span.set_status(StatusCode::Ok);
  }
}

// The type name is compared exactly, so a module-qualified name counts as Error, as does an
// exception without a type name.
ExitKind classify_exit(bool has_exception, const std::optional<std::string>& type_name) {
  if (!has_exception) return ExitKind::Normal;
  if (type_name && *type_name == "WaitingForUserInputException") return ExitKind::Pause;
  return ExitKind::Error;
}

namespace {
// A pause for user input ends as Ok with the question kept as an attribute, so it does not show up
// as a failed span.
void apply_pause(Span& span, std::string_view text) {
  span.set_attribute("hitl.pause", true);
  span.set_attribute("hitl.question", std::string(text));
  span.set_status(StatusCode::Ok);
}
}  // namespace

// The text goes into both an attribute and the status description, unlike set_end_status, which
// sets Error without a description.
void record_span_exception(Span& span, std::string_view text) {
  span.set_attribute("error", true);
  span.set_attribute("error.message", std::string(text));
  span.set_status(StatusCode::Error, std::string(text));
}

void apply_span_exit(Span& span, ExitKind kind, std::string_view text) {
  switch (kind) {
    case ExitKind::Normal: span.set_status(StatusCode::Ok); break;
    case ExitKind::Pause: apply_pause(span, text); break;
    case ExitKind::Error: record_span_exception(span, text); break;
  }
}

void apply_tool_span_exit(Span& span, ExitKind kind, std::string_view text) {
  switch (kind) {
    // Unlike apply_span_exit, a normal exit leaves the status untouched, so whatever was set on
    // the span before stays in force.
    case ExitKind::Normal: break;
    case ExitKind::Pause: apply_pause(span, text); break;
    case ExitKind::Error: record_tool_error(span, text); break;
  }
}

// The ids here are hex strings, not the numbers create_python_span takes. Unless both decode to
// exactly 16 and 8 bytes there is no context, and the record is logged under the current one.
std::optional<SpanContext> python_log_span_context(const PythonLogRecord& r) {
  if (!r.trace_id || !r.span_id) return std::nullopt;
  auto trace = decode_hex(*r.trace_id);
  auto span = decode_hex(*r.span_id);
  if (!trace || !span || trace->size() != 16 || span->size() != 8) return std::nullopt;
  SpanContext ctx;
  // The size check above guards these copies into the fixed-size id arrays.
  std::copy(trace->begin(), trace->end(), ctx.trace_id.begin());
  std::copy(span->begin(), span->end(), ctx.span_id.begin());
  ctx.trace_flags = 0x01;
  ctx.remote = false;
  return ctx;
}

// The event's target is fixed; the record's own target travels as the python_target field, so
// filtering by target treats all Python records alike.
log::Event python_log_event(const PythonLogRecord& r) {
  log::Event e;
  e.target = std::string(kPythonTarget);
  std::string upper = utf8::to_upper(r.level);
  if (upper == "DEBUG") {
    e.level = log::Level::Debug;
    e.message = r.message;
  } else if (upper == "INFO") {
    e.level = log::Level::Info;
    e.message = r.message;
  } else if (upper == "WARN" || upper == "WARNING") {
    e.level = log::Level::Warn;
    e.message = r.message;
  } else if (upper == "ERROR") {
    e.level = log::Level::Error;
    e.message = r.message;
  } else if (upper == "CRITICAL") {
    e.level = log::Level::Error;
    // There is no separate critical level in this mapping, so the prefix is what tells such a
    // record from a plain error.
    e.message = fmt::format("[CRITICAL] {}", r.message);
  } else {
    e.level = log::Level::Info;
    // An unknown level is logged as Info with its original spelling kept: level "Trace" and
    // message "hi" give "[Trace] hi".
    e.message = fmt::format("[{}] {}", r.level, r.message);
  }
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (v) e.fields.push_back(log::Field{key, *v});
  };
  e.fields.push_back(log::Field{"log_source", "application"});
  add("python_module", r.module_path);
  add("python_filename", r.filename);
  if (r.line) e.fields.push_back(log::Field{"python_line", std::to_string(*r.line)});
  add("python_target", r.target);
  add("run_id", r.run_id);
  add("tenant_id", effective_tenant(r));
  add("deployment_id", effective_deployment(r));
  if (r.attributes) {
    json::Value obj = json::Value::object();
    for (const auto& [k, v] : *r.attributes) obj[k] = v;
    // All attributes go into one field as a JSON object, so their names cannot clash with the
    // fields added above.
    e.fields.push_back(log::Field{"log_attributes", json::write(obj)});
  }
  return e;
}

void log_from_python(const PythonLogRecord& r) {
  // Declared outside the if so that the scope still covers the dispatch at the end; inside the
  // block it would end before the event is sent.
  std::optional<ContextScope> scope;
  if (auto ctx = python_log_span_context(r)) {
    Context current = Context::current();
    scope.emplace(current.with_span(std::make_shared<Span>(*ctx)));
  }
  log::Event e = python_log_event(r);
  // The level-only check runs first, so the check that also needs the target is skipped when the
  // level is already off.
  if (log::maybe_enabled(e.level) && log::enabled(e.level, e.target)) log::dispatch(std::move(e));
}

std::string streaming_log_payload(const PythonLogRecord& r) {
  // Absent attributes, deployment and tenant are written as null rather than left out, so a reader
  // finds the same five keys in each payload. The severity is the record's level as given, without
  // the mapping python_log_event applies.
  json::Record payload = json::Record::object();
  if (r.attributes) {
    json::Value attrs = json::Value::object();  // sorted keys
    for (const auto& [k, v] : *r.attributes) attrs[k] = v;
    payload["attributes"] = attrs;
  } else {
    payload["attributes"] = nullptr;
  }
  payload["body"] = r.message;
  auto deployment = effective_deployment(r);
  payload["deployment_id"] = deployment ? json::Record(*deployment) : json::Record(nullptr);
  payload["severity"] = r.level;
  auto tenant = effective_tenant(r);
  payload["tenant_id"] = tenant ? json::Record(*tenant) : json::Record(nullptr);
  return json::write(payload);
}

// Turns "rss_bytes" into "rss" and leaves a key without the suffix as it is. The result is a view
// into the caller's key and must not outlive it.
std::string_view memory_kind(std::string_view key) {
  if (key.ends_with("_bytes")) key.remove_suffix(6);
  return key;
}

void record_worker_memory_metrics(std::string_view language, std::string_view phase,
                                  std::string_view component_name, std::string_view component_type,
                                  const std::vector<std::pair<std::string, uint64_t>>& snapshot) {
  // Records one value per snapshot entry; an empty snapshot records nothing.
  for (const auto& [key, bytes] : snapshot) {
    record_worker_memory_bytes(language, phase, component_name, component_type, memory_kind(key), bytes);
  }
}

}  // namespace kavro::telemetry
