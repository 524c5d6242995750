// AWS Bedrock: Anthropic models through Bedrock's model invocation endpoint
// ("bedrock/<region>/<model>" or "bedrock/<model>" with AWS_REGION), the
// request signed with SigV4 (lm/sigv4.h). Unlike the other HTTP providers it
// makes one attempt per call (no retry), records no span and no cost, sends
// no tools, and streams by running generate and handing out the result as
// one completed chunk.
//
// The model name is percent-encoded into its path segment and the region must
// be a plain host label, so neither can move the request to another host or
// path. An HTTP error answer is an LmApi error with the service's message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lm/retry.h"
#include "lm/interface.h"
#include "lm/sigv4.h"

namespace kavro::lm::bedrock {

struct BedrockConfig {
  AwsCredentials credentials;
  std::optional<std::string> region;
  std::chrono::milliseconds timeout{30000};
  RetryConfig retry;  // read and kept; calls make a single attempt

  static Result<BedrockConfig> from_env();
};

// What one call sends: the URL (region and encoded model name inside), the
// region to sign for, and the JSON body.
struct BedrockInvocation {
  std::string url;
  std::string region;
  std::string model;  // the model name as given, before encoding
  std::string body;
};

// The regional runtime URL for a model name: "https://bedrock-runtime.{region}.amazonaws.com/model/{model}/invoke".
std::string invoke_url(std::string_view region, std::string_view model);

// Checks and body of a request, in the order the call makes them.
Result<BedrockInvocation> prepare_invocation(const GenerateRequest& request, const std::optional<std::string>& region);

class BedrockProvider : public LanguageModel {
 public:
  static Result<BedrockProvider> make(BedrockConfig config);
  static Result<BedrockProvider> from_env();

  rt::Task<Result<GenerateResponse>> generate(GenerateRequest request) override;
  rt::Task<Result<StreamHandle>> stream(GenerateRequest request) override;

  // Signs one POST and sends it; any HTTP answer is returned as it is.
  rt::Task<Result<HttpResponse>> invoke_signed(const std::string& url, const std::string& region,
                                               const std::string& body) const;

  const BedrockConfig& config() const { return config_; }

  // Test-only: sends every signed request to `origin` ("http://127.0.0.1:port")
  // instead of the URL's host; the request is signed for, and names in its Host
  // header, the real endpoint. Not reachable from configuration; only loopback
  // origins are taken (false otherwise, and nothing changes).
  bool redirect_for_testing(std::string origin);

 private:
  BedrockConfig config_;
  HttpClient client_;
  std::optional<std::string> test_origin_;
};

}  // namespace kavro::lm::bedrock
