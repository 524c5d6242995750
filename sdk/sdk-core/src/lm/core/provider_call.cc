// The provider-neutral call steps (input checks, model prefixes, sending,
// answer reading, the structured-output rule, tracing) and the readers of
// provider answer records.
#include "lm/core/provider_call.h"

#include <fmt/format.h>

#include "lm/core/body_chunk_source.h"
#include "lm/core/telemetry.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::lm {

namespace {
std::string trim_unicode(std::string_view text) { return std::string(utf8::trim(text)); }
}  // namespace

// Tests whether a system prompt is present, not what it says, and counts messages of any role. A
// request holding just a system-role message therefore passes.
Status check_has_input(const GenerateRequest& request, std::string_view api) {
  if (!request.system_prompt && request.messages.empty()) {
    return fail(SdkError::InvalidConfiguration(
        fmt::format("at least a system prompt or one message is required for {} requests", api)));
  }
  return {};
}

// The views point into the request's messages, so the request must outlive the result and its
// messages must not change meanwhile. Text made up of blanks is not empty and is kept.
std::vector<std::string_view> system_message_texts(const GenerateRequest& request) {
  std::vector<std::string_view> out;
  for (const Message& m : request.messages) {
    if (m.role == MessageRole::System && !m.content.empty()) out.push_back(m.content);
  }
  return out;
}

// With prefix "openai", " openai/gpt-4o " and "gpt-4o" both give "gpt-4o", while "other/gpt-4o"
// and "openai/" fail.
Result<std::string> normalize_prefixed_model(std::string_view model, const std::optional<std::string>& prefix,
                                             std::string_view api) {
  std::string trimmed = trim_unicode(model);
  if (trimmed.empty()) {
    return fail(SdkError::InvalidConfiguration(fmt::format("model id must not be empty for {} requests", api), "model"));
  }
  // The first slash alone divides the id, so "openai/org/model" gives "org/model". With no prefix
  // configured, slashes have no meaning and the id is returned whole.
  auto slash = trimmed.find('/');
  // A bare id is the service's own model name: a caller who named the
  // provider need not repeat it in the model.
  if (!prefix || slash == std::string::npos) return trimmed;
  std::string head = trimmed.substr(0, slash);
  if (head != *prefix) {
    return fail(SdkError::InvalidConfiguration(fmt::format("expected model prefix `{}/`, got `{}`", *prefix, head),
                                               "model"));
  }
  // Trimmed a second time because blanks may follow the slash, as in "openai/ gpt-4o".
  std::string rest = trim_unicode(std::string_view(trimmed).substr(slash + 1));
  if (rest.empty()) {
    return fail(SdkError::InvalidConfiguration(fmt::format("model id must follow `{}/` prefix", *prefix), "model"));
  }
  return rest;
}

rt::Task<Result<HttpResponse>> send_prepared(const HttpClient& client, std::string_view provider,
                                             const RetryConfig& retry, HttpRequest prototype,
                                             std::optional<std::chrono::milliseconds> per_request,
                                             const RetryHooks* hooks) {
  // The lambda owns the prototype and returns a copy per call, so sending one attempt's request by
  // move leaves the next attempt's intact. It is a named local because send_with_retry holds it by
  // reference while suspended.
  const RequestBuilder build = [prototype = std::move(prototype)] { return prototype; };
  co_return co_await send_with_retry(client, provider, retry, build, per_request, hooks);
}

std::string_view content_type_of(const HttpResponse& response) {
  return find_header(response.headers(), "content-type").value_or(std::string_view());
}

// Parsing comes first, so the look at the first character merely chooses the error. A cut-off
// `{"a":` reports the parser's error; an HTML page reports its content type and an excerpt, which
// says more than a syntax error at its first character.
Result<json::Value> answer_document(std::string_view body, std::string_view content_type) {
  body = utf8::skip_bom(body);
  auto document = json::parse(body);
  if (document) return std::move(*document);
  const std::string_view start = utf8::trim(body);
  if (start.starts_with('{') || start.starts_with('[')) return fail(std::move(document.error()));
  return fail(SdkError::Serialization(
      fmt::format("the answer is not JSON ({}): {}", content_type_phrase(content_type), answer_excerpt(start))));
}

// For a body that could not be read to its end, where there is no text to quote.
// undecodable_answer covers a body that arrived but did not parse or decode.
SdkError unreadable_answer(std::string_view label, const HttpError& error) {
  return SdkError::Other(fmt::format("failed to parse {} response: {}", label, error.text));
}

// Just the message of the inner error is carried over. Its kind is replaced by Other, so callers
// cannot tell a parse failure from a decoding failure by kind.
SdkError undecodable_answer(std::string_view label, const SdkError& error) {
  return SdkError::Other(fmt::format("failed to parse {} response: error decoding response body: {}", label,
                                     error.message()));
}

// Fractions are cut off, not rounded: 1999 ms gives 1 and 500 ms gives 0. The timeout must not be
// negative, since the count is cast to an unsigned type.
uint64_t whole_seconds(std::chrono::milliseconds timeout) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

