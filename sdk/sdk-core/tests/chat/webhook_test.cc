/*
 * Exercises the three ways verify_webhook can end: true for a matching Slack signature, false for
 * one made with another secret, and an error when no verdict is possible. The sign helper computes
 * the expected signature with OpenSSL itself, over the timestamp and body, and the test puts the
 * result in the headers it hands to the verifier.
 */
#include "chat/webhook.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kavro::chat::webhook {
namespace {

using ::kavro::webhook::HeaderMap;
using ::kavro::webhook::WebhookError;

std::string sign(const std::string& secret, const std::string& base) {
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets len to 32 for SHA-256, so the loop below yields 64 hex digits and the result is 67
  // characters with its prefix.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(base.data()), base.size(), tag, &len);
  std::string out = "v0=";
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", tag[i]);
  return out;
}

TEST(VerifyWebhook, ReducesOutcomes) {
  const std::string secret = "s3cret";
  const std::string body = R"({"type":"url_verification","challenge":"c"})";
  // The window is 300 s, so reading the clock here and in the verifier agrees.
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const HeaderMap good = {{"x-slack-request-timestamp", ts},
                          {"x-slack-signature", sign(secret, "v0:" + ts + ":" + body)}};

  EXPECT_EQ(verify_webhook(Platform::Slack, secret, good, body), true);
  // A wrong secret gives a value holding false, not an error, so callers have to look at both.
  EXPECT_EQ(verify_webhook(Platform::Slack, "other", good, body), false);

  auto missing = verify_webhook(Platform::Slack, secret, {}, body);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "missing required header: x-slack-request-timestamp");

  // The signature is correct for timestamp 1000, which leaves the age as the reason for refusal.
  auto stale = verify_webhook(Platform::Slack, secret,
                              {{"x-slack-request-timestamp", "1000"},
                               {"x-slack-signature", sign(secret, "v0:1000:" + body)}},
                              body);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, WebhookError::Kind::TimestampOutOfTolerance);

  // These headers pass for Slack above, so the error comes from the platform alone.
  for (Platform p : {Platform::Teams, Platform::Discord, Platform::Telegram}) {
    auto r = verify_webhook(p, secret, good, body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WebhookError::Kind::UnsupportedScheme);
    EXPECT_EQ(r.error().to_string(), fmt::format("unsupported scheme: {}", platform_name(p)));
  }
}

}  // namespace
}  // namespace kavro::chat::webhook
