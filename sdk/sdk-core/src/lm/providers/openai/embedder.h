// Text embeddings: the Embedder operations the memory service holds, and the
// OpenAI embeddings client that implements them. One HTTP attempt per call,
// no span; a transport failure is classified as for every model provider
// (lm/core/errors.h), an error answer keeps the embeddings API's own texts. An answer is accepted only with exactly one vector per text, each
// index present once, so a vector can never be stored against the wrong text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/core/http_provider.h"
#include "lm/core/retry.h"
#include "runtime/runtime.h"

namespace kavro::lm::embedder {

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual rt::Task<Result<std::vector<float>>> embed(std::string text) = 0;
  virtual rt::Task<Result<std::vector<std::vector<float>>>> embed_batch(std::vector<std::string> texts) = 0;
  virtual std::size_t dimension() const = 0;
  virtual std::string provider_name() const = 0;
  virtual std::string model_name() const = 0;
};

enum class OpenAiEmbeddingModel : uint8_t { TextEmbedding3Small, TextEmbedding3Large, TextEmbeddingAda002 };
std::string_view wire_name(OpenAiEmbeddingModel m);
std::size_t model_dimension(OpenAiEmbeddingModel m);

struct OpenAiEmbedderConfig {
  std::string api_key;
  std::string base_url = "https://api.openai.com/v1";
  OpenAiEmbeddingModel model = OpenAiEmbeddingModel::TextEmbedding3Small;
  std::optional<std::string> organization;
  std::optional<std::string> project;
  std::chrono::milliseconds timeout{30000};

  static Result<OpenAiEmbedderConfig> from_env();
};

class OpenAiEmbedder final : public Embedder, public HttpEndpoint<OpenAiEmbedderConfig> {
 public:
  // Connections one embedder holds to its endpoint at a time; further calls
  // wait for one of them (http::HttpClient::with_connection_limit).
  static constexpr std::size_t kMaxConnections = 32;

  static Result<std::shared_ptr<OpenAiEmbedder>> from_env();
  static Result<std::shared_ptr<OpenAiEmbedder>> make(OpenAiEmbedderConfig config);

  rt::Task<Result<std::vector<float>>> embed(std::string text) override;
  rt::Task<Result<std::vector<std::vector<float>>>> embed_batch(std::vector<std::string> texts) override;
  std::size_t dimension() const override { return model_dimension(config_.model); }
  std::string provider_name() const override { return "openai"; }
  std::string model_name() const override { return std::string(wire_name(config_.model)); }
};

// Orders an embeddings answer's "data" entries by index and checks that they
// cover 0..expected-1 exactly once each.
Result<std::vector<std::vector<float>>> order_embeddings(const json::Value& data, std::size_t expected);

}  // namespace kavro::lm::embedder
