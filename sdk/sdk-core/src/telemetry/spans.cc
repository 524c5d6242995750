// The component and tool spans (spans.h) and the trace context read from a
// platform message's metadata.
#include "telemetry/spans.h"

#include <charconv>

#include "log/log.h"
#include "telemetry/propagation.h"
#include "telemetry/telemetry.h"
#include "telemetry/tracer.h"
#include "util/utf8.h"

namespace kavro::telemetry {

// Opens spans around component and tool runs and reads the incoming trace context that can parent
// them. Metadata serves twice: extraction turns it into a Context, and create_component_span
// copies it into attributes, with metadata_attribute_key choosing names and parse_attempt
// converting attempt numbers. A tool's outcome must be recorded before its span ends, because an
// ended span ignores changes.
Context extract_context_from_runtime_message(const Metadata& metadata) {
  HashMapExtractor carrier(metadata);
  Context ctx = trace_context::extract(carrier, Context::current());
  // An invalid trace context only warns: baggage is still read and a context is returned either
  // way.
  if (!ctx.span_context().is_valid()) {
    log::warn(kTelemetryTarget,
              "⚠️  Failed to extract valid trace context from metadata - will create new root trace");
  }
  return baggage::extract(carrier, ctx);
}

// A key missing from the table comes back as a view of the argument itself, so the caller must
// keep the key's text alive while using the result.
std::string_view metadata_attribute_key(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kMap[] = {
      {"run_id", "kavro.run.id"},
      {"user_id", "user.id"},
      {"tenant_id", "tenant.id"},
      {"customer_tenant_id", "tenant.id"},
      {"step_name", "function.step_name"},
      {"project_id", "kavro.project.id"},
      {"request_id", "request.id"},
      {"workspace_id", "kavro.workspace.id"},
      {"deployment_id", "kavro.deployment.id"},
      {"attempt", "function.step_attempt"},
      {"step_attempt", "function.step_attempt"},
      {"attempt_number", "function.step_attempt"},
  };
  for (const auto& [from, to] : kMap) {
    if (key == from) return to;
  }
  return key;
}

std::optional<int64_t> parse_attempt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off first because from_chars accepts no leading plus: "+7" gives 7, while a
  // lone "-" leaves no digits and gives nullopt.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse with the sign so INT64_MIN is representable.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Text made only of digits can still overflow: "9223372036854775808" passes the digit check but
  // is out of range here, whereas the same digits after a minus sign fit.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::shared_ptr<Span> create_component_span(std::string_view component_name,
                                            std::string_view component_type,
                                            std::string_view service_name,
                                            std::string_view worker_id, std::string_view run_id,
                                            std::optional<Context> parent,
                                            const Metadata* metadata) {
  auto provider = global_tracer_provider();
  // Without a provider the span records nothing: its attributes and name
  // would be built only to be dropped.
  if (!provider) return non_recording_span(parent ? *parent : Context::current());
  Tracer tracer = provider->tracer(std::string(kScopeName));
  Attributes attrs;
  // Room for the attributes below and for those a dispatch records on the
  // span afterwards (input, output, status: up to a dozen), so the list is
  // allocated once instead of regrowing past a kilobyte.
  constexpr size_t kRecordedLater = 12;
  // Eight stands for the fixed entries and three for the identity ones. With 2 baggage entries and
  // 5 metadata keys this reserves 8 + 3 + 2 + 5 + 12 = 30.
  attrs.reserve(8 + 3 + (parent ? parent->baggage().entries().size() : 0) + (metadata ? metadata->size() : 0) +
                kRecordedLater);
  attrs.push_back(kv("component.name", std::string(component_name)));
  attrs.push_back(kv("component.type", std::string(component_type)));
  attrs.push_back(kv("service.name", "kavro-worker"));
  attrs.push_back(kv("service.namespace", "kavro"));
  attrs.push_back(kv("kavro.app_name", std::string(service_name)));
  attrs.push_back(kv("kavro.worker.id", std::string(worker_id)));
  attrs.push_back(kv("service.instance.id", std::string(worker_id)));
  attrs.push_back(kv("kavro.run.id", std::string(run_id)));
  append_identity_attributes(attrs);
  // Baggage is copied from an explicit parent only; the current context may become the parent
  // below, but its baggage adds no attributes.
  if (parent) {
    for (const auto& [k, v] : parent->baggage().entries()) attrs.push_back(kv("baggage." + k, v));
  }
  if (metadata) {
    for (const auto& [key, value] : *metadata) {
      std::string_view attr = metadata_attribute_key(key);
      // An attempt of "3" is stored as the integer 3. Text that does not parse, such as "abc",
      // falls through and is kept as a string instead of being lost.
      if (attr == "function.step_attempt") {
        if (auto n = parse_attempt(value)) {
          attrs.push_back(KeyValue{std::string(attr), AttributeValue(*n)});
          continue;
        }
      }
      attrs.push_back(kv(std::string(attr), value));
    }
  }
  std::string name = fmt::format("{}.{}", component_type, component_name);
  const Context& under = parent ? *parent : Context::current();
  return tracer.start(std::move(name), SpanKind::Server, std::move(attrs), under);
}

// The limit applies to the kept text, so the result with its suffix can be longer. If a two-byte
// character straddles a limit of 5 in a 10-byte text, 4 bytes are kept and 6 are reported as
// truncated.
std::string shorten(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view kept = utf8::truncate(text, limit);
  return fmt::format("{}... [truncated {} bytes]", kept, text.size() - kept.size());
}

std::shared_ptr<Span> create_tool_execution_span(std::string_view tool_name,
                                                 std::optional<std::string> tool_call_id,
                                                 std::optional<std::string> tool_description,
                                                 std::optional<std::string> arguments) {
  Tracer tracer = global_tracer(std::string(kScopeName));
  Attributes attrs;
  attrs.push_back(kv("gen_ai.operation.name", "execute_tool"));
  attrs.push_back(kv("gen_ai.tool.name", std::string(tool_name)));
  append_identity_attributes(attrs);
  if (tool_call_id) attrs.push_back(kv("gen_ai.tool.call.id", std::move(*tool_call_id)));
  if (tool_description) attrs.push_back(kv("gen_ai.tool.description", std::move(*tool_description)));
  // Shortened to bound the span's size; an absent optional adds no attribute at all.
  if (arguments) attrs.push_back(kv("gen_ai.tool.arguments", shorten(*arguments, 2000)));
  return tracer.start(fmt::format("execute_tool {}", tool_name), SpanKind::Internal, std::move(attrs));
}

// Record one outcome per span: Ok is final in set_status, so a later record_tool_error would
// change the status attribute to "error" while the span status stayed Ok.
void record_tool_success(Span& span, std::optional<std::string> result) {
  span.set_attribute("gen_ai.tool.status", std::string("success"));
  if (result) span.set_attribute("gen_ai.tool.result", shorten(*result, 5000));
  span.set_status(StatusCode::Ok);
}

// The error text is stored both as an attribute and as the status description, which set_status
// keeps because the code is Error.
void record_tool_error(Span& span, std::string_view error) {
  span.set_attribute("gen_ai.tool.status", std::string("error"));
  span.set_attribute("gen_ai.tool.error", std::string(error));
  span.set_status(StatusCode::Error, std::string(error));
}

}  // namespace kavro::telemetry
