// Drives the Bedrock provider's signing and calls for the Python tests that
// check them against botocore (tests/lm/test_bedrock_sigv4.py).
//
//   kavro_lm_bedrock_tool sign
//       Reads one JSON object per stdin line: {"access_key", "secret_key",
//       "token" (optional), "epoch" (seconds), "region", "model", "body"} and
//       writes one line per object: {"url", "headers": [[name, value], ...]}
//       or {"error"}.
//   kavro_lm_bedrock_tool invoke <origin> <model id> [stream]
//       Builds the provider from the environment (AWS_* variables), sends the
//       signed request to <origin> (a loopback server) instead of AWS, and
//       prints {"text", "finish_reason", "chunks"} or {"error"}.
#include <cstdio>
#include <iostream>
#include <string>

#include "json/json.h"
#include "lm/providers/bedrock/bedrock.h"
#include "runtime/runtime.h"

using namespace kavro;

namespace {

int sign() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json::Value out = json::Value::object();
    auto in = json::parse(line);
    if (!in) {
      out["error"] = in.error().to_string();
    } else {
      const json::Value& v = *in;
      lm::bedrock::AwsCredentials creds{v["access_key"], v["secret_key"], std::nullopt};
      if (v.contains("token") && !v["token"].is_null()) creds.session_token = v["token"].get<std::string>();
      const std::string region = v["region"];
      const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(v["epoch"].get<int64_t>()));
      auto s = lm::bedrock::sign_post(lm::bedrock::invoke_url(region, v["model"].get<std::string>()), region, "bedrock",
                                      v["body"].get<std::string>(), creds, when);
      if (!s) {
        out["error"] = s.error().to_string();
      } else {
        out["url"] = s->url.serialize();
        json::Value headers = json::Value::array();
        for (const auto& [k, val] : s->headers) headers.push_back(json::Value::array({k, val}));
        out["headers"] = std::move(headers);
      }
    }
    std::cout << json::write(out) << "\n" << std::flush;
  }
  return 0;
}

int invoke(std::string origin, std::string model, bool streaming) {
  json::Value out = json::Value::object();
  auto provider = lm::bedrock::BedrockProvider::from_env();
  if (!provider) {
    out["error"] = provider.error().to_string();
    std::cout << json::write(out) << "\n";
    return 1;
  }
  if (!provider->redirect_for_testing(std::move(origin))) {
    out["error"] = "not a loopback origin";
    std::cout << json::write(out) << "\n";
    return 1;
  }
  auto request = lm::GenerateRequest::make(std::move(model)).message(lm::Message::user("Say hi"));
  request.system_prompt = "Be brief.";
  if (!streaming) {
    auto r = rt::block_on(provider->generate(std::move(request)));
    if (!r || !*r) {
      out["error"] = r ? r->error().to_string() : std::string("abandoned");
    } else {
      out["text"] = (*r)->text;
      out["finish_reason"] = (*r)->finish_reason.value_or("");
    }
  } else {
    auto items = rt::block_on([](lm::bedrock::BedrockProvider p,
                                 lm::GenerateRequest req) -> rt::Task<Result<std::vector<Result<lm::StreamChunk>>>> {
      auto h = co_await p.stream(std::move(req));
      if (!h) co_return fail(h.error());
      co_return co_await h->collect();
    }(*provider, std::move(request)));
    if (!items || !*items) {
      out["error"] = items ? (*items).error().to_string() : std::string("abandoned");
    } else {
      out["chunks"] = (*items)->size();
      for (const auto& it : **items) {
        if (it && it->response) out["text"] = it->response->text;
      }
    }
  }
  std::cout << json::write(out) << "\n";
  return out.contains("error") ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sign") return sign();
  if (mode == "invoke" && argc >= 4) return invoke(argv[2], argv[3], argc > 4 && std::string(argv[4]) == "stream");
  std::fprintf(stderr, "usage: kavro_lm_bedrock_tool sign | invoke <origin> <model> [stream]\n");
  return 64;
}
