// The OpenAI embeddings client: configuration, one POST per batch, the error
// texts of the embeddings API, and the checks that pair every vector with its
// text.
#include "lm/providers/openai/embedder.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "http/url.h"
#include "lm/core/provider_call.h"
#include "log/log.h"
#include "util/env.h"
#include "util/utf8.h"

namespace kavro::lm::embedder {

namespace {

constexpr std::string_view kTarget = "kavro_sdk_core::lm::embedder";

// Refuses bytes 0 to 31 and 127, tab excepted, so that a carriage return or line feed in a setting
// cannot end one header line and start another. The loop variable is unsigned so that the bytes of
// non-ASCII UTF-8 text compare as 128 and up and pass, where a signed char would make them
// negative and fail them.
bool has_control(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// Keeps an absent value apart from an empty one in error texts: None against Some(""). The opening
// quote comes from `q` and the closing one from the format string. Only quotes and backslashes are
// escaped, so a"b becomes Some("a\"b").
std::string debug_opt(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string q = "\"";
  for (char c : *s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return fmt::format("Some({}\")", q);
}

}  // namespace

// Used in both directions: embed_batch() sends the name as the body's model, and from_env()
// matches OPENAI_EMBEDDING_MODEL against it. Changing a name here also changes which setting is
// accepted.
std::string_view wire_name(OpenAiEmbeddingModel m) {
  switch (m) {
    case OpenAiEmbeddingModel::TextEmbedding3Small: return "text-embedding-3-small";
    case OpenAiEmbeddingModel::TextEmbedding3Large: return "text-embedding-3-large";
    case OpenAiEmbeddingModel::TextEmbeddingAda002: return "text-embedding-ada-002";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "text-embedding-3-small";
}

// A new enumerator falls into the 1536 branch unless it is handled here. The request body asks for
// no particular length, so these numbers have to match what the service returns by default.
std::size_t model_dimension(OpenAiEmbeddingModel m) {
  return m == OpenAiEmbeddingModel::TextEmbedding3Large ? 3072 : 1536;
}

// Only a missing key is an error; the other variables leave the struct's defaults in place. The
// timeout is not read from the environment and stays at 30000 ms.
Result<OpenAiEmbedderConfig> OpenAiEmbedderConfig::from_env() {
  auto key = env::get("OPENAI_API_KEY");
  if (!key) return fail(SdkError::InvalidConfiguration("OPENAI_API_KEY must be set", "OPENAI_API_KEY"));
  OpenAiEmbedderConfig c;
  c.api_key = std::move(*key);
  if (auto v = env::get_nonblank("OPENAI_BASE_URL")) c.base_url = std::move(*v);
  if (auto v = env::get("OPENAI_EMBEDDING_MODEL")) {
    bool matched = false;
    for (auto m : {OpenAiEmbeddingModel::TextEmbedding3Small, OpenAiEmbeddingModel::TextEmbedding3Large,
                   OpenAiEmbeddingModel::TextEmbeddingAda002}) {
      // The match is exact, so Text-Embedding-3-Large with capitals is unknown: it logs the
      // warning and keeps TextEmbedding3Small.
      if (*v == wire_name(m)) {
        c.model = m;
        matched = true;
      }
    }
    if (!matched) log::warn(kTarget, "Unknown OPENAI_EMBEDDING_MODEL '{}', using default", *v);
  }
  c.organization = env::get_nonblank("OPENAI_ORGANIZATION");
  c.project = env::get_nonblank("OPENAI_PROJECT");
  return c;
}

// The connection limit is put on after open() has succeeded and before the embedder is handed out,
// so no request runs without it. When open() fails, the shared pointer drops the unfinished
// object.
Result<std::shared_ptr<OpenAiEmbedder>> OpenAiEmbedder::make(OpenAiEmbedderConfig config) {
  auto e = std::make_shared<OpenAiEmbedder>();
  if (auto st = e->open(std::move(config)); !st) return fail(st.error());
  // Every memory save and search embeds one text: a burst of them shares a
  // few kept-alive connections and queues for them, instead of opening a
  // socket (and a descriptor) per call.
  e->client_ = e->client_.with_connection_limit(kMaxConnections);
  return e;
}

Result<std::shared_ptr<OpenAiEmbedder>> OpenAiEmbedder::from_env() {
  auto c = OpenAiEmbedderConfig::from_env();
  if (!c) return fail(c.error());
  return make(std::move(*c));
}

// Checks the shape of each entry first, then sorts, then checks the count and the positions.
// Indexes 2, 0, 1 with `expected` 3 come out as 0, 1, 2. An empty array with `expected` 0 gives an
// empty result, not an error.
Result<std::vector<std::vector<float>>> order_embeddings(const json::Value& data, std::size_t expected) {
  if (!data.is_array()) return fail(SdkError::Serialization("invalid type for `data`, expected a sequence"));
  std::vector<std::pair<uint64_t, std::vector<float>>> entries;
  for (const auto& d : data) {
    if (!d.is_object()) return fail(SdkError::Serialization("invalid type for embedding entry, expected a map"));
    auto idx = d.find("index");
    if (idx == d.end()) return fail(SdkError::Serialization("missing field `index`"));
    // A non-negative index may be held as a signed integer, so both kinds are accepted. A negative
    // one has to be refused here, before get<uint64_t>() would turn -1 into a huge index.
    if (!idx->is_number_unsigned() && !(idx->is_number_integer() && idx->get<int64_t>() >= 0)) {
      return fail(SdkError::Serialization("invalid type for `index`, expected usize"));
    }
    auto emb = d.find("embedding");
    if (emb == d.end()) return fail(SdkError::Serialization("missing field `embedding`"));
    if (!emb->is_array()) return fail(SdkError::Serialization("invalid type for `embedding`, expected a sequence"));
    std::vector<float> vec;
    vec.reserve(emb->size());
    for (const auto& x : *emb) {
      if (!x.is_number()) return fail(SdkError::Serialization("invalid type for embedding value, expected f32"));
      vec.push_back(static_cast<float>(x.get<double>()));
    }
    entries.emplace_back(idx->get<uint64_t>(), std::move(vec));
  }
  // Compares the indexes alone. After sorting, a complete answer has index i at position i, which
  // the loop below relies on.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Vectors are stored against their texts by position: a missing, repeated or
  // extra index would pair a vector with the wrong text.
  if (entries.size() != expected) {
    return fail(SdkError::Serialization(
        fmt::format("expected {} embeddings, the answer holds {}", expected, entries.size())));
  }
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With the count already equal to `expected`, this test proves that each index occurs once.
    // Indexes 0, 0, 2 pass the count for three texts but fail at i = 1, where the entry holds 0.
    if (entries[i].first != i) {
      return fail(SdkError::Serialization(fmt::format("embedding index {} missing or repeated in the answer", i)));
    }
    out.push_back(std::move(entries[i].second));
  }
  return out;
}

rt::Task<Result<std::vector<std::vector<float>>>> OpenAiEmbedder::embed_batch(std::vector<std::string> texts) {
  const std::string url = http::join_url(config_.base_url, "embeddings");
  // The key, organization and project become header values as they stand, so they are checked
  // before a request is built. These errors name the setting and leave out its value, so they need
  // no masking.
  if (has_control(config_.api_key)) {
    co_return fail(SdkError::InvalidConfiguration("Invalid API key format", "api_key"));
  }
  if (config_.organization && has_control(*config_.organization)) {
    co_return fail(SdkError::InvalidConfiguration("Invalid organization format", "organization"));
  }
  if (config_.project && has_control(*config_.project)) {
    co_return fail(SdkError::InvalidConfiguration("Invalid project format", "project"));
  }
  HttpRequest req;
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", config_.api_key));
  if (config_.organization) req.headers.emplace_back("OpenAI-Organization", *config_.organization);
  if (config_.project) req.headers.emplace_back("OpenAI-Project", *config_.project);
  json::Record body = json::Record::object();
  // Copied rather than moved, because the number of texts is needed again once the answer is in.
  body["input"] = texts;
  body["model"] = std::string(wire_name(config_.model));
  // Asks for plain arrays of numbers. order_embeddings() rejects an `embedding` that is not an
  // array, so a base64 string would fail there.
  body["encoding_format"] = "float";
  req.body = json::write(body);
  log::debug(kTarget, "Sending embedding request for {} texts to {}", texts.size(), http::redact_url(url));

  // The answer may quote what it was sent (the key, the URL): masked in
  // every error built from it.
  const auto secrets = http::request_secrets(req);
  // Holds `secrets` by reference, which stays valid across the co_awaits because both live in the
  // coroutine's frame. Error returns from here on go through it.
  auto redacted = [&secrets](SdkError e) {
    return fail(std::move(e).map_texts([&](std::string t) { return secrets.apply(std::move(t)); }));
  };
  // The request is given away here, so its secrets had to be collected beforehand.
  auto sent = co_await client_.send(std::move(req));
  if (!sent) co_return redacted(SdkError::Other(fmt::format("Embedding request failed: {}", sent.error().text)));
  const uint16_t status = sent->status();
  if (status < 200 || status > 299) {
    // The error body is read with a limit of 1 << 20 = 1048576 bytes. If reading fails, the text
    // stays empty and the caller still learns the status.
    auto text = co_await sent->text(1u << 20);
    std::string body_text = text ? std::move(*text) : std::string();
    auto v = json::parse(body_text);
    if (v && v->is_object() && v->contains("error") && (*v)["error"].is_object()) {
      const json::Value& e = (*v)["error"];
      auto message = read_string(e, "message");
      auto type = read_opt_string(e, "type");
      auto code = read_opt_string(e, "code");
      // `type` and `code` may be absent and then print as None, but a field that cannot be read
      // drops through to the general text below, with the status and the raw body.
      if (message && type && code) {
        co_return redacted(SdkError::Other(fmt::format("OpenAI API error: {} (type: {}, code: {})", *message,
                                                   debug_opt(*type), debug_opt(*code))));
      }
    }
    co_return redacted(SdkError::Other(fmt::format("OpenAI API error ({}): {}", status_with_reason(status), body_text)));
  }
  auto text = co_await sent->text();
  if (!text) co_return redacted(SdkError::Other(fmt::format("Failed to parse embedding response: {}", text.error().text)));
  // Adds the common prefix but does not mask anything; callers wrap its result in redacted().
  auto parse_error = [](const SdkError& e) {
    return SdkError::Other(fmt::format("Failed to parse embedding response: {}", e.message()));
  };
  auto v = json::parse(*text);
  if (!v) co_return redacted(parse_error(v.error()));
  if (!v->is_object()) co_return redacted(parse_error(SdkError::Serialization("invalid type, expected a map")));
  auto model = read_string(*v, "model");
  if (!model) co_return redacted(parse_error(model.error()));
  auto usage = v->find("usage");
  if (usage == v->end()) co_return redacted(parse_error(SdkError::Serialization("missing field `usage`")));
  if (!usage->is_object()) co_return redacted(parse_error(SdkError::Serialization("invalid type for `usage`")));
  auto prompt = read_opt_u32(*usage, "prompt_tokens");
  auto total = read_opt_u32(*usage, "total_tokens");
  // Two layers are tested: the outer one says whether the field could be read, the inner one
  // whether it was there. The outer tests must come first, since the inner ones dereference them.
  if (!prompt || !total || !*prompt || !*total) {
    co_return redacted(parse_error(SdkError::Serialization("missing or invalid field in `usage`")));
  }
  auto data = v->find("data");
  if (data == v->end()) co_return redacted(parse_error(SdkError::Serialization("missing field `data`")));
  log::debug(kTarget, "Received {} embeddings (model: {}, tokens: {})", data->size(), *model, **total);
  // Gives an empty answer its own message before order_embeddings() would report a wrong count.
  // When no texts were sent, an empty array is a valid answer and goes on.
  if (data->is_array() && data->empty() && !texts.empty()) co_return redacted(SdkError::Other("Empty embedding response"));
  auto ordered = order_embeddings(*data, texts.size());
  if (!ordered) co_return redacted(parse_error(ordered.error()));
  co_return std::move(*ordered);
}

// A batch of one: embed_batch() returns exactly as many vectors as texts, so the front one belongs
// to `text`. The emptiness test guards front().
rt::Task<Result<std::vector<float>>> OpenAiEmbedder::embed(std::string text) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  auto r = co_await embed_batch(std::move(texts));
  if (!r) co_return fail(r.error());
  if (r->empty()) co_return fail(SdkError::Other("Empty embedding response"));
  co_return std::move(r->front());
}

}  // namespace kavro::lm::embedder
