// The Chat Completions presets: each reads its key and base URL from the
// environment and configures the engine (prefix, authorization word, extra
// headers, model rewriting). No preset sends anything itself.
#include "lm/providers/openai/presets.h"

#include <fmt/format.h>

#include "lm/providers/openai/chat_format.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::lm {

namespace {


// The variable's name goes into both the message and the error's field, so a caller can tell which
// setting is missing.
Result<std::string> required_var(std::string_view name) {
  auto v = env::get(name);
  if (!v) return fail(SdkError::InvalidConfiguration(fmt::format("{} must be set", name), std::string(name)));
  return std::move(*v);
}

// Whether a preset's streams ask for usage ("stream_options"). Services that
// validate bodies strictly refuse the member outright (Mistral answers 422),
// and those that report usage unasked gain nothing from it: only the
// services known to take it ask.
enum class StreamUsage : bool { NotAsked, Asked };

// Shared by the presets that need no extra headers. The config starts from the key alone and
// everything else is set before make() takes it over, since later changes to `c` would not reach
// the engine. Without `auth_scheme`, the scheme the config came with is kept.
Result<openai_chat::OpenAiChatProvider> build_engine(std::string api_key, std::string base_url,
                                                     std::optional<std::string> prefix, StreamUsage usage,
                                                     std::optional<std::string> auth_scheme = std::nullopt) {
  auto c = openai_chat::OpenAiChatConfig::make(std::move(api_key));
  c.base_url = std::move(base_url);
  c.stream_usage = usage == StreamUsage::Asked;
  if (auth_scheme) c.auth_scheme = std::move(*auth_scheme);
  // The call consumes `c`, so its result has to be assigned back. An absent prefix is handed on as
  // well, not skipped.
  c = std::move(c).with_model_prefix(std::move(prefix));
  return openai_chat::OpenAiChatProvider::make(std::move(c));
}

// `Config` must be default-constructible and have `api_key` and `base_url` members that take a
// string. A missing key fails, while an unset or blank URL variable falls back to `default_url`.
template <class Config>
Result<Config> simple_from_env(std::string_view key_var, std::string_view url_var, std::string_view default_url) {
  auto key = required_var(key_var);
  if (!key) return fail(key.error());
  Config c;
  c.api_key = std::move(*key);
  c.base_url = env::get_nonblank(url_var).value_or(std::string(default_url));
  return c;
}

}  // namespace

// The name is rewritten before the engine sees the request. The request is held by value, so the
// caller's own copy keeps the name it was given.
rt::Task<Result<GenerateResponse>> PresetProvider::generate(GenerateRequest request) {
  request.model = rewrite_model(request.model);
  co_return co_await engine_.generate(std::move(request));
}

// Does not pass through generate(), so it has to do the same rewriting itself; otherwise one model
// name could reach the service in two forms.
rt::Task<Result<StreamHandle>> PresetProvider::stream(GenerateRequest request) {
  request.model = rewrite_model(request.model);
  co_return co_await engine_.stream(std::move(request));
}

// Defines three functions per preset: for Groq these are GroqConfig::from_env, GroqProvider::make
// and GroqProvider::from_env. The environment is read only in the from_env functions, so make()
// also serves a config filled in by hand. The arguments after the name are the key variable, the
// URL variable, the default URL, the model prefix and whether streams ask for usage.
#define KAVRO_LM_DEFINE_SIMPLE(Name, KEY, URL, DEFAULT, PREFIX, USAGE)                           \
  Result<Name##Config> Name##Config::from_env() {                                                \
    return simple_from_env<Name##Config>(KEY, URL, DEFAULT);                                     \
  }                                                                                              \
  Result<Name##Provider> Name##Provider::make(Name##Config config) {                             \
    auto e = build_engine(std::move(config.api_key), std::move(config.base_url), PREFIX, USAGE); \
    if (!e) return fail(e.error());                                                              \
    return Name##Provider(std::move(*e));                                                        \
  }                                                                                              \
  Result<Name##Provider> Name##Provider::from_env() {                                            \
    auto c = Name##Config::from_env();                                                           \
    if (!c) return fail(c.error());                                                              \
    return make(std::move(*c));                                                                  \
  }

// Xai and DeepSeek ask for usage in streams; the other four rows leave `stream_usage` false. A new
// row should start as NotAsked unless its service is known to accept the member, because a strict
// service would refuse the whole request.
KAVRO_LM_DEFINE_SIMPLE(Xai, "XAI_API_KEY", "XAI_BASE_URL", "https://api.x.ai/v1", "xai", StreamUsage::Asked)
KAVRO_LM_DEFINE_SIMPLE(Groq, "GROQ_API_KEY", "GROQ_BASE_URL", "https://api.groq.com/openai/v1", "groq",
                       StreamUsage::NotAsked)
