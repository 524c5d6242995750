// The skeleton every HTTP model provider shares, so a provider writes only
// what differs: how a request becomes an HTTP request, and how an answer
// becomes a response or a stream.
//
// HttpEndpoint<Config> owns the configuration and the HTTP client built from
// its `timeout` (TLS and the transfer thread are process-wide; building one is
// cheap), plus the test seam of the retry routine. Once built it is immutable
// and shared by concurrent calls.
//
// HttpProvider<Derived, Config> adds make/from_env and the generate/stream
// bodies. Derived supplies
//   static constexpr std::string_view kProvider;      // errors, retries, spans
//   Result<PreparedCall> prepare(const GenerateRequest&, bool streaming) const;
//   rt::Task<Result<GenerateResponse>> read_response(HttpResponse, const PreparedCall&,
//                                                    const GenerateRequest&) const;
//   StreamHandle open_stream(HttpResponse, PreparedCall&, const GenerateRequest&) const;
//                                                      // (only with kStreams)
// (KAVRO_LM_HTTP_PROVIDER_STEPS declares the three and befriends the
// skeleton), and may hide the traits below (kTraced, kStreams,
// kCostProvider, and what it carries: kCarriesPreviousResponse,
// kBuiltInTools), retry_config() (a provider that makes a single attempt) and
// call_timeout() (a provider that leaves the time-out to its client).
//
// A call does every check (input, model id, body) inside its span and before
// anything is sent, sends one prepared request through the retry routine, and
// reads the answer. The configured time-out bounds each attempt of a generate
// call as a whole; for a stream it bounds the wait for the answer's head and
// each silence after it (http::TimeoutScope::Idle). `Config` needs `timeout`, `retry` and, for from_env, a
// static `from_env()`.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "error.h"
#include "lm/core/errors.h"
#include "lm/core/interface.h"
#include "lm/core/provider_call.h"
#include "lm/core/retry.h"
#include "runtime/runtime.h"

namespace kavro::lm {

template <class Config>
class HttpEndpoint {
 public:
  const Config& config() const { return config_; }
  // Test seam for the retry routine's jitter and sleep.
  void set_retry_hooks(std::shared_ptr<const RetryHooks> hooks) { hooks_ = std::move(hooks); }

 protected:
  // Builds the client for `config`; the endpoint is unchanged on failure.
  Status open(Config config) {
    auto client = build_http_client(config.timeout);
    if (!client) return fail(client.error());
    config_ = std::move(config);
    client_ = std::move(*client);
    return {};
  }

  Config config_;
  HttpClient client_;
  std::shared_ptr<const RetryHooks> hooks_;
};

// One call ready to send: the request and the model id it settled on.
struct PreparedCall {
  HttpRequest http;
  std::string model;
};

template <class Derived, class Config>
class HttpProvider : public LanguageModel, public HttpEndpoint<Config> {
 public:
  // The call runs inside a GenAI span.
  static constexpr bool kTraced = true;
  // false: the provider has no streaming API, and a stream is the answer of
  // generate as one completed chunk.
  static constexpr bool kStreams = true;
  // The name calls are priced under; empty: kProvider.
  static constexpr std::string_view kCostProvider = {};
  // What the API carries of the options that change the answer (see
  // CarriedOptions): a request asking for more is refused before anything
  // is sent.
  static constexpr bool kCarriesPreviousResponse = false;
  static constexpr std::span<const BuiltInTool> kBuiltInTools = {};

  static Result<Derived> make(Config config) {
    Derived p;
    if (auto st = p.open(std::move(config)); !st) return fail(st.error());
    return p;
  }

  static Result<Derived> from_env() {
    auto c = Config::from_env();
    if (!c) return fail(c.error());
    return make(std::move(*c));
  }

  CarriedOptions carried_options() const override {
    return {Derived::kCarriesPreviousResponse, std::span<const BuiltInTool>(Derived::kBuiltInTools)};
  }

