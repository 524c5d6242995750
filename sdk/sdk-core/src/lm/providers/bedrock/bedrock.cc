// The Bedrock provider: the invocation (model id, region, Anthropic body), its
// SigV4-signed request on the HTTP provider skeleton as a single attempt, and
// the decoding of the answer into a response.
#include "lm/providers/bedrock/bedrock.h"

#include <cmath>

#include <fmt/format.h>

#include "lm/core/provider_call.h"
#include "lm/providers/anthropic/anthropic.h"
#include "util/env.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace kavro::lm::bedrock {

namespace {


// Turns a generation request into one signed POST to the model endpoint, and the JSON answer back
// into text, usage and a finish reason. prepare runs first: prepare_invocation checks the request,
// settles region and model and writes the body, then the region is checked as a host label and
// sign_post signs those exact body bytes. read_response later decodes the answer through
// read_response_document and joins its text blocks. Besides its configuration the provider keeps
// an optional test origin, which changes where the signed request goes but not what was signed.
constexpr std::string_view kProvider = BedrockProvider::kProvider;
constexpr std::string_view kService = "bedrock";

SdkError model_error(std::string message) { return SdkError::InvalidConfiguration(std::move(message), "model"); }

// A region becomes part of the host name: only a plain DNS label may stand there.
bool is_host_label(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region) {
    // "us-east-1" passes; "us.east" fails at its dot and "us/east" at its slash, since either
    // character would change which labels the host name has or where it ends.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

json::Value text_block(std::string text) { return json::Value{{"text", std::move(text)}, {"type", "text"}}; }

// A 32-bit value widened to the double it equals; non-finite values as null.
json::Value widened(float x) {
  // JSON has no form for NaN or infinity. A finite 0.7f goes out as the double near
  // 0.699999988079071, not as 0.7.
  if (!std::isfinite(x)) return json::Value(nullptr);
  return json::Value(static_cast<double>(x));
}

// The optional fields may be missing without failing the call. content has no such marker because
// a missing list is a decoding error, while an empty one is accepted.
struct BedrockAnthropicResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<std::pair<std::string, std::optional<std::string>>> content;  // (type, text)
  std::optional<std::string> stop_reason;
  std::optional<anthropic::Usage> usage;  // Anthropic's usage record
};

Result<BedrockAnthropicResponse> read_response_document(const json::Value& document) {
  const json::Value* v = &document;
  if (!v->is_object()) return fail(type_error(*v, "struct BedrockAnthropicResponse"));
  BedrockAnthropicResponse r;
  auto id = read_opt_string(*v, "id");
  if (!id) return fail(id.error());
  auto model = read_opt_string(*v, "model");
  if (!model) return fail(model.error());
  auto stop = read_opt_string(*v, "stop_reason");
  if (!stop) return fail(stop.error());
  r.id = *id;
  r.model = *model;
  r.stop_reason = *stop;
  auto content = v->find("content");
  if (content == v->end()) return fail(SdkError::Serialization("missing field `content`"));
  if (!content->is_array()) return fail(type_error(*content, "a sequence"));
  for (const auto& b : *content) {
    if (!b.is_object()) return fail(type_error(b, "struct BedrockContentBlock"));
    auto type = read_string(b, "type");
    if (!type) return fail(type.error());
    auto t = read_opt_string(b, "text");
    if (!t) return fail(t.error());
    r.content.emplace_back(std::move(*type), std::move(*t));
  }
  auto u = v->find("usage");
  if (u != v->end() && !u->is_null()) {
    auto usage = anthropic::Usage::read(*u, "struct BedrockUsage");
    if (!usage) return fail(usage.error());
    r.usage = *usage;
  }
  return r;
}

}  // namespace

// Checks the access key before the secret, so with both unset the error names AWS_ACCESS_KEY_ID. A
// missing session token or region is no error here: the token is left out of the signature, and
// the region is missed later, in prepare_invocation, when the model id names none.
Result<BedrockConfig> BedrockConfig::from_env() {
  BedrockConfig c;
  auto key = env::get("AWS_ACCESS_KEY_ID");
  if (!key) {
    return fail(SdkError::InvalidConfiguration("AWS_ACCESS_KEY_ID must be set for Bedrock requests",
                                               "AWS_ACCESS_KEY_ID"));
  }
  auto secret = env::get("AWS_SECRET_ACCESS_KEY");
  if (!secret) {
    return fail(SdkError::InvalidConfiguration("AWS_SECRET_ACCESS_KEY must be set for Bedrock requests",
                                               "AWS_SECRET_ACCESS_KEY"));
  }
  c.credentials = {std::move(*key), std::move(*secret), env::get("AWS_SESSION_TOKEN")};
  c.region = env::get("AWS_REGION");
  c.retry = RetryConfig::from_env();
  c.timeout = std::chrono::seconds(30);
  return c;
}

