// AWS Bedrock: Anthropic models through Bedrock's model invocation endpoint
// ("bedrock/<region>/<model>", or "bedrock/<model>" and the bare "<model>"
// with AWS_REGION), the request signed with SigV4 (sigv4.h). Built on the HTTP
// provider skeleton (lm/core/http_provider.h), but it makes one attempt per
// call (no retry), sets no per-call time-out, records no span and no cost,
// sends no tools, and streams by running generate and handing out the result
// as one completed chunk. A transport failure is classified as for every
// provider.
//
// The model name is percent-encoded into its path segment and the region must
// be a plain host label, so neither can move the request to another host or
// path. An HTTP error answer is an LmApi error with the service's message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lm/core/http_provider.h"
#include "lm/core/interface.h"
#include "lm/core/retry.h"
#include "lm/providers/bedrock/sigv4.h"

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

class BedrockProvider : public HttpProvider<BedrockProvider, BedrockConfig> {
 public:
  static constexpr std::string_view kProvider = "bedrock";
  static constexpr bool kTraced = false;
  static constexpr bool kStreams = false;

  // One signed attempt per call: the request is signed for the moment it is
  // prepared, and the configured retry settings are kept but not used.
  const RetryConfig& retry_config() const;
  // The client's time-out applies, never a per-call one.
  std::optional<std::chrono::milliseconds> call_timeout(const GenerateRequest&) const { return std::nullopt; }

  bool redirect_for_testing(std::string origin);

 private:
  KAVRO_LM_HTTP_PROVIDER_STEPS(BedrockProvider, BedrockConfig);
  std::optional<std::string> test_origin_;
};

}  // namespace kavro::lm::bedrock