KAVRO_LM_DEFINE_SIMPLE(DeepSeek, "DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL", "https://api.deepseek.com/v1", "deepseek",
                       StreamUsage::Asked)
KAVRO_LM_DEFINE_SIMPLE(Fireworks, "FIREWORKS_API_KEY", "FIREWORKS_BASE_URL",
                       "https://api.fireworks.ai/inference/v1", "fireworks", StreamUsage::NotAsked)
KAVRO_LM_DEFINE_SIMPLE(Mistral, "MISTRAL_API_KEY", "MISTRAL_BASE_URL", "https://api.mistral.ai/v1", "mistral",
                       StreamUsage::NotAsked)
KAVRO_LM_DEFINE_SIMPLE(Together, "TOGETHER_API_KEY", "TOGETHER_BASE_URL", "https://api.together.xyz/v1", "together",
                       StreamUsage::NotAsked)
#undef KAVRO_LM_DEFINE_SIMPLE

Result<LeptonConfig> LeptonConfig::from_env() {
  // The second name is tried only when the first is not set, so LEPTON_API_KEY wins if both are
  // present.
  auto key = env::get("LEPTON_API_KEY");
  if (!key) key = env::get("LEPTON_API_TOKEN");
  if (!key) {
    return fail(SdkError::InvalidConfiguration("LEPTON_API_KEY or LEPTON_API_TOKEN must be set", "LEPTON_API_KEY"));
  }
  // There is no default endpoint to fall back on, so a missing URL is an error here, unlike in the
  // other presets. A blank value is left for make() to refuse.
  auto url = env::get("LEPTON_BASE_URL");
  if (!url) url = env::get("LEPTON_API_BASE");
  if (!url) {
    return fail(SdkError::InvalidConfiguration("LEPTON_BASE_URL must be set to the OpenAI-compatible endpoint",
                                               "LEPTON_BASE_URL"));
  }
  // Filled by position: the key has to stay declared before the URL. Both are strings, so swapping
  // the members would still compile and send the key as the address.
  return LeptonConfig{std::move(*key), std::move(*url)};
}
Result<LeptonProvider> LeptonProvider::make(LeptonConfig config) {
  // Repeats the URL requirement for configs that did not come from from_env(). Trimming makes a
  // value of spaces count as missing.
  if (utf8::trim(config.base_url).empty()) {
    return fail(SdkError::InvalidConfiguration("Lepton provider requires LEPTON_BASE_URL or an explicit base URL",
                                               "base_url"));
  }
  auto e = build_engine(std::move(config.api_key), std::move(config.base_url), "lepton", StreamUsage::Asked);
  if (!e) return fail(e.error());
  return LeptonProvider(std::move(*e));
}
Result<LeptonProvider> LeptonProvider::from_env() {
  auto c = LeptonConfig::from_env();
  if (!c) return fail(c.error());
  return make(std::move(*c));
}

// Only the key is required. The URL and the authorization word have defaults, which an unset or
// blank variable leaves in force.
Result<BasetenConfig> BasetenConfig::from_env() {
  auto key = required_var("BASETEN_API_KEY");
  if (!key) return fail(key.error());
  BasetenConfig c;
  c.api_key = std::move(*key);
  c.base_url = env::get_nonblank("BASETEN_BASE_URL").value_or("https://inference.baseten.co/v1");
  // The word placed before the key in the authorization header. Setting BASETEN_AUTH_SCHEME to
  // Bearer, for example, replaces the default Api-Key.
  c.auth_scheme = env::get_nonblank("BASETEN_AUTH_SCHEME").value_or("Api-Key");
  return c;
}
// Passes build_engine() its optional last argument, so the config's scheme replaces the one the
// engine's config starts with.
Result<BasetenProvider> BasetenProvider::make(BasetenConfig config) {
  auto e = build_engine(std::move(config.api_key), std::move(config.base_url), "baseten", StreamUsage::Asked,
                        std::move(config.auth_scheme));
  if (!e) return fail(e.error());
  return BasetenProvider(std::move(*e));
}
Result<BasetenProvider> BasetenProvider::from_env() {
  auto c = BasetenConfig::from_env();
  if (!c) return fail(c.error());
  return make(std::move(*c));
}

