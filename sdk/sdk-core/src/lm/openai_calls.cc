/*
 * Checks requests and model ids, sends a prepared request through the shared retry routine, turns
 * a chat answer into a GenerateResponse and wraps whole calls in telemetry spans. Failures travel
 * as SdkError values in the results. The tracing wrappers take the actual work as a callable, time
 * it, and return its result unchanged whether it succeeded or failed. Nothing is kept between
 * calls.
 */
#include "lm/openai_common.h"

#include <fmt/format.h>

#include "lm/telemetry.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::lm::openai_common {

std::string trim_unicode(std::string_view text) { return std::string(utf8::trim(text)); }

// Only presence counts: a system prompt that is set but empty passes, as does a single message
// with empty content.
Status check_has_input(const GenerateRequest& request, std::string_view api) {
  if (!request.system_prompt && request.messages.empty()) {
    return fail(SdkError::InvalidConfiguration(
        fmt::format("at least a system prompt or one message is required for {} requests", api)));
  }
  return {};
}

// Returns the trimmed id without its prefix. With prefix "p", the id " p/ m1 " gives "m1", and
// "m1" alone is refused. Without a prefix the trimmed id is returned whole, slashes included.
Result<std::string> normalize_prefixed_model(std::string_view model, const std::optional<std::string>& prefix,
                                             std::string_view api) {
  std::string trimmed = trim_unicode(model);
  if (trimmed.empty()) {
    return fail(SdkError::InvalidConfiguration(fmt::format("model id must not be empty for {} requests", api), "model"));
  }
  if (!prefix) return trimmed;
  // The first slash splits the id, so "p/a/b" keeps "a/b" as the model.
  auto slash = trimmed.find('/');
  if (slash == std::string::npos) {
    return fail(SdkError::InvalidConfiguration(fmt::format("model should be prefixed with `{}/`", *prefix), "model"));
  }
  std::string head = trimmed.substr(0, slash);
  // The match is exact: letter case counts, and a space before the slash, as in "p /m1", makes it
  // fail.
  if (head != *prefix) {
    return fail(SdkError::InvalidConfiguration(fmt::format("expected model prefix `{}/`, got `{}`", *prefix, head),
                                               "model"));
  }
  // Trimmed a second time because the first pass cannot reach spaces after the slash. An id such
  // as "p/" ends up empty and is refused below.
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
  // Each attempt gets its own copy of the prototype, so a retry starts from the full request. The
  // builder is a named local because send_with_retry refers to it while running, and awaiting here
  // keeps it alive until then.
  const RequestBuilder build = [prototype = std::move(prototype)] { return prototype; };
  co_return co_await send_with_retry(client, provider, retry, build, per_request, hooks);
}

rt::Task<Result<GenerateResponse>> read_chat_response(HttpResponse response, std::string_view provider,
                                                      ResponseFormat format) {
  // Taken from the response up front and attached at the end, since the decoder sees only the body
  // text.
  ResponseMetadata metadata = extract_metadata(response);
  auto text = co_await response.text();
  // A body that cannot be read is classified as a transport failure, while one that arrives but
  // does not parse becomes an Other error naming the provider.
  if (!text) co_return fail(classify_transport_error(text.error(), provider));
  auto decoded = ChatCompletionResponse::parse(*text);
  if (!decoded) {
    co_return fail(SdkError::Other(
        fmt::format("{} API request failed: error decoding response body: {}", provider, decoded.error().message())));
  }
  auto out = std::move(*decoded).into_generate_response(format);
  if (!out) co_return fail(out.error());
  out->metadata = std::move(metadata);
  co_return std::move(*out);
}

// A variable holding only white space counts as unset. Any other value is returned as it stands,
// with its surrounding spaces.
std::optional<std::string> optional_var(std::string_view name) {
  auto v = env::get(name);
  if (!v || utf8::trim(*v).empty()) return std::nullopt;
  return v;
}

SdkError unreadable_answer(std::string_view label, const HttpError& error) {
  return SdkError::Other(fmt::format("failed to parse {} response: {}", label, error.text));
}

SdkError undecodable_answer(std::string_view label, const SdkError& error) {
  return SdkError::Other(fmt::format("failed to parse {} response: error decoding response body: {}", label,
                                     error.message()));
}

// Fractions are cut off, not rounded: 1999 ms gives 1 and 999 ms gives 0. The time-out must not be
// negative, as the result is unsigned.
uint64_t whole_seconds(std::chrono::milliseconds timeout) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

namespace {
int64_t elapsed_ms(rt::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
}
}  // namespace

// `request` is held by reference, so it must outlive the awaited task. Its attributes are recorded
// before the run, so a failed call has them on its span too.
rt::Task<Result<GenerateResponse>> traced_generate(std::string_view provider, std::string_view cost_provider,
                                                   const GenerateRequest& request,
                                                   std::function<rt::Task<Result<GenerateResponse>>()> run) {
  auto span = create_gen_ai_span(provider, request.model, request.parent_context.get());
  const bool capture = record_request_attributes(*span, request, false);
  // The clock starts after the span is set up, so the duration covers run() alone.
  const auto start = rt::Clock::now();
  auto result = co_await run();
  if (!result) {
    finish_span_error(*span, result.error(), elapsed_ms(start));
  } else {
    finish_generate_span(*span, *result, capture, cost_provider, elapsed_ms(start));
  }
  co_return result;
}

// The span is finished as soon as run() returns the handle, so its duration is the time taken to
// open the stream. Errors met later while reading the stream are not recorded here.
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

}  // namespace kavro::lm::openai_common