// The ":" in "anthropic.x-v1:0" becomes "%3A". The region goes in as it is; prepare tests it with
// is_host_label before the URL is signed.
std::string invoke_url(std::string_view region, std::string_view model) {
  return fmt::format("https://bedrock-runtime.{}.amazonaws.com/model/{}/invoke", region, percent::encode(model));
}

Result<BedrockInvocation> prepare_invocation(const GenerateRequest& request,
                                             const std::optional<std::string>& configured_region) {
  if (request.messages.empty()) {
    return fail(SdkError::InvalidConfiguration("at least one message is required for Bedrock requests"));
  }
  // A tool choice alone is refused too, even with no tools listed, because the body built below
  // has no place for either.
  if (!request.tools.empty() || request.tool_choice) {
    return fail(SdkError::InvalidConfiguration("Bedrock provider does not yet support tool calls in this SDK"));
  }
  BedrockInvocation inv;
  // "bedrock/us-east-1/anthropic.x" loses its prefix at the first slash (position 7) and splits at
  // the next into region and model. "bedrock/anthropic.x" and "anthropic.x" leave no slash in rest
  // and take the configured region. "us-east-1/anthropic.x" fails, because whatever stands before
  // the first slash must be the provider name.
  std::string_view id = utf8::trim(request.model);
  auto slash = id.find('/');
  // A bare id ("anthropic.claude-...") is the model in the configured region.
  std::string_view rest = id;
  if (slash != std::string_view::npos) {
    std::string_view head = id.substr(0, slash);
    if (head != kProvider) {
      return fail(model_error(
          fmt::format("Bedrock provider expects model ids prefixed with `{}/`; got `{}`", kProvider, head)));
    }
    rest = id.substr(slash + 1);
  }
  // A region in the id wins over the configured one. Further slashes stay in the model name and
  // are encoded with it.
  if (auto second = rest.find('/'); second != std::string_view::npos) {
    inv.region = std::string(utf8::trim(rest.substr(0, second)));
    inv.model = std::string(utf8::trim(rest.substr(second + 1)));
    if (inv.region.empty() || inv.model.empty()) {
      return fail(model_error("Bedrock model id must be in the form `bedrock/<region>/<model>`"));
    }
  } else if (configured_region) {
    inv.region = *configured_region;
    inv.model = std::string(utf8::trim(rest));
  } else {
    return fail(model_error("Bedrock model id must include a region (bedrock/<region>/<model>)"));
  }
  inv.url = invoke_url(inv.region, inv.model);
  if (!inv.model.starts_with("anthropic.")) {
    return fail(model_error(fmt::format("Bedrock provider currently supports anthropic models only; got `{}`",
                                        inv.model)));
  }
  json::Value messages = json::Value::array();
  // System messages are left out because Anthropic takes them in the separate "system" field,
  // filled below. A role other than User is sent as "assistant".
  for (const auto& m : request.messages) {
    if (m.role == MessageRole::System) continue;
    messages.push_back(json::Value{{"content", json::Value::array({text_block(m.content)})},
                                   {"role", m.role == MessageRole::User ? "user" : "assistant"}});
  }
  if (messages.empty()) {
    return fail(
        SdkError::InvalidConfiguration("Bedrock anthropic requests require at least one user or assistant message"));
  }
  json::Value system = json::Value::array();
  if (request.system_prompt) system.push_back(text_block(*request.system_prompt));
  for (std::string_view text : system_message_texts(request)) system.push_back(text_block(std::string(text)));
  // The wanted format is asked for in words, as the last system block; the body carries no format
  // field. A JsonSchema kind without a schema adds no instruction.
  const auto& format = request.config.response_format;
  if (format.kind == ResponseFormat::Kind::JsonObject) {
    system.push_back(text_block("Please respond with a valid JSON object."));
  } else if (format.kind == ResponseFormat::Kind::JsonSchema && format.json_schema) {
    system.push_back(text_block(fmt::format("Respond with a JSON object matching the following schema (strict={}):\n{}",
                                            format.json_schema->strict ? "true" : "false",
                                            json::write_pretty(format.json_schema->schema))));
  }
  const auto& c = request.config;
  uint32_t max_tokens = 1024;
  // Limits 0 and 1 both give 1, 2 stays 2, and an unset limit gives 1024. Anthropic requires
  // max_tokens, hence the default.
  if (c.max_tokens) max_tokens = *c.max_tokens < 2 ? 1 : *c.max_tokens;
  // A free value: its keys are written in ascending byte order.
  json::Value body = json::Value::object();
  body["anthropic_version"] = "bedrock-2023-05-31";
  body["max_tokens"] = max_tokens;
  body["messages"] = std::move(messages);
  if (!system.empty()) body["system"] = std::move(system);
  if (c.temperature) body["temperature"] = widened(*c.temperature);
  if (c.top_p) body["top_p"] = widened(*c.top_p);
  try {
    inv.body = json::write(body);
  } catch (const std::exception& e) {
    return fail(SdkError::Other(fmt::format("failed to serialize Bedrock payload: {}", e.what())));
  }
  return inv;
}