// Has no failing path: with nothing set, it points at a server on the local machine and leaves the
// key empty.
Result<OllamaConfig> OllamaConfig::from_env() {
  OllamaConfig c;
  c.base_url = env::get_nonblank("OLLAMA_BASE_URL").value_or("http://localhost:11434/v1");
  c.api_key = env::get_nonblank("OLLAMA_API_KEY");
  return c;
}
Result<OllamaProvider> OllamaProvider::make(OllamaConfig config) {
  // The engine's config is built from a key string, so a fixed word stands in when none is set. A
  // local Ollama server does not check it, while a key from OLLAMA_API_KEY is sent as given, for
  // instance to a proxy in front of the server.
  auto e = build_engine(config.api_key.value_or("ollama"), std::move(config.base_url), "ollama", StreamUsage::Asked);
  if (!e) return fail(e.error());
  return OllamaProvider(std::move(*e));
}
Result<OllamaProvider> OllamaProvider::from_env() {
  auto c = OllamaConfig::from_env();
  if (!c) return fail(c.error());
  return make(std::move(*c));
}

// The referer and the application id are optional; left empty, they make no header at all in
// make().
Result<OpenRouterConfig> OpenRouterConfig::from_env() {
  auto key = required_var("OPENROUTER_API_KEY");
  if (!key) return fail(key.error());
  OpenRouterConfig c;
  c.api_key = std::move(*key);
  c.base_url = env::get_nonblank("OPENROUTER_BASE_URL").value_or("https://openrouter.ai/api/v1");
  c.referer = env::get_nonblank("OPENROUTER_REFERER");
  c.app_id = env::get_nonblank("OPENROUTER_APP_ID");
  return c;
}
// Builds the engine's config itself instead of calling build_engine(), because the extra headers
// must be added before OpenAiChatProvider::make() takes the config. `stream_usage` is not set here
// and keeps the value the config starts with.
Result<OpenRouterProvider> OpenRouterProvider::make(OpenRouterConfig config) {
  auto c = openai_chat::OpenAiChatConfig::make(std::move(config.api_key));
  c.base_url = std::move(config.base_url);
  c = std::move(c).with_model_prefix(std::nullopt);
  // OpenRouter uses these two headers to attribute requests to an application; they play no part
  // in authorization.
  if (config.referer) c = std::move(c).with_header("HTTP-Referer", *config.referer);
  if (config.app_id) c = std::move(c).with_header("X-Title", *config.app_id);
  auto e = openai_chat::OpenAiChatProvider::make(std::move(c));
  if (!e) return fail(e.error());
  return OpenRouterProvider(std::move(*e));
}
Result<OpenRouterProvider> OpenRouterProvider::from_env() {
  auto c = OpenRouterConfig::from_env();
  if (!c) return fail(c.error());
  return make(std::move(*c));
}
// Trims first, so that leading spaces cannot hide the prefix, then removes its 11 characters once.
// The rest may hold a slash of its own: " openrouter/openai/gpt-4o " becomes "openai/gpt-4o". The
// comparison is case-sensitive, and a name without the prefix is only trimmed.
std::string OpenRouterProvider::normalize_model(std::string_view model) {
  std::string_view t = utf8::trim(model);
  if (t.starts_with("openrouter/")) return std::string(t.substr(11));
  return std::string(t);
}

// HF_TOKEN, the variable Hugging Face's own tools read, is used only when HUGGINGFACE_API_KEY is
// not set. If both are missing, the error's field names the first.
Result<HuggingFaceConfig> HuggingFaceConfig::from_env() {
  auto key = env::get("HUGGINGFACE_API_KEY");
  if (!key) key = env::get("HF_TOKEN");
  if (!key) {
    return fail(SdkError::InvalidConfiguration("HUGGINGFACE_API_KEY or HF_TOKEN must be set", "HUGGINGFACE_API_KEY"));
  }
  HuggingFaceConfig c;
  c.api_key = std::move(*key);
  c.base_url = env::get_nonblank("HUGGINGFACE_BASE_URL").value_or("https://router.huggingface.co/v1");
  return c;
}
// No prefix is given to the engine: normalize_model() accepts two spellings, which a single prefix
// could not cover.
Result<HuggingFaceProvider> HuggingFaceProvider::make(HuggingFaceConfig config) {
  auto e = build_engine(std::move(config.api_key), std::move(config.base_url), std::nullopt, StreamUsage::Asked);
  if (!e) return fail(e.error());
  return HuggingFaceProvider(std::move(*e));
}
Result<HuggingFaceProvider> HuggingFaceProvider::from_env() {
  auto c = HuggingFaceConfig::from_env();
  if (!c) return fail(c.error());
  return make(std::move(*c));
}
// Removes at most one prefix, 3 characters for "hf/" or 12 for "huggingface/", and keeps the owner
// part that the service's model names carry: "hf/org/model" becomes "org/model". The offsets must
// match the literals' lengths, so change both together.
std::string HuggingFaceProvider::normalize_model(std::string_view model) {
  std::string_view t = utf8::trim(model);
  if (t.starts_with("hf/")) return std::string(t.substr(3));
  if (t.starts_with("huggingface/")) return std::string(t.substr(12));
  return std::string(t);
}

}  // namespace kavro::lm