  rt::Task<Result<GenerateResponse>> generate(GenerateRequest request) override {
    auto run = [this, &request]() -> rt::Task<Result<GenerateResponse>> {
      if (auto st = refuse_uncarried_options(request, carried_options(), Derived::kProvider); !st) {
        co_return fail(st.error());
      }
      auto call = self().prepare(request, false);
      if (!call) co_return fail(call.error());
      const auto secrets = http::request_secrets(call->http);
      auto response = co_await send(request, std::move(call->http));
      if (!response) co_return fail(redacted(std::move(response.error()), secrets));
      auto answer = co_await self().read_response(std::move(*response), *call, request);
      if (!answer) co_return fail(redacted(std::move(answer.error()), secrets));
      co_return answer;
    };
    if constexpr (Derived::kTraced) {
      constexpr std::string_view cost =
          Derived::kCostProvider.empty() ? Derived::kProvider : Derived::kCostProvider;
      co_return co_await traced_generate(Derived::kProvider, cost, request, run);
    } else {
      co_return co_await run();
    }
  }

  rt::Task<Result<StreamHandle>> stream(GenerateRequest request) override {
    if constexpr (!Derived::kStreams) {
      auto r = co_await generate(std::move(request));
      if (!r) co_return fail(r.error());
      co_return StreamHandle(std::make_unique<CompletedSource>(std::move(*r)));
    } else {
      co_return co_await open_and_stream(request);
    }
  }

  const RetryConfig& retry_config() const { return this->config_.retry; }
  std::optional<std::chrono::milliseconds> call_timeout(const GenerateRequest& request) const {
    return request.config.timeout;
  }

 protected:
  rt::Task<Result<HttpResponse>> send(const GenerateRequest& request, HttpRequest http) const {
    return send_prepared(this->client_, Derived::kProvider, self().retry_config(), std::move(http),
                         self().call_timeout(request), this->hooks_.get());
  }

 private:
  // The one-item stream of a provider without a streaming API.
  class CompletedSource final : public ChunkSource {
   public:
    explicit CompletedSource(GenerateResponse r) : response_(std::move(r)) {}
    rt::Task<std::optional<Result<StreamChunk>>> next() override {
      if (!response_) co_return std::nullopt;
      auto r = std::move(*response_);
      response_.reset();
      co_return Result<StreamChunk>(StreamChunk::completed(std::move(r)));
    }

   private:
    std::optional<GenerateResponse> response_;
  };

  rt::Task<Result<StreamHandle>> open_and_stream(const GenerateRequest& request) {
    auto run = [this, &request]() -> rt::Task<Result<StreamHandle>> {
      if (auto st = refuse_uncarried_options(request, carried_options(), Derived::kProvider); !st) {
        co_return fail(st.error());
      }
      auto call = self().prepare(request, true);
      if (!call) co_return fail(call.error());
      // A stream lasts as long as the model writes: the time-out bounds the
      // wait for the answer and each silence in it, not its length.
      call->http.timeout_scope = http::TimeoutScope::Idle;
      auto secrets = std::make_shared<const redact::Secrets>(http::request_secrets(call->http));
      auto response = co_await send(request, std::move(call->http));
      if (!response) co_return fail(redacted(std::move(response.error()), *secrets));
      auto handle = self().open_stream(std::move(*response), *call, request);
      handle.redact_errors(std::move(secrets));
      co_return handle;
    };
    if constexpr (Derived::kTraced) {
      co_return co_await traced_stream(Derived::kProvider, request, run);
    } else {
      co_return co_await run();
    }
  }

  const Derived& self() const { return static_cast<const Derived&>(*this); }

  // Every error after the request was prepared may quote the peer's bytes,
  // and a peer may echo the credentials it was sent: masked here, before
  // the span records the error and the caller sees it.
  static SdkError redacted(SdkError error, const redact::Secrets& secrets) {
    return std::move(error).map_texts([&](std::string t) { return secrets.apply(std::move(t)); });
  }
};

}  // namespace kavro::lm

// Declares, in the private part of a provider class, the steps the skeleton
// calls: prepare, read_response and (for a streaming provider) open_stream.
#define KAVRO_LM_HTTP_PROVIDER_STEPS(Self, Config)                                                     \
  friend class ::kavro::lm::HttpProvider<Self, Config>;                                               \
  Result<PreparedCall> prepare(const GenerateRequest& request, bool streaming) const;                 \
  rt::Task<Result<GenerateResponse>> read_response(HttpResponse response, const PreparedCall& call,   \
                                                   const GenerateRequest& request) const;             \
  StreamHandle open_stream(HttpResponse response, PreparedCall& call, const GenerateRequest& request) const