// One attempt, and a send that got no answer (time-out included) is reported
// as Bedrock always has: an Other error carrying the client's description.
const RetryConfig& BedrockProvider::retry_config() const {
  // Another attempt would resend a signature made for an earlier moment. The object is a local
  // static because a reference to it is returned.
  static const RetryConfig single_attempt{
      .max_retries = 0,
      .transport_error = [](const HttpError& e) {
        return SdkError::Other(fmt::format("Bedrock request failed: {}", e.text));
      }};
  return single_attempt;
}

bool BedrockProvider::redirect_for_testing(std::string origin) {
  for (std::string_view loopback : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    // The origin must begin with one of these prefixes, colon included, and hold no "/" after it,
    // because prepare appends the signed path directly. A refused origin leaves test_origin_ as it
    // was.
    if (origin.starts_with(loopback) && origin.find('/', loopback.size()) == std::string::npos) {
      test_origin_ = std::move(origin);
      return true;
    }
  }
  return false;
}

Result<PreparedCall> BedrockProvider::prepare(const GenerateRequest& request, bool) const {
  auto inv = prepare_invocation(request, config_.region);
  if (!inv) return fail(inv.error());
  if (!is_host_label(inv->region)) {
    return fail(SdkError::Other(
        fmt::format("invalid Bedrock URL: region `{}` may hold only ASCII letters, digits and '-'", inv->region)));
  }
  auto signed_request =
      sign_post(inv->url, inv->region, kService, inv->body, config_.credentials, std::chrono::system_clock::now());
  if (!signed_request) return fail(signed_request.error());
  PreparedCall call;
  // The test origin replaces scheme, host and port but keeps the path; the Host header still names
  // the Bedrock host, as that is what was signed.
  call.http.url = test_origin_ ? *test_origin_ + signed_request->url.path : signed_request->url.serialize();
  call.http.headers = std::move(signed_request->headers);
  // The signature covers a hash of this body, so its bytes must go out unchanged.
  call.http.body = std::move(inv->body);
  call.model = std::move(inv->model);
  return call;
}

// An error answer has already become an LmApi error with the service's
// message: what arrives here is a 2xx answer.
rt::Task<Result<GenerateResponse>> BedrockProvider::read_response(HttpResponse response, const PreparedCall&,
                                                                  const GenerateRequest& request) const {
  auto decoded = co_await read_answer(response, "Bedrock", read_response_document,
                                      [](const json::Value& document, std::string_view body) {
                                        return stream_error_event(kProvider, *json::find(document, "error"), body);
                                      });
  if (!decoded) co_return fail(decoded.error());
  GenerateResponse r;
  // Texts are joined in order with no separator, whatever the block type: "Hel" and "lo" give
  // "Hello".
  for (const auto& [type, t] : decoded->content) {
    if (t) r.text += *t;
  }
  // Runs on the joined text, since a JSON object may be spread over several blocks. A failure here
  // fails the call although the model did answer.
  auto object = structured_object(r.text, request.config.response_format);
  if (!object) co_return fail(object.error());
  r.object = std::move(*object);
  r.usage = anthropic::convert_usage(decoded->usage);
  r.id = decoded->id.value_or("");
  r.model = decoded->model.value_or("");
  r.finish_reason = decoded->stop_reason;
  co_return r;
}

}  // namespace kavro::lm::bedrock
