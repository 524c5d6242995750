// The steps every HTTP model provider takes for one call, whatever its wire
// format: check the input, settle the model id, send the prepared request
// through the retry routine, read the whole answer, apply the
// structured-output rule, and run the call inside its GenAI span. Also the
// readers of optional members that the providers' answer records share.
//
// Nothing here knows a provider's body format; the formats live in
// lm/providers/<family>/. The skeleton that strings these steps together for
// a provider is lm/core/http_provider.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "json/json.h"
#include "lm/core/errors.h"
#include "lm/core/interface.h"
#include "lm/core/retry.h"
#include "runtime/runtime.h"

namespace kavro::lm {

// A request must carry a system prompt or at least one message. `api` names
// the API in the message ("OpenAI Chat", "Azure OpenAI", ...).
Status check_has_input(const GenerateRequest& request, std::string_view api);

// The texts of a request's system-role messages, in order, empty ones left
// out. A provider whose API has one system field and no system role
// (Anthropic, Gemini, Bedrock) carries them there, after the system prompt:
// an instruction the caller gave is never dropped.
std::vector<std::string_view> system_message_texts(const GenerateRequest& request);

// The trimmed model id. With a prefix configured, an id holding a slash must
// read "<prefix>/<model>" and the part after the slash is returned; an id
// without one is the bare model name, returned as it is.
Result<std::string> normalize_prefixed_model(std::string_view model, const std::optional<std::string>& prefix,
                                             std::string_view api);

// Sends one prepared request, retried as the configuration says; every
// attempt resends the same request.
rt::Task<Result<HttpResponse>> send_prepared(const HttpClient& client, std::string_view provider,
                                             const RetryConfig& retry, HttpRequest prototype,
                                             std::optional<std::chrono::milliseconds> per_request,
                                             const RetryHooks* hooks);

// The content type an answer names; empty when it names none.
std::string_view content_type_of(const HttpResponse& response);

// The body of a 2xx answer as the one JSON document it must be. A body that
// does not even begin like one (a proxy's or an edge's HTML page, a plain
// text) fails naming what came: "the answer is not JSON (content-type
// text/html): <!DOCTYPE html> ..."; a document that breaks off or is
// malformed fails with the reader's fault.
Result<json::Value> answer_document(std::string_view body, std::string_view content_type);

// Reads a whole 2xx answer as one JSON document and decodes it with `read`
// (const json::Value& -> Result<T>). A document holding "error" is a failure
// the service reports with a success status: `refusal(document, body)` is
// its error, never "missing field" of the record it is not. A broken body
// reads "failed to parse {label} response: {why}", a body that does not
// decode "failed to parse {label} response: error decoding response body:
// {why}".
SdkError unreadable_answer(std::string_view label, const HttpError& error);
SdkError undecodable_answer(std::string_view label, const SdkError& error);
template <class Read, class Refusal>
auto read_answer(HttpResponse& response, std::string_view label, Read read, Refusal refusal)
    -> rt::Task<decltype(read(std::declval<const json::Value&>()))> {
  auto text = co_await response.text();
  if (!text) co_return fail(unreadable_answer(label, text.error()));
  auto document = answer_document(*text, content_type_of(response));
  if (!document) co_return fail(undecodable_answer(label, document.error()));
  if (json::find_present(*document, "error") != nullptr) co_return fail(refusal(*document, std::string_view(*text)));
  auto decoded = read(std::as_const(*document));
  if (!decoded) co_return fail(undecodable_answer(label, decoded.error()));
  co_return decoded;
}

// A client timeout in whole seconds, as stream errors report it.
uint64_t whole_seconds(std::chrono::milliseconds timeout);

// The one JSON value a text holds; "failed to parse JSON response: {e}".
Result<json::Value> parse_json_value(std::string_view text);
// The structured-output rule for a finished answer text: nothing unless JSON
// was asked for; then blank text and text that is not JSON fail.
Result<std::optional<json::Value>> structured_object(std::string_view text, const ResponseFormat& format);

// Runs one call inside its GenAI span: the span records the request, then
// the answer (priced as `cost_provider`) or the error. `run` is kept alive
// until it finishes.
rt::Task<Result<GenerateResponse>> traced_generate(std::string_view provider, std::string_view cost_provider,
                                                   const GenerateRequest& request,
                                                   std::function<rt::Task<Result<GenerateResponse>>()> run);
rt::Task<Result<StreamHandle>> traced_stream(std::string_view provider, const GenerateRequest& request,
                                             std::function<rt::Task<Result<StreamHandle>>()> run);

// A request body's array of records: each item written by its to_json(), a
// free JSON value (a tool schema) copied into the body's key order.
template <class T>
json::Record record_array(const std::vector<T>& items) {
  json::Record out = json::Record::array();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, json::Value>) {
      out.push_back(json::to_record(item));
    } else {
      out.push_back(item.to_json());
    }
  }
  return out;
}

// Readers of provider answer records. A missing or null member reads as
// nothing; a member of the wrong type fails with
// "invalid type: {JSON type name}, expected {expected}".
SdkError type_error(const json::Value& v, std::string_view expected);
Result<std::optional<uint32_t>> read_opt_u32(const json::Value& obj, std::string_view key);
Result<std::optional<uint64_t>> read_opt_u64(const json::Value& obj, std::string_view key);
Result<std::optional<std::string>> read_opt_string(const json::Value& obj, std::string_view key);
// A required member (null allowed): missing fails with "missing field `{key}`".
Result<const json::Value*> read_member(const json::Value& obj, std::string_view key);
// A required string member.
Result<std::string> read_string(const json::Value& obj, std::string_view key);

}  // namespace kavro::lm