namespace {
int64_t elapsed_ms(rt::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
}
}  // namespace

// provider, cost_provider and request are held by view or reference across the await, so the
// caller must keep them alive until the task finishes. run is a by-value parameter and lives in
// the coroutine frame.
rt::Task<Result<GenerateResponse>> traced_generate(std::string_view provider, std::string_view cost_provider,
                                                   const GenerateRequest& request,
                                                   std::function<rt::Task<Result<GenerateResponse>>()> run) {
  auto span = create_gen_ai_span(provider, request.model, request.parent_context.get());
  // The flag returned here is handed on to finish_generate_span, so the request and the answer
  // follow the same capture decision.
  const bool capture = record_request_attributes(*span, request, false);
  // The clock starts after the request has been recorded, so the reported time covers run alone,
  // including any retries and waits inside it.
  const auto start = rt::Clock::now();
  auto result = co_await run();
  if (!result) {
    finish_span_error(*span, result.error(), elapsed_ms(start));
  } else {
    finish_generate_span(*span, *result, capture, cost_provider, elapsed_ms(start));
  }
  co_return result;
}

// The span is finished as soon as run yields the handle or fails. Its time therefore measures
// opening the stream, not reading it, and an error met later while reading is not recorded here.
rt::Task<Result<StreamHandle>> traced_stream(std::string_view provider, const GenerateRequest& request,
                                             std::function<rt::Task<Result<StreamHandle>>()> run) {
  auto span = create_gen_ai_span(provider, request.model, request.parent_context.get());
  record_request_attributes(*span, request, true);
  const auto start = rt::Clock::now();
  auto result = co_await run();
  if (!result) {
    finish_span_error(*span, result.error(), elapsed_ms(start));
  } else {
    finish_span_ok(*span, elapsed_ms(start));
  }
  co_return result;
}

// ---------------------------------------------------------------------------
// Answers and readers.

Result<json::Value> parse_json_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(SdkError::Other(fmt::format("failed to parse JSON response: {}", v.error().message())));
  return std::move(*v);
}

// Success has two forms: an empty optional when no JSON was asked for, and a value when it was. A
// caller must check the optional as well as the result.
Result<std::optional<json::Value>> structured_object(std::string_view text, const ResponseFormat& format) {
  if (!format.wants_json()) return std::optional<json::Value>();
  // Trimming first makes a reply of blanks report empty content instead of a parse error.
  std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return fail(SdkError::Other("expected JSON response but model returned empty content"));
  auto v = parse_json_value(trimmed);
  if (!v) return fail(v.error());
  return std::optional<json::Value>(std::move(*v));
}

SdkError type_error(const json::Value& v, std::string_view expected) {
  return SdkError::Serialization(fmt::format("invalid type: {}, expected {}", json::type_name(v), expected));
}

// Unsigned values return first, so the integer branch sees signed ones such as -1 and can quote
// the number. A fraction such as 1.5 or a string falls through to the type error.
Result<std::optional<uint64_t>> read_opt_u64(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::find_present(obj, key);
  if (v == nullptr) return std::optional<uint64_t>();
  if (v->is_number_unsigned()) return std::optional<uint64_t>(v->get<uint64_t>());
  if (v->is_number_integer()) {
    return fail(SdkError::Serialization(fmt::format("invalid value: integer `{}`, expected u64", v->get<int64_t>())));
  }
  return fail(type_error(*v, "u64"));
}

Result<std::optional<uint32_t>> read_opt_u32(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::find_present(obj, key);
  if (v == nullptr) return std::optional<uint32_t>();
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    // Without this check the cast would wrap: 4294967295 is accepted, but 4294967296 would become
    // 0.
    if (n > std::numeric_limits<uint32_t>::max()) {
      return fail(SdkError::Serialization(fmt::format("invalid value: integer `{}`, expected u32", n)));
    }
    return std::optional<uint32_t>(static_cast<uint32_t>(n));
  }
  if (v->is_number_integer()) {
    return fail(SdkError::Serialization(fmt::format("invalid value: integer `{}`, expected u32", v->get<int64_t>())));
  }
  return fail(type_error(*v, "u32"));
}

// An empty string is a value: "" gives an optional holding "", unlike a missing or null member.
Result<std::optional<std::string>> read_opt_string(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::find_present(obj, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return fail(type_error(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// On success the pointer is never null, though it may lead to a JSON null. It points into obj, so
// obj must outlive it and stay unchanged.
Result<const json::Value*> read_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::find(obj, key);
  if (v == nullptr) return fail(SdkError::Serialization(fmt::format("missing field `{}`", key)));
  return v;
}

Result<std::string> read_string(const json::Value& obj, std::string_view key) {
  auto v = read_member(obj, key);
  if (!v) return fail(v.error());
  // A null member gets past read_member and fails here as a type error, so "missing field" is kept
  // for a key that is absent.
  if (!(*v)->is_string()) return fail(type_error(**v, "a string"));
  return (*v)->get<std::string>();
}

}  // namespace kavro::lm
