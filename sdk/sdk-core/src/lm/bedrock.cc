/*
 * Turns a provider-neutral generation request into one signed POST to an Anthropic model on
 * Bedrock and decodes the JSON answer. generate drives the path: prepare_invocation checks the
 * request and builds URL and body, is_host_label vets the region, invoke_signed signs and sends,
 * and parse_response reads the accepted answer into optional fields that are then mapped to a
 * GenerateResponse. stream runs that same path to its end and wraps the result in a
 * CompletedSource. Failures travel as Result values, and the first one ends the call.
 */
#include "lm/bedrock.h"

#include <cmath>

#include <fmt/format.h>

#include "lm/openai_common.h"
#include "util/env.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace kavro::lm::bedrock {

namespace {

using openai_common::type_error;

constexpr std::string_view kProvider = "bedrock";
constexpr std::string_view kService = "bedrock";

SdkError model_error(std::string message) { return SdkError::InvalidConfiguration(std::move(message), "model"); }

// A region becomes part of the host name: only a plain DNS label may stand there.
bool is_host_label(std::string_view region) {
  // An empty region would leave an empty label in the host name, so it fails before the loop,
  // which would otherwise accept it.
  if (region.empty()) return false;
  for (char c : region) {
    // The ranges are spelled out so the answer depends neither on the locale nor on the sign of
    // char. A '.', '/', ':' or '@' fails here, so "us-east-1" passes and "us.east" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

json::Value text_block(std::string text) { return json::Value{{"text", std::move(text)}, {"type", "text"}}; }

// A 32-bit value widened to the double it equals; non-finite values as null.
json::Value widened(float x) {
  // JSON has no number for NaN or infinity.
  if (!std::isfinite(x)) return json::Value(nullptr);
  // The widening is exact, so 0.7f goes on as about 0.699999988, not as 0.7.
  return json::Value(static_cast<double>(x));
}

// Each count is optional so that one the service left out stays distinct from a reported zero;
// convert_usage relies on this.
struct BedrockUsage {
  std::optional<uint32_t> input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens;
};

struct BedrockAnthropicResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  // The text is optional because a block may carry none; generate skips such blocks.
  std::vector<std::pair<std::string, std::optional<std::string>>> content;  // (type, text)
  std::optional<std::string> stop_reason;
  std::optional<BedrockUsage> usage;
};

// Reads the fields in a fixed order (id, model, stop_reason, content, usage), and the first one
// that does not fit decides the error. Members not named here are ignored.
Result<BedrockAnthropicResponse> parse_response(std::string_view text) {
  using namespace openai_common;
  auto v = json::parse(text);
  if (!v) return fail(v.error());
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
  // content is the one top-level field that must be present. An empty array is accepted and ends
  // as an empty text.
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
  // A null usage counts as absent, while any other non-object fails the whole answer.
  if (u != v->end() && !u->is_null()) {
    if (!u->is_object()) return fail(type_error(*u, "struct BedrockUsage"));
    BedrockUsage usage;
    for (auto [key, slot] : {std::pair{"input_tokens", &usage.input_tokens},
                             std::pair{"output_tokens", &usage.output_tokens},
                             std::pair{"cache_creation_input_tokens", &usage.cache_creation_input_tokens},
                             std::pair{"cache_read_input_tokens", &usage.cache_read_input_tokens}}) {
      auto n = read_opt_u32(*u, key);
      if (!n) return fail(n.error());
      *slot = *n;
    }
    r.usage = usage;
  }
  return r;
}

// Folds the cache counts into the input count. With input 10, cache creation 200, cache read 3000
// and output 50, input becomes 3210 and total 3260, while the two cache counts are also kept on
// their own. Without an input count, input and total stay unset even if cache counts came.
std::optional<Usage> convert_usage(const std::optional<BedrockUsage>& u) {
  if (!u) return std::nullopt;
  Usage out;
  if (u->input_tokens) {
    out.input_tokens = *u->input_tokens + u->cache_creation_input_tokens.value_or(0) +
                       u->cache_read_input_tokens.value_or(0);
  }
  out.output_tokens = u->output_tokens;
  if (out.input_tokens && out.output_tokens) out.total_tokens = *out.input_tokens + *out.output_tokens;
  out.cached_tokens = u->cache_read_input_tokens;
  out.cache_creation_tokens = u->cache_creation_input_tokens;
  return out;
}

// The one-item stream of a Bedrock call.
class CompletedSource final : public ChunkSource {
 public:
  explicit CompletedSource(GenerateResponse r) : response_(std::move(r)) {}
  rt::Task<std::optional<Result<StreamChunk>>> next() override {
    if (!response_) co_return std::nullopt;
    auto r = std::move(*response_);
    // Moving out of the value leaves the optional engaged, so it must be reset; otherwise a second
    // call would yield a moved-from response instead of the end of the stream.
    response_.reset();
    co_return Result<StreamChunk>(StreamChunk::completed(std::move(r)));
  }

 private:
  std::optional<GenerateResponse> response_;
};

}  // namespace

// Both key variables are required. The session token and region may be missing; without a region,
// each model id has to name its own.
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

std::string invoke_url(std::string_view region, std::string_view model) {
  // The region goes into the host as given, so a caller must vet it before the URL is used, as
  // generate does with is_host_label.
  return fmt::format("https://bedrock-runtime.{}.amazonaws.com/model/{}/invoke", region, percent::encode(model));
}

Result<BedrockInvocation> prepare_invocation(const GenerateRequest& request,
                                             const std::optional<std::string>& configured_region) {
  if (request.messages.empty()) {
    return fail(SdkError::InvalidConfiguration("at least one message is required for Bedrock requests"));
  }
  if (!request.tools.empty() || request.tool_choice) {
    return fail(SdkError::InvalidConfiguration("Bedrock provider does not yet support tool calls in this SDK"));
  }
  BedrockInvocation inv;
  std::string_view id = utf8::trim(request.model);
  auto slash = id.find('/');
  if (slash == std::string_view::npos) {
    return fail(model_error(fmt::format("Bedrock model ids must be prefixed with `{}/`", kProvider)));
  }
  std::string_view head = id.substr(0, slash);
  if (head != kProvider) {
    return fail(model_error(
        fmt::format("Bedrock provider expects model ids prefixed with `{}/`; got `{}`", kProvider, head)));
  }
  // A second slash separates region from model, and a region named there wins over the configured
  // one. "bedrock/us-east-1/anthropic.x" gives region "us-east-1" and model "anthropic.x";
  // "bedrock/anthropic.x" takes the configured region. Further slashes stay in the model name.
  std::string_view rest = id.substr(slash + 1);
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
  // The match is on the very start of the name, so "us.anthropic.x" is refused, and so is the
  // empty model that "bedrock/" leaves when a region is configured.
  if (!inv.model.starts_with("anthropic.")) {
    return fail(model_error(fmt::format("Bedrock provider currently supports anthropic models only; got `{}`",
                                        inv.model)));
  }
  json::Value messages = json::Value::array();
  for (const auto& m : request.messages) {
    // System entries do not become turns; the system text is built below from system_prompt and
    // the response format alone.
    if (m.role == MessageRole::System) continue;
    messages.push_back(json::Value{{"content", json::Value::array({text_block(m.content)})},
                                   {"role", m.role == MessageRole::User ? "user" : "assistant"}});
  }
  // Reached when the request held only system entries, which the first check lets through.
  if (messages.empty()) {
    return fail(
        SdkError::InvalidConfiguration("Bedrock anthropic requests require at least one user or assistant message"));
  }
  json::Value system = json::Value::array();
  if (request.system_prompt) system.push_back(text_block(*request.system_prompt));
  const auto& format = request.config.response_format;
  // The JSON format is asked for in words, as a system block after the caller's own prompt. A
  // schema format without a schema adds nothing.
  if (format.kind == ResponseFormat::Kind::JsonObject) {
    system.push_back(text_block("Please respond with a valid JSON object."));
  } else if (format.kind == ResponseFormat::Kind::JsonSchema && format.json_schema) {
    system.push_back(text_block(fmt::format("Respond with a JSON object matching the following schema (strict={}):\n{}",
                                            format.json_schema->strict ? "true" : "false",
                                            json::write_pretty(format.json_schema->schema))));
  }
  const auto& c = request.config;
  uint32_t max_tokens = 1024;
  // Unset gives 1024, a given 0 or 1 gives 1, and anything from 2 up is kept, so the body never
  // asks for zero tokens.
  if (c.max_tokens) max_tokens = *c.max_tokens < 2 ? 1 : *c.max_tokens;
  // A free value: its keys are written in ascending byte order.
  json::Value body = json::Value::object();
  body["anthropic_version"] = "bedrock-2023-05-31";
  body["max_tokens"] = max_tokens;
  body["messages"] = std::move(messages);
  if (!system.empty()) body["system"] = std::move(system);
  if (c.temperature) body["temperature"] = widened(*c.temperature);
  if (c.top_p) body["top_p"] = widened(*c.top_p);
  // A throw from the writer becomes a failed Result, like the other failures of this function.
  try {
    inv.body = json::write(body);
  } catch (const std::exception& e) {
    return fail(SdkError::Other(fmt::format("failed to serialize Bedrock payload: {}", e.what())));
  }
  return inv;
}

Result<BedrockProvider> BedrockProvider::make(BedrockConfig config) {
  // The client is built from the timeout before config is moved into the provider.
  auto client = build_http_client(config.timeout);
  if (!client) return fail(client.error());
  BedrockProvider p;
  p.config_ = std::move(config);
  p.client_ = std::move(*client);
  return p;
}

Result<BedrockProvider> BedrockProvider::from_env() {
  auto c = BedrockConfig::from_env();
  if (!c) return fail(c.error());
  return make(std::move(*c));
}

bool BedrockProvider::redirect_for_testing(std::string origin) {
  for (std::string_view loopback : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    // What follows the prefix may hold no slash, because invoke_signed appends the URL's path
    // straight to this origin.
    if (origin.starts_with(loopback) && origin.find('/', loopback.size()) == std::string::npos) {
      test_origin_ = std::move(origin);
      return true;
    }
  }
  return false;
}

// The parameters are references held across a suspension, so the caller must keep the strings
// alive until the task ends; generate does so by keeping the invocation in its own frame.
rt::Task<Result<HttpResponse>> BedrockProvider::invoke_signed(const std::string& url, const std::string& region,
                                                              const std::string& body) const {
  auto signed_request =
      sign_post(url, region, kService, body, config_.credentials, std::chrono::system_clock::now());
  if (!signed_request) co_return fail(signed_request.error());
  HttpRequest r;
  r.method = "POST";
  r.url = signed_request->url.serialize();
  if (test_origin_) r.url = *test_origin_ + signed_request->url.path;
  r.headers = std::move(signed_request->headers);
  // The signature covers a hash of the payload, so these must be the very bytes given to
  // sign_post.
  r.body = body;
  auto response = co_await client_.send(std::move(r));
  if (!response) co_return fail(SdkError::Other(fmt::format("Bedrock request failed: {}", response.error().text)));
  co_return std::move(*response);
}

rt::Task<Result<GenerateResponse>> BedrockProvider::generate(GenerateRequest request) {
  auto inv = prepare_invocation(request, config_.region);
  if (!inv) co_return fail(inv.error());
  // Must come before invoke_signed, so that a region with other characters never reaches signing
  // or the network.
  if (!is_host_label(inv->region)) {
    co_return fail(SdkError::Other(fmt::format(
        "invalid Bedrock URL: region `{}` may hold only ASCII letters, digits and '-'", inv->region)));
  }
  auto response = co_await invoke_signed(inv->url, inv->region, inv->body);
  if (!response) co_return fail(response.error());
  // An error answer carries the service's message, never an empty success.
  auto accepted = co_await classify_response(std::move(*response), kProvider);
  if (!accepted) co_return fail(to_sdk_error(accepted.error(), kProvider));
  auto decoded = co_await openai_common::read_answer(*accepted, "Bedrock", parse_response);
  if (!decoded) co_return fail(decoded.error());
  GenerateResponse r;
  // Joins the texts in order with no separator and whatever the block type: "Hel" and "lo" give
  // "Hello".
  for (const auto& [type, t] : decoded->content) {
    if (t) r.text += *t;
  }
  // Needs the complete joined text. If the structured object cannot be had from it, the call fails
  // and the text is not returned.
  auto object = openai_common::structured_object(r.text, request.config.response_format);
  if (!object) co_return fail(object.error());
  r.object = std::move(*object);
  r.usage = convert_usage(decoded->usage);
  // A missing id or model becomes an empty string, while a missing stop reason stays unset.
  r.id = decoded->id.value_or("");
  r.model = decoded->model.value_or("");
  r.finish_reason = decoded->stop_reason;
  co_return r;
}

// Nothing is handed out until the whole answer has arrived. Every failure therefore shows up here,
// in place of a handle, and the stream itself never yields an error item.
rt::Task<Result<StreamHandle>> BedrockProvider::stream(GenerateRequest request) {
  auto r = co_await generate(std::move(request));
  if (!r) co_return fail(r.error());
  co_return StreamHandle(std::make_unique<CompletedSource>(std::move(*r)));
}

}  // namespace kavro::lm::bedrock
