// The Anthropic, Gemini and Bedrock providers without a network: configuration
// from the environment, request checks and bodies byte for byte, answer
// decoding, the two stream decoders fed recorded transcripts at every split
// point, and SigV4 signing against a vector produced by botocore's signer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lm/providers/anthropic/anthropic.h"
#include "lm/providers/bedrock/bedrock.h"
#include "lm/fake_provider_client.h"
#include "lm/providers/google/google.h"
#include "lm/providers/bedrock/sigv4.h"

namespace kavro::lm {
namespace {

using test_support::transcript;

// Sets variables for one scope and restores the previous values.
class EnvScope {
 public:
  // A null value means "unset this variable", while an empty string sets it to empty. The
  // configuration tests need both, since a key that is present but empty is accepted and a missing
  // one is an error. List each name once in a scope: a repeated name would have its second saved
  // value, the one set here, restored last.
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      // The old value is copied into a string before the change because the pointer from getenv
      // may not survive the setenv or unsetenv below. An empty optional records that the variable
      // did not exist, which is different from one that existed with an empty value.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v == nullptr) {
        unsetenv(k);
      } else {
        setenv(k, v, 1);
      }
    }
  }
  ~EnvScope() {
    // Runs when the scope closes, also when a failed ASSERT returns early from a test, so one
    // test's variables do not leak into the next. A variable that was absent before is removed
    // again, not left behind as an empty string.
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  // Name and previous value, in the order listed. The strings are owned here, so restoring does
  // not depend on the caller's pointers.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Adds the error's detail in brackets, for configuration errors that carry one: "model id must not
// be empty for Google requests" becomes "... requests [model]". An expected text without brackets
// therefore also checks that such an error names no field.
std::string err(const SdkError& e) {
  const bool keyed = e.kind() == SdkError::Kind::InvalidConfiguration && e.detail();
  return e.to_string() + (keyed ? " [" + *e.detail() + "]" : std::string());
}

// Flattens a stream into one string so that order, indexes and content are compared together.
// "start0;d0[Hel];stop0;" is a block opened, one delta and the block closed, a "t" after the index
// marks thinking, and "done[...]" holds text, finish reason, id and model, then tool calls, usage
// and object when present. Absent finish reasons and counts print as "-".
std::string describe(const std::vector<Result<StreamChunk>>& items) {
  std::string s;
  for (const auto& it : items) {
    // An error is written as an item and the loop goes on, so a decoder that kept emitting chunks
    // after an error would show them in the string and fail the comparison.
    if (!it) {
      s += "ERR(" + it.error().to_string() + ");";
      continue;
    }
    switch (it->kind) {
      case StreamChunk::Kind::ContentBlockStart: s += "start" + std::to_string(it->index) + (it->thinking ? "t" : "") + ";"; break;
      case StreamChunk::Kind::Delta: s += "d" + std::to_string(it->index) + (it->thinking ? "t" : "") + "[" + it->text + "];"; break;
      case StreamChunk::Kind::ContentBlockStop: s += "stop" + std::to_string(it->index) + ";"; break;
      case StreamChunk::Kind::Completed: {
        // A Completed chunk is expected to carry its response: it is dereferenced without a check,
        // whereas the other kinds use only index, text and the thinking flag.
        const auto& r = *it->response;
        s += "done[" + r.text + "|" + r.finish_reason.value_or("-") + "|" + r.id + "|" + r.model;
        if (r.tool_calls) {
          for (const auto& c : *r.tool_calls) s += "|" + c.id + ":" + c.name + ":" + c.arguments;
        }
        if (r.usage) {
          // Keeps an absent count apart from a zero one: "u25/15/40/0/0" reports cache counts of
          // zero, while "u10/1/11/-/-" reports none. The order is input, output, total, cached,
          // cache creation.
          auto n = [](const std::optional<uint32_t>& x) { return x ? std::to_string(*x) : std::string("-"); };
          s += "|u" + n(r.usage->input_tokens) + "/" + n(r.usage->output_tokens) + "/" + n(r.usage->total_tokens) + "/" +
               n(r.usage->cached_tokens) + "/" + n(r.usage->cache_creation_tokens);
        }
        if (r.object) s += "|obj" + json::write(*r.object);
        s += "];";
        break;
      }
    }
  }
  return s;
}

// Runs the asynchronous stream to its end on this thread. If collecting itself fails, the result
// is an empty vector, which describe turns into an empty string. The stream tests expect some
// text, so that failure still shows as a mismatch.
std::vector<Result<StreamChunk>> collect(StreamHandle handle) {
  auto out = rt::block_on(handle.collect());
  return out ? std::move(*out) : std::vector<Result<StreamChunk>>{};
}

// Feeds the decoder a 200 answer whose body arrives as the given pieces, one per read, so a test
// chooses where the network cuts it. No headers are given, which is why the messages about a wrong
// body say "no content-type". The optional error comes after the last piece, like a connection
// that breaks partway.
std::vector<Result<StreamChunk>> run_anthropic(std::vector<std::string> pieces, ResponseFormat fmt = {},
                                               std::optional<HttpError> error = std::nullopt) {
  return collect(anthropic::build_stream(HttpResponse::from_pieces(200, {}, std::move(pieces), std::move(error)),
                                         std::move(fmt)));
}

// The Gemini twin of run_anthropic. The decoder is also given the model name, and "gemini-x" is
// what the completed answers in these tests report as their model.
std::vector<Result<StreamChunk>> run_gemini(std::vector<std::string> pieces, ResponseFormat fmt = {},
                                            std::optional<HttpError> error = std::nullopt) {
  auto items = collect(google::build_stream(HttpResponse::from_pieces(200, {}, std::move(pieces), std::move(error)),
                                            "gemini-x", std::move(fmt)));
  // Gemini ids are fresh UUIDs: checked once here, then blanked for comparison.
  for (auto& it : items) {
    // Error items and chunks without a response have no id to check. In the UUID text, position 14
    // follows eight digits, a dash, four digits and another dash, and holds the version, so '4'
    // means a random UUID.
    if (it && it->response) {
      EXPECT_EQ(it->response->id.size(), 36u);
      EXPECT_EQ(it->response->id[14], '4');
      it->response->id = "uuid";
    }
  }
  return items;
}

// ---------------------------------------------------------------------------
// Configuration.

TEST(ProviderConfig, AnthropicFromEnvironment) {
  {
    // Unsetting the key is enough here: the missing key is reported whatever the other variables
    // hold. The bracketed part checks that the error's detail is the variable's name.
    EnvScope env{{"ANTHROPIC_API_KEY", nullptr}};
    auto c = anthropic::AnthropicConfig::from_env();
    ASSERT_FALSE(c);
    EXPECT_EQ(err(c.error()), "Invalid configuration: ANTHROPIC_API_KEY must be set [ANTHROPIC_API_KEY]");
  }
  struct Case {
    const char* timeout;
    int64_t seconds;
  };
  // The timeout must be a whole unsigned number, with a leading plus sign allowed. A space, a
  // unit, a minus sign or an empty value silently gives the default of 30 seconds, as does
  // 18446744073709551616, which is one more than 64 bits can hold. Zero is a valid number and is
  // kept, not replaced by the default.
  for (auto [timeout, seconds] : std::vector<Case>{{"+45", 45}, {" 45", 30}, {"45s", 30}, {"-1", 30}, {"", 30},
                                                   {"18446744073709551616", 30}, {"0", 0}}) {
    // Three treatments of odd values in one scope: an empty key counts as set, a base URL of only
    // spaces falls back to the default, and a version with real content is kept with its
    // surrounding spaces, " v2 " and not "v2".
    EnvScope env{{"ANTHROPIC_API_KEY", ""}, {"ANTHROPIC_BASE_URL", "   "}, {"ANTHROPIC_API_VERSION", " v2 "},
                 {"ANTHROPIC_TIMEOUT_SECS", timeout}};
    auto c = anthropic::AnthropicConfig::from_env().value();
    EXPECT_EQ(c.api_key, "");
    EXPECT_EQ(c.base_url, "https://api.anthropic.com");
    EXPECT_EQ(c.api_version, " v2 ");
    EXPECT_EQ(c.timeout, std::chrono::seconds(seconds)) << timeout;
  }
}

TEST(ProviderConfig, GoogleFromEnvironment) {
  {
    // Both variables have to be removed, because either one supplies a key. The message names
    // both, but the error's detail holds just GOOGLE_API_KEY.
    EnvScope env{{"GOOGLE_API_KEY", nullptr}, {"GEMINI_API_KEY", nullptr}};
    auto c = google::GoogleConfig::from_env();
    ASSERT_FALSE(c);
    EXPECT_EQ(err(c.error()), "Invalid configuration: GOOGLE_API_KEY or GEMINI_API_KEY must be set [GOOGLE_API_KEY]");
  }
  {
    // With the first variable absent the second supplies the key. The timeout "+30" shows that the
    // sign is parsed: the Google default is 60, so a result of 30 cannot come from a fallback. The
    // blank version gives "v1beta".
    EnvScope env{{"GOOGLE_API_KEY", nullptr}, {"GEMINI_API_KEY", "gem"}, {"GOOGLE_TIMEOUT_SECS", "+30"},
                 {"GOOGLE_API_VERSION", " "}};
    auto c = google::GoogleConfig::from_env().value();
    EXPECT_EQ(c.api_key, "gem");
    EXPECT_EQ(c.timeout, std::chrono::seconds(30));
    EXPECT_EQ(c.api_version, "v1beta");
    EXPECT_EQ(c.base_url, "https://generativelanguage.googleapis.com");
  }
  // The unit in "30s" makes the timeout unreadable, and the result is the default of 60 seconds,
  // not the 30 in front of the letter.
  EnvScope env{{"GOOGLE_API_KEY", ""}, {"GEMINI_API_KEY", "gem"}, {"GOOGLE_TIMEOUT_SECS", "30s"}};
  auto c = google::GoogleConfig::from_env().value();
  EXPECT_EQ(c.api_key, "");  // present, even empty: the second variable is not read
  EXPECT_EQ(c.timeout, std::chrono::seconds(60));
}

TEST(ProviderConfig, BedrockFromEnvironment) {
  {
    // The access key is looked up before the secret, so this scope gets the access key message
    // whether or not the secret is set on the machine running the test. The next scope sets the
    // access key to reach the second check.
    EnvScope env{{"AWS_ACCESS_KEY_ID", nullptr}};
    EXPECT_EQ(err(bedrock::BedrockConfig::from_env().error()),
              "Invalid configuration: AWS_ACCESS_KEY_ID must be set for Bedrock requests [AWS_ACCESS_KEY_ID]");
  }
  {
    EnvScope env{{"AWS_ACCESS_KEY_ID", "ak"}, {"AWS_SECRET_ACCESS_KEY", nullptr}};
    EXPECT_EQ(err(bedrock::BedrockConfig::from_env().error()),
              "Invalid configuration: AWS_SECRET_ACCESS_KEY must be set for Bedrock requests [AWS_SECRET_ACCESS_KEY]");
  }
  // Empty credentials count as present here too. An empty session token must stay an optional
  // holding "", not become an absent one, because the signer treats the two differently: a present
  // token is signed and sent even when empty.
  EnvScope env{{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", "sk"}, {"AWS_SESSION_TOKEN", ""},
               {"AWS_REGION", "eu-west-1"}};
  auto c = bedrock::BedrockConfig::from_env().value();
  EXPECT_EQ(c.credentials.access_key_id, "");
  EXPECT_EQ(c.credentials.session_token, std::optional<std::string>(""));
  EXPECT_EQ(c.region, std::optional<std::string>("eu-west-1"));
  EXPECT_EQ(c.timeout, std::chrono::seconds(30));
}

// ---------------------------------------------------------------------------
// Anthropic request.

TEST(AnthropicRequest, ChecksAndModelIds) {
  // One table covers accepted and refused requests: the expected string is compared with the model
  // name on success and with the error text otherwise.
  struct Case {
    GenerateRequest request;
    std::string expected;  // the model sent, or the error
  };
  // Two requests that pass the "prompt or message" check but have nothing for the messages array,
  // one with just a system message and one with just a system prompt. Both must be refused for
  // lacking a non-system message.
  auto only_system = GenerateRequest::make("anthropic/m").message(Message::system("s"));
  auto prompt_only = GenerateRequest::make("anthropic/m");
  prompt_only.system_prompt = "s";
  // The whole id is trimmed, then split at the first slash, and the part after it is trimmed
  // again: " anthropic/  claude-x " gives "claude-x" and "anthropic/vendor/model" gives
  // "vendor/model". The prefix itself is compared exactly, so a capital letter or a space before
  // the slash is refused. An id without a slash is used as it is.
  std::vector<Case> cases = {
      {GenerateRequest::make(" \t").message(Message::user("x")),
       "Invalid configuration: model must be provided for Anthropic requests [model]"},
      {GenerateRequest::make("anthropic/m"),
       "Invalid configuration: at least a system prompt or one message is required for Anthropic requests"},
      {prompt_only, "Invalid configuration: at least one non-system message is required for Anthropic requests"},
      {only_system, "Invalid configuration: at least one non-system message is required for Anthropic requests"},
      {GenerateRequest::make(" anthropic/  claude-x ").message(Message::user("x")), "claude-x"},
      {GenerateRequest::make("claude-bare").message(Message::user("x")), "claude-bare"},
      {GenerateRequest::make("anthropic/vendor/model").message(Message::user("x")), "vendor/model"},
      {GenerateRequest::make("openai/gpt-4o").message(Message::user("x")),
       "Invalid configuration: Anthropic provider expects model ids prefixed with `anthropic/`; got `openai` [model]"},
      {GenerateRequest::make("Anthropic/x").message(Message::user("x")),
       "Invalid configuration: Anthropic provider expects model ids prefixed with `anthropic/`; got `Anthropic` [model]"},
      {GenerateRequest::make("anthropic /x").message(Message::user("x")),
       "Invalid configuration: Anthropic provider expects model ids prefixed with `anthropic/`; got `anthropic ` [model]"},
      {GenerateRequest::make("anthropic/   ").message(Message::user("x")),
       "Invalid configuration: model id must be provided after `anthropic/` prefix [model]"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Follows the order of a real call: validate first, build the payload only if that passes. An
    // error from either step ends up in the same string, so the table fixes the message but not
    // which step produced it.
    if (auto st = anthropic::validate_request(c.request); !st) {
      got = err(st.error());
    } else if (auto p = anthropic::MessagesPayload::from_request(c.request, false); !p) {
      got = err(p.error());
    } else {
      got = p->model;
    }
    EXPECT_EQ(got, c.expected) << c.request.model;
  }
}

TEST(AnthropicRequest, BodiesByteForByte) {
  // The expected body is compared as text, so key order, number format and the absence of unset
  // fields are part of the test. Reordering fields in the payload writer fails here even when the
  // JSON means the same.
  struct Case {
    const char* name;
    GenerateRequest request;
    bool stream;
    std::string expected;
  };
  auto sampling = GenerateRequest::make("anthropic/m").message(Message::system("Rule A.")).message(Message::user("hi"));
  // The sampling values are floats and must be written as "0.7" and "0.9". Widening them to double
  // before printing would give digits such as 0.699999988079071, which is the form the Bedrock
  // body uses.
  sampling.config.temperature = 0.7f;
  sampling.config.top_p = 0.9f;
  // Zero is raised to one in the body, where "max_tokens" is 1. A request that sets no limit gets
  // 1024, and the 2 in the JSON object case passes unchanged.
  sampling.config.max_tokens = 0;
  // Every instruction reaches the one system field, in order; an empty
  // system message adds nothing.
  auto systems = GenerateRequest::make("m")
                     .message(Message::system("Rule A."))
                     .message(Message::user("hi"))
                     .message(Message::system(""))
                     .message(Message::assistant("yo"))
                     .message(Message::system("Rule C."));
  // The request's own prompt goes before the system messages, although it is set last here: the
  // field reads Rule B, Rule A, Rule C and then the JSON instruction, separated by blank lines.
  // The user and assistant turns stay in the messages array in their own order.
  systems.system_prompt = "Rule B.";
  systems.config.response_format = ResponseFormat::json_object();
  auto json_fmt = GenerateRequest::make("m").message(Message::user("hi"));
  json_fmt.system_prompt = "Be brief.";
  json_fmt.config.response_format = ResponseFormat::json_object();
  json_fmt.config.max_tokens = 2;
  auto schema = GenerateRequest::make("m").message(Message::user("hi"));
  // A blank prompt is kept but gets no separator: the system text starts with these two spaces,
  // followed directly by the schema instruction and not by a blank line. Compare "Be brief."
  // above, which is followed by one.
  schema.system_prompt = "  ";
  // The schema is written into the system text indented by two spaces with its keys sorted, so "a"
  // comes before "type" although it was given second. The strict flag appears in the sentence as
  // "strict=true".
  schema.config.response_format =
      ResponseFormat::schema({"n", json::parse(R"({"type":"object","a":[1]})").value(), true});
  auto tools = GenerateRequest::make("m").message(Message::user("hi"));
  // A tool without parameters still gets an input schema, an object with empty properties, and its
  // missing description is left out. The next tool has an empty description, which is present and
  // so is written as "".
  tools.tools.push_back({"f", std::nullopt, std::nullopt, true});
  tools.tools.push_back({"g", std::string(""), json::parse(R"({"type":"object","b":1,"a":2})").value(), {}});
  // The code interpreter has no entry in the Anthropic body and is dropped without an error. The
  // two web tools follow the caller's functions in the array, whatever order the request set them
  // in. The Required choice is sent as "any".
  tools.config.built_in_tools = {BuiltInTool::CodeInterpreter, BuiltInTool::WebSearch, BuiltInTool::WebFetch};
  tools.tool_choice = ToolChoice::Required();
  auto turns = GenerateRequest::make("m");
  // Call arguments are text in the request but JSON in the body. Text that does not parse, like
  // "not json", becomes an empty object, while "null" is valid JSON and stays null.
  turns.messages.push_back({MessageRole::Assistant, "", std::vector<ToolCall>{{"c1", "f", "not json"}, {"c2", "g", "null"}}, {}});
  // A tool call id turns the message into a tool result, whatever else it holds: the body shows a
  // user turn answering "t9", and neither the assistant role nor the call "c3" appears in it.
  turns.messages.push_back({MessageRole::Assistant, "", std::vector<ToolCall>{{"c3", "h", "{\"b\":1,\"a\":2}"}},
                            std::string("t9")});
  // A message with no text still produces one text block with an empty string, so the turn is not
  // lost and its content array is not empty.
  turns.messages.push_back({MessageRole::User, "", {}, {}});
  turns.tool_choice = ToolChoice::Tool("f");
  std::vector<Case> cases = {
      {"sampling", sampling, true,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"system":"Rule A.","max_tokens":1,"temperature":0.7,"top_p":0.9,"stream":true})"},
      {"system prompt, system messages and the JSON instruction", systems, false,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},{"role":"assistant","content":[{"type":"text","text":"yo"}]}],"system":"Rule B.\n\nRule A.\n\nRule C.\n\nPlease respond with a valid JSON object.","max_tokens":1024})"},
      {"json object", json_fmt, false,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"system":"Be brief.\n\nPlease respond with a valid JSON object.","max_tokens":2})"},
      {"schema after a blank prompt", schema, false,
       "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}],"
       "\"system\":\"  Respond with a JSON object matching the following schema (strict=true):\\n{\\n  \\\"a\\\": [\\n    1\\n  ],\\n  \\\"type\\\": \\\"object\\\"\\n}\","
       "\"max_tokens\":1024}"},
      {"tools", tools, false,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":1024,"tools":[{"input_schema":{"properties":{},"type":"object"},"name":"f"},{"description":"","input_schema":{"a":2,"b":1,"type":"object"},"name":"g"},{"name":"web_search","type":"web_search_20260209"},{"name":"web_fetch","type":"web_fetch_20260209"}],"tool_choice":{"type":"any"}})"},
      {"tool turns", turns, false,
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{}},{"type":"tool_use","id":"c2","name":"g","input":null}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t9","content":""}]},{"role":"user","content":[{"type":"text","text":""}]}],"max_tokens":1024,"tool_choice":{"name":"f","type":"tool"}})"},
  };
  for (const auto& c : cases) {
    auto p = anthropic::MessagesPayload::from_request(c.request, c.stream);
    // An ASSERT, because the next check dereferences the payload. A request that fails to build
    // ends the test here with the name of its case.
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->to_string(), c.expected) << c.name;
  }
}

TEST(AnthropicAnswer, MessageDecodingAndRaw) {
  // Decoding has two steps: parse reads the body into a record, and into_generate_response
  // consumes that record to build the provider-neutral answer. The record is moved from and must
  // not be used afterwards.
  auto decoded = anthropic::MessagesResponse::parse(transcript("anthropic_message.json")).value();
  auto r = std::move(decoded).into_generate_response({}).value();
  // The text comes from two blocks, "Let me che" and "ck.", joined without a separator. The
  // thinking block adds nothing to it.
  EXPECT_EQ(r.text, "Let me check.");
  EXPECT_EQ(r.finish_reason, std::optional<std::string>("tool_use"));
  ASSERT_TRUE(r.tool_calls);
  ASSERT_EQ(r.tool_calls->size(), 1u);  // the call with a null input is not one
  EXPECT_EQ((*r.tool_calls)[0], (ToolCall{"toolu_01A", "get_weather", R"({"location":"Paris","unit":"c"})"}));
  // The input count includes the cached tokens: 10 plain, 100 read from the cache and 20 written
  // to it make 130, and with 5 output tokens the total is 135. The last two fields repeat the
  // cached and cache creation parts on their own.
  EXPECT_EQ(r.usage, (Usage{130, 5, 135, 100, 20}));
  // The raw value is the decoded record: unknown keys gone, all five block keys written.
  EXPECT_EQ(json::write(*r.raw),
            R"({"content":[{"id":null,"input":null,"name":null,"text":null,"type":"thinking"},{"id":null,"input":null,"name":null,"text":"Let me che","type":"text"},{"id":null,"input":null,"name":null,"text":"ck.","type":"text"},{"id":"toolu_01A","input":{"location":"Paris","unit":"c"},"name":"get_weather","text":null,"type":"tool_use"},{"id":"toolu_02","input":null,"name":"nothing","text":null,"type":"tool_use"}],"id":"msg_01Aq9w938a90dw8q","model":"claude-sonnet-4-20250514","stop_reason":"tool_use","usage":{"cache_creation_input_tokens":20,"cache_read_input_tokens":100,"input_tokens":10,"output_tokens":5}})");

  struct Case {
    const char* body;
    ResponseFormat format;
    std::string expected;
  };
  // Asking for JSON parses the text but leaves the text itself alone, spaces included. Blank text
  // with JSON asked is an error. Usage without an input count gives no total, so it prints as
  // "-/3/-". A repeated "id" key and a missing "content" are both refused by the parser, while
  // null for the stop reason and usage is accepted.
  std::vector<Case> cases = {
      {R"({"id":"a","model":"m","content":[{"type":"text","text":" {\"a\": 1} "}],"usage":{"output_tokens":3}})",
       ResponseFormat::json_object(), R"(text= {"a": 1} |obj={"a":1}|usage=-/3/-)"},
      {R"({"id":"a","model":"m","content":[{"type":"text","text":"  "}]})", ResponseFormat::json_object(),
       "Other error: expected JSON response but model returned empty content"},
      {R"({"id":"a","model":"m","content":[],"stop_reason":null,"usage":null})", {}, "text=|usage=none|raw-stop=null"},
      {R"({"id":"a","model":"m","content":[],"id":"b"})", {}, "decode"},
      {R"({"id":"a","model":"m"})", {}, "decode"},
  };
  for (const auto& c : cases) {
    auto parsed = anthropic::MessagesResponse::parse(c.body);
    if (!parsed) {
      // The refusal is compared with the case's expected text, so a body that should have produced
      // an answer fails here and is not skipped.
      EXPECT_EQ("decode", c.expected) << c.body;
      continue;
    }
    auto out = std::move(*parsed).into_generate_response(c.format);
    std::string got;
    if (!out) {
      got = out.error().to_string();
    } else {
      got = "text=" + out->text;
      if (out->object) got += "|obj=" + json::write(*out->object);
      if (!out->usage) {
        // Without usage there is room to check the raw value as well: a null stop reason must
        // still be found under its key in the record.
        got += "|usage=none|raw-stop=" + json::write((*out->raw)["stop_reason"]);
      } else {
        got += "|usage=" + (out->usage->input_tokens ? std::to_string(*out->usage->input_tokens) : "-") + "/" +
               std::to_string(out->usage->output_tokens.value_or(0)) + "/" +
               (out->usage->total_tokens ? std::to_string(*out->usage->total_tokens) : "-");
      }
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

// ---------------------------------------------------------------------------
// Anthropic stream.

const std::string kToolExpected =
    "start0;d0[Let me check the weather.];stop0;"
    "done[Let me check the weather.|tool_use|msg_014p7gG3wDgGV9EUtLvnow3U|claude-sonnet-4-20250514"
    "|toolu_01T1x1fJ34qAmk2tNTrN7Up6:get_weather:{\"location\":\"San Francisco, CA\",\"unit\":\"fahrenheit\"}"
    "|u472/89/561/-/-];";

TEST(AnthropicStream, TranscriptsAtEverySplitPoint) {
  // Each case is a recorded transcript and its whole decoded form. The error transcript shows that
  // text already streamed is delivered and then followed by the error, with no stop and no
  // completed answer.
  struct Case {
    const char* file;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"anthropic_text.sse",
       "start0;d0[Grüße, ];d0[日本 🎉];stop0;done[Grüße, 日本 🎉|end_turn|msg_01XFDUDYJgAACzvnptvVoYEL|"
       "claude-sonnet-4-20250514|u25/15/40/0/0];"},
      {"anthropic_tool.sse", kToolExpected},
      {"anthropic_error.sse", "start0;d0[Hel];ERR(LM API error (529): Overloaded);"},
  };
  for (const auto& c : cases) {
    const std::string body = transcript(c.file);
    // An empty body would leave the split loop below with nothing to do, so the test stops here
    // and names the transcript.
    ASSERT_FALSE(body.empty()) << c.file;
    // The uncut body is checked first, so a wrong expectation is told apart from a fault in
    // joining pieces. Totals are computed from the events' counts: 25 and 15 give 40 in the text
    // transcript, 472 and 89 give 561 in the tool one.
    EXPECT_EQ(describe(run_anthropic({body})), c.expected) << c.file;
    // Any cut, inside a character or an event, decodes the same.
    for (std::size_t i = 1; i < body.size(); ++i) {
      // ASSERT stops at the first bad cut. One mistake in the buffering usually breaks many cuts,
      // and reporting them all would bury the first.
      ASSERT_EQ(describe(run_anthropic({body.substr(0, i), body.substr(i)})), c.expected) << c.file << " cut " << i;
    }
  }
}

TEST(AnthropicStream, EventCases) {
  // The pieces are fed as separate reads, so a case can put a cut exactly where it matters. The
  // format comes last with a default because few cases ask for JSON.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
    ResponseFormat format = {};
  };
  // Builds one complete event: a data field followed by the blank line that ends it. Cases that
  // test unusual framing, such as CRLF, two data fields or a missing blank line, write the bytes
  // themselves.
  auto ev = [](std::string data) { return "data: " + data + "\n\n"; };
  // This event yields no chunk of its own. Its id, model and usage surface in the completed
  // answer, which is why cases without it show empty id and model fields in "done[|-||]".
  const std::string start = ev(R"({"type":"message_start","message":{"id":"i","model":"m","usage":{"input_tokens":10,"output_tokens":1}}})");
  const std::string stop = ev(R"({"type":"message_stop"})");
  // Deltas are accepted without a block start, so "d0[a]" may come first. Usage adds up across
  // events: output 1 from the start event is replaced by 50 from the later one, giving 10/50/60.
  // With cache counts, 10 + 5 + 100 makes an input of 115, and no total appears without an output
  // count. An error without a known type becomes status 500. Text sent inside a thinking block is
  // still thinking.
  std::vector<Case> cases = {
      {"CRLF events and data without a space",
       {"data:{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"t\",\"text\":\"a\"}}\r\n\r\n"
        "data:{\"type\":\"message_stop\"}\r\n\r\n"},
       "d0[a];done[a|-||];"},
      {"two data lines are one event",
       {"event: message_stop\ndata: {\"type\":\n", "data: \"message_stop\"}\n\n"},
       "done[|-||];"},
      {"last event without its blank line ends the stream normally", {start, "data: {\"type\":\"message_stop\"}"},
       "done[|-|i|m|u10/1/11/-/-];"},
      {"body ends before the stop", {start}, "ERR(Other error: stream ended before termination signal);"},
      {"body ends inside the stop", {start, "data: {\"type\":\"message_st"},
       "ERR(Other error: stream ended before termination signal);"},
      {"DONE finishes; later events are not read", {"data: [DONE]\n\ndata: {oops\n\n"}, "done[|-||];"},
      {"event-only and ping events yield nothing", {"event: ping\n\n", ev(R"({"type":"ping"})"), stop},
       "done[|-||];"},
      {"delta without type", {ev(R"({"type":"content_block_delta","index":0,"delta":{"text":"a"}})")},
       "ERR(Other error: failed to parse Anthropic stream event: missing field `type`);"},
      {"message_start without usage", {ev(R"({"type":"message_start","message":{"id":"i","model":"m"}})")},
       "ERR(Other error: failed to parse Anthropic stream event: missing field `usage`);"},
      {"empty text yields nothing",
       {ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"t","text":""}})"), stop}, "done[|-||];"},
      {"thinking stays out of the text",
       {ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"hm"}})"),
        ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"more"}})"),
        ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"), stop},
       "start0t;d0t[hm];d0t[more];d0t[x];done[|-||];"},
      // A tool-use block is never text: no chunk of its own, whatever it
      // carries; its call is one of the completed answer's tool calls.
      {"tool blocks between text blocks",
       {ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"a"}})"),
        ev(R"({"type":"content_block_stop","index":0})"),
        ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":"s1","name":"web_search"}})"),
        ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\": \"x\"}"}})"),
        ev(R"({"type":"content_block_stop","index":1})"),
        ev(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","name":"f","input":{"b":1,"a":2}}})"),
        ev(R"({"type":"content_block_delta","index":2,"delta":{"type":"x","input":{"z":1}}})"),
        ev(R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"not text"}})"),
        ev(R"({"type":"content_block_stop","index":2})"),
        ev(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t","name":"g","input":{"b":1,"a":2}}})"),
        ev(R"({"type":"content_block_stop","index":3})"),
        ev(R"({"type":"content_block_start","index":4,"content_block":{"type":"text","text":""}})"),
        ev(R"({"type":"content_block_delta","index":4,"delta":{"type":"text_delta","text":"b"}})"),
        ev(R"({"type":"content_block_stop","index":4})"), stop},
       "start0;d0[a];stop0;start4;d4[b];stop4;done[ab|-|||s1:web_search:{\"q\":\"x\"}|t:g:{\"a\":2,\"b\":1}];"},
      {"fragments that are not JSON are kept as sent",
       {ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})"),
        ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"), stop},
       "done[|-|||t:f:{\"a\":];"},
      // A service that failed before streaming may answer one JSON error
      // document with a success status: its message, never a cut stream.
      {"error document in place of events",
       {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       "ERR(LM API error (529): Overloaded);"},
      {"error document split across pieces", {"  {\"error\": {\"mess", "age\": \"bad key\"}}\n"},
       "ERR(LM API error (500): bad key);"},
      // A whole answer from a server that ignored "stream": true is named.
      {"a JSON document without error is no stream", {R"({"type":"message"})"},
       "ERR(Other error: failed to parse Anthropic stream event: the answer is not an event stream (no content-type): "
       "{\"type\":\"message\"});"},
      {"an error document after an event is no document", {start, R"({"error":{"message":"x"}})"},
       "ERR(Other error: stream ended before termination signal);"},
      {"usage merges from message_delta",
       {start, ev(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":50}})"), stop},
       "done[|-|i|m|u10/50/60/-/-];"},
      {"usage with cache counts",
       {ev(R"({"type":"message_start","message":{"id":"i","model":"m","usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100}}})"),
        stop},
       "done[|-|i|m|u115/-/-/100/5];"},
      {"error event without a message object",
       {ev(R"({"type":"error","error":"boom"})")},
       "ERR(LM API error (500): {\"type\":\"error\",\"error\":\"boom\"});"},
      {"JSON output from spaced text",
       {ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"t","text":" {\"a\":1} "}})"), stop},
       "d0[ {\"a\":1} ];done[ {\"a\":1} |-|||obj{\"a\":1}];", ResponseFormat::json_object()},
      {"JSON output asked, only thinking",
       {ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"t","thinking":"x"}})"), stop},
       "d0t[x];ERR(Other error: expected JSON response but model returned empty content);",
       ResponseFormat::json_object()},
  };
  // In the tool block case, complete arguments are rewritten as compact JSON with sorted keys:
  // {"b":1,"a":2} becomes {"a":2,"b":1}. The block at index 2 has no id, and no call is reported
  // for it. Text pieces from indexes 0 and 4 join to "ab".
  for (const auto& c : cases) EXPECT_EQ(describe(run_anthropic(c.pieces, c.format)), c.expected) << c.name;

  // A connection that breaks must give the transport's own message. If it were treated as an
  // ordinary end of the body, the result would be "stream ended before termination signal" and the
  // cause would be lost.
  auto dropped = run_anthropic({start}, {}, HttpError{HttpError::Kind::Other, "connection reset"});
  EXPECT_EQ(describe(dropped), "ERR(Other error: error reading streaming chunk: connection reset);");
}

// ---------------------------------------------------------------------------
// Gemini request.

TEST(GeminiRequest, ChecksAndModelIds) {
  struct Case {
    std::string model;
    std::string expected;
  };
  // The rules match the Anthropic ones with a different prefix: trim, split at the first slash,
  // trim the rest. "google/ tuned/x " gives "tuned/x", since later slashes belong to the model.
  // "/x" has an empty prefix, not a missing one, so it is refused and the message shows an empty
  // name between the quotes.
  std::vector<Case> cases = {
      {"google/gemini-2.0-flash", "gemini-2.0-flash"},
      {"  gemini-pro ", "gemini-pro"},
      {"google/ tuned/x ", "tuned/x"},
      {"google/", "Invalid configuration: model id must be provided after `google/` prefix [model]"},
      {"Google/x", "Invalid configuration: Google provider expects model ids prefixed with `google/`; got `Google` [model]"},
      {"models/x", "Invalid configuration: Google provider expects model ids prefixed with `google/`; got `models` [model]"},
      {"/x", "Invalid configuration: Google provider expects model ids prefixed with `google/`; got `` [model]"},
      {" ", "Invalid configuration: model id must not be empty for Google requests [model]"},
  };
  for (const auto& c : cases) {
    // This calls the id function directly, so the blank id gets its message. The same blank id
    // given to validate_request below is refused with a different one.
    auto m = google::normalize_model(c.model);
    EXPECT_EQ(m ? *m : err(m.error()), c.expected) << c.model;
  }
  EXPECT_EQ(err(google::validate_request(GenerateRequest::make(" ")).error()),
            "Invalid configuration: model must be provided for Google requests [model]");
  EXPECT_EQ(err(google::validate_request(GenerateRequest::make("m")).error()),
            "Invalid configuration: at least a system prompt or one message is required for Google requests");
  // Gemini accepts less than Anthropic does: an empty system prompt counts as present, and system
  // messages alone are enough. Requests like these are valid even though they leave the contents
  // array empty.
  auto empty_prompt = GenerateRequest::make("m");
  empty_prompt.system_prompt = "";
  EXPECT_TRUE(google::validate_request(empty_prompt));
  EXPECT_TRUE(google::validate_request(GenerateRequest::make("m").message(Message::system("s"))));
}

TEST(GeminiRequest, UrlsCarryNoKeyAndKeepTheModelInItsSegment) {
  google::GoogleConfig config;
  config.api_key = "secret-key";
  // Both trailing slashes must go, or the path would begin with an empty segment.
  config.base_url = "https://example.test//";
  // The URLs below are compared whole, so the configured key cannot appear in any of them
  // unnoticed, neither as a query parameter nor elsewhere.
  auto p = google::GoogleProvider::make(config).value();
  EXPECT_EQ(p.url_for("gemini-2.0-flash", false).value(),
            "https://example.test/v1beta/models/gemini-2.0-flash:generateContent");
  // A slash inside the model id stays a path separator. Streaming changes the method name and adds
  // "alt=sse", which asks the service for server-sent events.
  EXPECT_EQ(p.url_for("tuned/x", true).value(),
            "https://example.test/v1beta/models/tuned/x:streamGenerateContent?alt=sse");
  // Characters with a meaning in a URL are percent-encoded so that the id cannot start a query or
  // a fragment. The colon is encoded as well, because a plain colon separates the model from the
  // method name.
  EXPECT_EQ(p.url_for("a?key=1#f:x y", false).value(),
            "https://example.test/v1beta/models/a%3Fkey%3D1%23f%3Ax%20y:generateContent");
  // Dot segments and empty segments are refused, not encoded. A URL parser resolves "..", so such
  // an id would move the request to another path. The detail "model" tells the caller which field
  // to correct.
  for (std::string_view bad : {"../files", "a/./b", "a//b", ".."}) {
    auto u = p.url_for(bad, false);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().detail(), std::optional<std::string>("model"));
  }
}

TEST(GeminiRequest, BodiesByteForByte) {
  struct Case {
    const char* name;
    GenerateRequest request;
    std::string expected;
  };
  // The system message leaves the conversation and becomes the system instruction, and the
  // assistant turn is sent with the role "model". With no limit in the request the body asks for
  // 2048 output tokens.
  auto basic = GenerateRequest::make("m").message(Message::system("Rule A.")).message(Message::user("hi")).message(
      Message::assistant("yo"));
  auto systems = GenerateRequest::make("m").message(Message::system("Rule A.")).message(Message::user("hi")).message(
      Message::system("Rule C."));
  systems.system_prompt = "Rule B.";
  auto prompt = GenerateRequest::make("m");
  // An empty prompt still creates a system instruction with one empty part, next to an empty
  // contents array. This is the body for the request that validate_request accepts above.
  prompt.system_prompt = "";
  // Zero is sent as zero here, unlike the Anthropic body, which raises it to one.
  prompt.config.max_tokens = 0;
  prompt.config.temperature = 0.7f;
  prompt.config.response_format = ResponseFormat::json_object();
  auto tools = GenerateRequest::make("m").message(Message::user("hi"));
  tools.tools.push_back({"f", std::string("d"), json::parse(R"({"type":"object","b":1,"a":2})").value(), true});
  // Each web search entry becomes its own tool, so listing it twice sends it twice. The code
  // interpreter has no entry. Function declarations come first, in one tool object of their own.
  tools.config.built_in_tools = {BuiltInTool::WebSearch, BuiltInTool::CodeInterpreter, BuiltInTool::WebSearch};
  // Gemini has no direct "this tool" choice. It is expressed as mode ANY with a list of allowed
  // names holding just "f".
  tools.tool_choice = ToolChoice::Tool("f");
  // The schema goes into its own field with its keys sorted, together with the JSON mime type.
  // Nothing is added to the system instruction, which is absent from this body. The schema's name
  // and strict flag are not sent.
  tools.config.response_format = ResponseFormat::schema({"n", json::parse(R"({"z":1,"a":0})").value(), true});
  auto turns = GenerateRequest::make("m");
  // Calls are written under the role "model" even though this message says User. The unreadable
  // "oops" becomes empty arguments, and "[1]" is kept although it is an array. The ids "c" and "d"
  // are not sent: they serve to match the results below to "f" and "g".
  turns.messages.push_back({MessageRole::User, "", std::vector<ToolCall>{{"c", "f", "oops"}, {"d", "g", "[1]"}}, {}});
  // Results name their call by id (mapped to its function) or by function;
  // consecutive results share one content, whatever their order.
  turns.messages.push_back({MessageRole::User, "done", {}, std::string("d")});
  // "f" is no known call id, so it is taken as the function's name. The content "42" parses as
  // JSON and is sent as a number, while "done" above does not parse and is wrapped as
  // {"result":"done"}.
  turns.messages.push_back({MessageRole::User, "42", {}, std::string("f")});
  // Ordinary text ends the run of results. The result after it opens a new content, so the body
  // has two separate user turns holding function responses.
  turns.messages.push_back(Message::user("more"));
  turns.messages.push_back({MessageRole::User, "7", {}, std::string("c")});
  turns.tool_choice = ToolChoice::None();
  auto only_builtin = GenerateRequest::make("m").message(Message::user("x"));
  // When the only requested tool has no Gemini form, the tools field is left out altogether, not
  // sent as an empty array.
  only_builtin.config.built_in_tools = {BuiltInTool::CodeInterpreter};
  std::vector<Case> cases = {
      {"roles", basic,
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]},{"role":"model","parts":[{"text":"yo"}]}],"system_instruction":{"role":"user","parts":[{"text":"Rule A."}]},"generation_config":{"max_output_tokens":2048}})"},
      {"system prompt then system messages", systems,
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"system_instruction":{"role":"user","parts":[{"text":"Rule B."},{"text":"Rule A."},{"text":"Rule C."}]},"generation_config":{"max_output_tokens":2048}})"},
      {"empty prompt, JSON", prompt,
       R"({"contents":[],"system_instruction":{"role":"user","parts":[{"text":""}]},"generation_config":{"temperature":0.7,"max_output_tokens":0,"response_mime_type":"application/json"}})"},
      {"tools", tools,
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generation_config":{"max_output_tokens":2048,"response_mime_type":"application/json","response_schema":{"a":0,"z":1}},"tools":[{"function_declarations":[{"description":"d","name":"f","parameters":{"a":2,"b":1,"type":"object"}}]},{"google_search":{}},{"google_search":{}}],"tool_config":{"function_calling_config":{"mode":"ANY","allowed_function_names":["f"]}}})"},
      {"tool turns", turns,
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f","args":{}}},{"functionCall":{"name":"g","args":[1]}}]},{"role":"user","parts":[{"functionResponse":{"name":"g","response":{"result":"done"}}},{"functionResponse":{"name":"f","response":42}}]},{"role":"user","parts":[{"text":"more"}]},{"role":"user","parts":[{"functionResponse":{"name":"f","response":7}}]}],"generation_config":{"max_output_tokens":2048},"tool_config":{"function_calling_config":{"mode":"NONE"}}})"},
      {"only a skipped built-in", only_builtin,
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]}],"generation_config":{"max_output_tokens":2048}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(google::GeminiPayload::from_request(c.request).value().to_string(), c.expected) << c.name;
}

TEST(GeminiAnswer, GenerateDecodingAndRaw) {
  auto decoded = google::GeminiResponse::parse(transcript("gemini_generate.json")).value();
  auto r = google::into_generate_response(std::move(decoded), "gemini-2.0-flash", {}).value();
  EXPECT_EQ(r.text, "Checking now.");  // the first candidate only
  EXPECT_EQ(r.finish_reason, std::optional<std::string>("STOP"));
  ASSERT_TRUE(r.tool_calls);
  // The recorded call has no id, so the function name serves as the id. A result that answers with
  // this id is matched by name when the next request is built.
  EXPECT_EQ((*r.tool_calls)[0], (ToolCall{"get_weather", "get_weather", R"({"location":"Paris"})"}));
  EXPECT_EQ(r.usage, (Usage{20, 8, 28, std::nullopt, std::nullopt}));
  EXPECT_EQ(r.model, "gemini-2.0-flash");
  // The raw value is the decoded record written back with sorted keys. It keeps both candidates,
  // although the text comes from the first, and writes the absent cached count as null.
  EXPECT_EQ(json::write(*r.raw),
            R"({"candidates":[{"content":{"parts":[{"text":"Checking "},{"functionCall":{"args":{"location":"Paris"},"name":"get_weather"}},{"text":"now."}]},"finishReason":"STOP"},{"content":{"parts":[{"text":"other"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"cachedContentTokenCount":null,"candidatesTokenCount":8,"promptTokenCount":20,"totalTokenCount":28}})");

  struct Case {
    const char* body;
    ResponseFormat format;
    std::string expected;
  };
  // These cases use the parser and the conversion directly, and this pair accepts an empty object
  // as an answer without text. Counts must be whole numbers that fit 32 bits: 1.0, -1 and
  // 4294967296, one above the largest, are refused. A function response without its "response"
  // member is refused, while a call without "args" gets an empty object.
  std::vector<Case> cases = {
      {R"({})", {}, "text=|finish=-|usage=none|raw={\"candidates\":null,\"usageMetadata\":null}"},
      {R"({})", ResponseFormat::json_object(), "Other error: expected JSON response but model returned empty content"},
      {R"({"usageMetadata":{"totalTokenCount":3}})", {},
       "text=|finish=-|usage=-/-/3|raw={\"candidates\":null,\"usageMetadata\":{\"cachedContentTokenCount\":null,\"candidatesTokenCount\":null,\"promptTokenCount\":null,\"totalTokenCount\":3}}"},
      // Thinking used up the budget: no parts, the finish reason still comes.
      {R"({"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"}]})", {},
       "text=|finish=MAX_TOKENS|usage=none|raw={\"candidates\":[{\"content\":{\"parts\":[]},\"finishReason\":\"MAX_TOKENS\"}],\"usageMetadata\":null}"},
      // A call to a function without parameters may leave "args" out.
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"now"}}]},"finishReason":"STOP"}]})", {},
       "text=|finish=STOP|usage=none|raw={\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"args\":{},\"name\":\"now\"}}]},\"finishReason\":\"STOP\"}],\"usageMetadata\":null}"},
      {R"({"candidates":[{"content":{"parts":[{"functionResponse":{"name":"now"}}]}}]})", {},
       "decode: missing field `response`"},
      {R"({"usageMetadata":{"totalTokenCount":1.0}})", {}, "decode"},
      {R"({"usageMetadata":{"totalTokenCount":-1}})", {}, "decode"},
      {R"({"usageMetadata":{"totalTokenCount":4294967296}})", {}, "decode"},
  };
  for (const auto& c : cases) {
    auto parsed = google::GeminiResponse::parse(c.body);
    if (!parsed) {
      std::string expected = c.expected;
      EXPECT_TRUE(expected.starts_with("decode")) << c.body;
      // "decode: " is 8 characters long. A longer expectation has the start of the parser's
      // message after it, here "missing field `response`", and a bare "decode" accepts any
      // message. Only the start is compared, so what follows it is left open.
      if (expected.size() > 8) {
        EXPECT_TRUE(parsed.error().message().starts_with(expected.substr(8))) << parsed.error().message();
      }
      continue;
    }
    auto out = google::into_generate_response(std::move(*parsed), "m", c.format);
    std::string got;
    if (!out) {
      got = out.error().to_string();
    } else {
      got = "text=" + out->text + "|finish=" + out->finish_reason.value_or("-");
      if (!out->usage) {
        got += "|usage=none";
      } else {
        auto n = [](const std::optional<uint32_t>& x) { return x ? std::to_string(*x) : std::string("-"); };
        got += "|usage=" + n(out->usage->input_tokens) + "/" + n(out->usage->output_tokens) + "/" + n(out->usage->total_tokens);
      }
      // The raw value is part of the expectation to fix how absent members are written: missing
      // candidates and usage appear as null, while a content without parts gets an empty array.
      got += "|raw=" + json::write(*out->raw);
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

// A 200 body is an answer only when it holds candidates or a refused prompt's
// block reason; a failure the service reports with a success status is the
// error its status would have been.
TEST(GeminiAnswer, A200BodyIsAnAnswerOnlyWithCandidatesOrABlock) {
  struct Case {
    const char* name;
    std::string body;
    ResponseFormat format;
    std::string expected;  // error display text, or "text|finish|raw promptFeedback"
  };
  // A refused prompt as the service reports it: no candidates, a block reason and a usage count.
  // It is used twice, with and without JSON output asked.
  const std::string blocked =
      R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT","safetyRatings":[]},"usageMetadata":{"promptTokenCount":4}})";
  // An error member wins even when candidates stand beside it. Its code becomes the error's
  // status, and 500 is used when there is none. An empty candidates list counts as no candidates.
  // A block reason becomes the finish reason only when no candidate was returned, so the last case
  // keeps "STOP".
  std::vector<Case> cases = {
      {"error with its code", R"({"error":{"code":429,"message":"Resource has been exhausted.","status":"RESOURCE_EXHAUSTED"}})",
       {}, "LM API error (429): Resource has been exhausted."},
      {"error beside candidates", R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"error":{"code":500,"message":"m"}})",
       {}, "LM API error (500): m"},
      {"error without a usable code", R"({"error":{"message":"odd"}})", {}, "LM API error (500): odd"},
      {"empty object", "{}", {},
       "Other error: failed to parse Google response: it holds no candidates, no error and no block reason: {}"},
      {"empty candidates, other members", R"({"candidates":[],"modelVersion":"v"})", {},
       "Other error: failed to parse Google response: it holds no candidates, no error and no block reason: "
       R"({"candidates":[],"modelVersion":"v"})"},
      {"feedback without a block", R"({"promptFeedback":{"safetyRatings":[]}})", {},
       "Other error: failed to parse Google response: it holds no candidates, no error and no block reason: "
       R"({"promptFeedback":{"safetyRatings":[]}})"},
      {"not JSON", "<html>", {}, "Other error: failed to parse Google response: error decoding response body: "},
      {"refused prompt", blocked, {}, "|PROHIBITED_CONTENT|{\"blockReason\":\"PROHIBITED_CONTENT\",\"safetyRatings\":[]}"},
      // Nothing was answered to read as JSON: the reason stands, not an
      // empty-content error that would hide it.
      {"refused prompt, JSON asked", blocked, ResponseFormat::json_object(),
       "|PROHIBITED_CONTENT|{\"blockReason\":\"PROHIBITED_CONTENT\",\"safetyRatings\":[]}"},
      {"candidates keep their own finish reason",
       R"({"candidates":[{"content":{"parts":[{"text":"hi"}]},"finishReason":"STOP"}],"promptFeedback":{"blockReason":"SAFETY"}})",
       {}, "hi|STOP|{\"blockReason\":\"SAFETY\"}"},
  };
  for (const auto& c : cases) {
    // Reads the body as one step, from text to answer or error. The request id is passed in
    // separately because it is not in the body, and errors reported by the service must carry it
    // on.
    auto out = google::read_generate_answer(c.body, "m", c.format, std::string("req-1"));
    std::string got;
    if (!out) {
      got = out.error().to_string();
      if (out.error().kind() == SdkError::Kind::LmApi) {
        EXPECT_EQ(out.error().request_id(), std::optional<std::string>("req-1")) << c.name;
        EXPECT_EQ(out.error().provider(), "google") << c.name;
      }
      // An expected text ending in ": " leaves the rest open. The result is cut to the same length
      // before comparing, so the JSON parser's own wording is not fixed by this test.
      if (std::string_view(c.expected).ends_with(": ")) got = got.substr(0, c.expected.size());
    } else {
      got = out->text + "|" + out->finish_reason.value_or("-") + "|" + json::write((*out->raw)["promptFeedback"]);
      // No case here yields an object, not even the refused prompt with JSON asked, where there is
      // no text to parse.
      EXPECT_FALSE(out->object) << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Gemini stream.

TEST(GeminiStream, TranscriptAtEverySplitPoint) {
  const std::string body = transcript("gemini_stream.sse");
  // Gemini sends no block events, so the start and stop around the text are made by the decoder,
  // and all text shares index 0. The function call produces no chunk and shows up in the completed
  // answer, again with its name as id. Usage is 9 + 6 = 15.
  const std::string expected =
      "start0;d0[Grüße];d0[, 日本 🎉];stop0;done[Grüße, 日本 🎉|STOP|uuid|gemini-x|get_weather:get_weather:"
      "{\"location\":\"Paris\",\"unit\":\"c\"}|u9/6/15/-/-];";
  // The whole body is decoded first, so a failure in the loop below points to the joining of
  // pieces and not to the expectation.
  EXPECT_EQ(describe(run_gemini({body})), expected);
  for (std::size_t i = 1; i < body.size(); ++i) {
    ASSERT_EQ(describe(run_gemini({body.substr(0, i), body.substr(i)})), expected) << "cut " << i;
  }
}

TEST(GeminiStream, EventCases) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
    ResponseFormat format = {};
  };
  auto ev = [](std::string data) { return "data: " + data + "\n\n"; };
  // One text chunk without a finish reason. Used alone it is a cut answer, so cases that should
  // succeed add the stop event after it.
  const std::string hel = ev(R"({"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})");
  // Every answer ends with a candidate's finish reason.
  const std::string stop = ev(R"({"candidates":[{"finishReason":"STOP"}]})");
  // The block opens at the first non-empty text and closes just before the completed answer. An
  // error leaves it open, so "stop0" is missing in those cases. Text from two candidates joins to
  // "ab" and the later finish reason wins. Later usage replaces the earlier one whole, hence
  // "u-/-/9/-/-" and no merged counts. An error code of 70000 is not usable as a status and
  // becomes 500. Blank text with JSON asked gives no object and no error.
  std::vector<Case> cases = {
      {"no text at all", {ev(R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})"), stop},
       "done[|STOP|uuid|gemini-x];"},
      {"two candidates, last finish reason",
       {ev(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"A"},{"content":{"parts":[{"text":"b"}]},"finishReason":"B"}]})")},
       "start0;d0[a];d0[b];stop0;done[ab|B|uuid|gemini-x];"},
      {"later usage replaces the earlier whole",
       {ev(R"({"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"totalTokenCount":3,"cachedContentTokenCount":4}})"),
        ev(R"({"usageMetadata":{"totalTokenCount":9}})"), stop},
       "done[|STOP|uuid|gemini-x|u-/-/9/-/-];"},
      {"the chat end marker is not JSON", {hel, ev("[DONE]")},
       "start0;d0[Hel];ERR(Other error: failed to parse Google stream event: expected value at line 1 column 2);"},
      {"comment and event-only lines", {": keep-alive\n\nevent: x\n\n", stop}, "done[|STOP|uuid|gemini-x];"},
      {"last event without its blank line still counts",
       {hel, R"(data: {"candidates":[{"content":{"parts":[{"text":"lo"}]},"finishReason":"STOP"}]})"},
       "start0;d0[Hel];d0[lo];stop0;done[Hello|STOP|uuid|gemini-x];"},
      {"blank JSON text leaves no object", {ev(R"({"candidates":[{"content":{"parts":[{"text":"  "}]}}]})"), stop},
       "start0;d0[  ];stop0;done[  |STOP|uuid|gemini-x];", ResponseFormat::json_object()},
      {"JSON text parsed", {ev(R"({"candidates":[{"content":{"parts":[{"text":" {\"a\":1} "}]}}]})"), stop},
       "start0;d0[ {\"a\":1} ];stop0;done[ {\"a\":1} |STOP|uuid|gemini-x|obj{\"a\":1}];", ResponseFormat::json_object()},
      {"text that is not JSON", {hel, stop}, "start0;d0[Hel];stop0;ERR(Other error: failed to parse JSON response: ",
       ResponseFormat::json_object()},
      {"a refused prompt is a whole answer, ended by its reason",
       {ev(R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":7}})")},
       "done[|SAFETY|uuid|gemini-x|u7/-/-/-/-];"},
      {"a function call", {ev(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"b":1,"a":2}}}]},"finishReason":"STOP"}]})")},
       "done[|STOP|uuid|gemini-x|f:f:{\"a\":2,\"b\":1}];"},
      {"a function call without args", {ev(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"now"}}]},"finishReason":"STOP"}]})")},
       "done[|STOP|uuid|gemini-x|now:now:{}];"},
      // Thinking used up max_output_tokens: the last candidate has no parts,
      // and the text streamed before stays the answer, with its reason.
      {"a candidate without parts ends the answer",
       {hel, ev(R"({"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"}]})")},
       "start0;d0[Hel];stop0;done[Hel|MAX_TOKENS|uuid|gemini-x];"},
      // A body that stops before the finish reason is a cut answer, not a short one.
      {"body ends before a finish reason", {hel},
       "start0;d0[Hel];ERR(Other error: stream ended before termination signal);"},
      {"body ends inside the last event", {hel, R"(data: {"candidates":[{"content":{"parts":[{"text":"lo"}]},"finishRea)"},
       "start0;d0[Hel];ERR(Other error: stream ended before termination signal);"},
      // The service gives up mid-answer: the partial text is not an answer.
      {"error event after a chunk",
       {hel, ev(R"({"error":{"code":500,"message":"An internal error has occurred.","status":"INTERNAL"}})"),
        ev(R"({"candidates":[{"content":{"parts":[{"text":"lo"}]}}]})")},
       "start0;d0[Hel];ERR(LM API error (500): An internal error has occurred.);"},
      {"error event keeps its code", {ev(R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})")},
       "ERR(LM API error (429): quota);"},
      {"error event as the unterminated last event", {hel, R"(data: {"error":{"code":503,"message":"overloaded"}})"},
       "start0;d0[Hel];ERR(LM API error (503): overloaded);"},
      {"error without message or usable code", {ev(R"({"error":{"code":70000}})")},
       "ERR(LM API error (500): {\"error\":{\"code\":70000}});"},
      {"null error is no error", {ev(R"({"error":null,"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"), stop},
       "start0;d0[ok];stop0;done[ok|STOP|uuid|gemini-x];"},
      // A body that is no event stream at all.
      {"HTML page", {"<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title>", "</head></html>\n"},
       "ERR(Other error: failed to parse Google stream event: the answer is not an event stream (no content-type): "
       "<!DOCTYPE html> <html><head><title>502 Bad Gateway</title></head></html>);"},
      {"a JSON document", {R"([{"candidates":[{"content":{"parts":[{"text":"Hi"}]}}]}])"},
       "ERR(Other error: failed to parse Google stream event: the answer is not an event stream (no content-type): "
       "[{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi\"}]}}]}]);"},
      {"an empty body", {}, "ERR(Other error: stream ended before termination signal);"},
      {"a JSON error document", {R"({"error": {"code": 403, "message": "API key not valid.", "status": "PERMISSION_DENIED"}})" "\n"},
       "ERR(LM API error (403): API key not valid.);"},
  };
  for (const auto& c : cases) {
    auto got = describe(run_gemini(c.pieces, c.format));
    // As in the answer tests, an expectation ending in ": " is a prefix. It is used where the rest
    // of the message comes from the JSON parser. The full text is printed on failure because the
    // check itself only says true or false.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  // The text received before the break is still delivered. The error then names the transport's
  // failure, and no completed answer follows, so a caller cannot take "Hel" for the whole reply.
  auto dropped = run_gemini({hel}, {}, HttpError{HttpError::Kind::Other, "connection reset"});
  EXPECT_EQ(describe(dropped), "start0;d0[Hel];ERR(Other error: error reading streaming chunk: connection reset);");

  // The error names the answer's type and keeps only the start of a long page, cut on a character boundary.
  std::string page = "<html>" + std::string(153, 'x') + "\xC3\xA9" + std::string(4000, 'y') + "</html>";
  // The page is cut at byte 100, so the excerpt has to be gathered from more than one piece. The
  // opening tag's 6 bytes and the 153 letters make 159 bytes. The two-byte character after them is
  // left out whole, so the message stays valid UTF-8.
  auto html = collect(google::build_stream(
      HttpResponse::from_pieces(200, {{"Content-Type", "text/html; charset=utf-8"}}, {page.substr(0, 100), page.substr(100)}),
      "gemini-x", {}));
  // Both checks must stop the test on failure, since the next ones read the first item and its
  // error. One item also means that nothing is emitted after the body has been found to be no
  // event stream.
  ASSERT_EQ(html.size(), 1u);
  ASSERT_FALSE(html[0]);
  EXPECT_EQ(html[0].error().to_string(),
            "Other error: failed to parse Google stream event: the answer is not an event stream (content-type "
            "text/html; charset=utf-8): <html>" + std::string(153, 'x'));
}

// ---------------------------------------------------------------------------
// Bedrock request.

TEST(BedrockRequest, ChecksUrlsAndBodies) {
  // The region is the one from the configuration, used when the model id names none. On success
  // the URL and the body are joined with a space, so one string fixes both.
  struct Case {
    const char* name;
    GenerateRequest request;
    std::optional<std::string> region;
    std::string expected;  // url + " " + body, or the error
  };
  // Builds a request with one user message, so the cases on model ids fail for the id and for no
  // other reason.
  auto req = [](std::string model) { return GenerateRequest::make(std::move(model)).message(Message::user("hi")); };
  auto with_tool = req("bedrock/us-east-1/anthropic.m");
  with_tool.tools.push_back({"f", {}, {}, {}});
  auto prompt_only = GenerateRequest::make("bedrock/us-east-1/anthropic.m");
  // A system prompt is not a message for this provider, so this request is refused as having none.
  // The next one has a system message and gets past that check, but is refused for lacking a user
  // or assistant turn.
  prompt_only.system_prompt = "s";
  auto systems = GenerateRequest::make("bedrock/us-east-1/anthropic.m").message(Message::system("s"));
  // The spaces test that region and model are trimmed separately: " us-west-2 " and the id after
  // it both come out clean in the URL. The system message between the two turns moves to the
  // system list, behind the prompt.
  auto full = req(" bedrock/ us-west-2 / anthropic.claude-3-haiku-20240307-v1:0 ").message(Message::system("Rule A.")).message(
      Message::assistant("ok"));
  full.system_prompt = "Be brief.";
  // The float is widened to double before it is written, so the body holds 0.699999988079071 and
  // not 0.7. The 1.0 keeps its decimal point. Zero tokens become one, as for Anthropic.
  full.config.temperature = 0.7f;
  full.config.top_p = 1.0f;
  full.config.max_tokens = 0;
  full.config.response_format = ResponseFormat::json_object();
  auto schema = req("bedrock/anthropic.m");
  schema.config.response_format = ResponseFormat::schema({"n", json::parse(R"({"type":"object"})").value(), false});
  schema.config.max_tokens = 4096;
  const std::string kBad = "Invalid configuration: ";
  // An id may be bare, have a prefix, or have a prefix and a region. Everything after the region
  // is the model, so "anthropic.a/b?c" stays one path segment, encoded as "anthropic.a%2Fb%3Fc",
  // and the colon in a version suffix becomes "%3A". Just ids starting with "anthropic." are shown
  // to pass, and "meta.llama" is refused by name. The system list has one entry per instruction
  // where the Anthropic body joins them.
  std::vector<Case> cases = {
      {"no messages", prompt_only, {}, kBad + "at least one message is required for Bedrock requests"},
      {"tools first", with_tool, {}, kBad + "Bedrock provider does not yet support tool calls in this SDK"},
      {"bare id without a region", req("anthropic.m"), {},
       kBad + "Bedrock model id must include a region (bedrock/<region>/<model>) [model]"},
      {"bare id", req(" anthropic.m "), std::string("eu-west-1"),
       "https://bedrock-runtime.eu-west-1.amazonaws.com/model/anthropic.m/invoke "
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}]})"},
      {"other prefix", req("anthropic/x"), {},
       kBad + "Bedrock provider expects model ids prefixed with `bedrock/`; got `anthropic` [model]"},
      {"capital B", req("Bedrock/r/anthropic.m"), {},
       kBad + "Bedrock provider expects model ids prefixed with `bedrock/`; got `Bedrock` [model]"},
      {"blank model", req("bedrock/r/  "), {}, kBad + "Bedrock model id must be in the form `bedrock/<region>/<model>` [model]"},
      {"blank region", req("bedrock/ /anthropic.m"), {}, kBad + "Bedrock model id must be in the form `bedrock/<region>/<model>` [model]"},
      {"no region", req("bedrock/anthropic.m"), {}, kBad + "Bedrock model id must include a region (bedrock/<region>/<model>) [model]"},
      {"not anthropic", req("bedrock/r/meta.llama"), {},
       kBad + "Bedrock provider currently supports anthropic models only; got `meta.llama` [model]"},
      {"only system messages", systems, {}, kBad + "Bedrock anthropic requests require at least one user or assistant message"},
      {"full", full, {},
       "https://bedrock-runtime.us-west-2.amazonaws.com/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke "
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":1,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"},{"content":[{"text":"ok","type":"text"}],"role":"assistant"}],"system":[{"text":"Be brief.","type":"text"},{"text":"Rule A.","type":"text"},{"text":"Please respond with a valid JSON object.","type":"text"}],"temperature":0.699999988079071,"top_p":1.0})"},
      {"name with a slash", req("bedrock/r/anthropic.a/b?c"), {},
       "https://bedrock-runtime.r.amazonaws.com/model/anthropic.a%2Fb%3Fc/invoke "
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}]})"},
      {"configured region", schema, std::string("eu-central-1"),
       "https://bedrock-runtime.eu-central-1.amazonaws.com/model/anthropic.m/invoke "
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"system":[{"text":"Respond with a JSON object matching the following schema (strict=false):\n{\n  \"type\": \"object\"\n}","type":"text"}]})"},
  };
  for (const auto& c : cases) {
    auto inv = bedrock::prepare_invocation(c.request, c.region);
    EXPECT_EQ(inv ? inv->url + " " + inv->body : err(inv.error()), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// SigV4.

TEST(SigV4, MatchesBotocoreVector) {
  // Signatures computed by botocore's SigV4Auth for the same request.
  struct Case {
    // With a token the signed header list gains one name and the signature changes, so the token
    // must be added before signing and not just attached to the finished request.
    std::optional<std::string> token;
    std::string signed_headers;
    std::string signature;
  };
  std::vector<Case> cases = {
      {std::nullopt, "content-type;host;x-amz-content-sha256;x-amz-date",
       "ab49d862d368869223d3d9f9f00938ec69dd787b768272c289d28e754d027bce"},
      {std::string("tok/en=="), "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token",
       "01d2a479ddfba5c5af26921bc44815a2eb8812069d22348d237a65af59583c38"},
  };
  // 2024-01-02T03:04:05Z
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));
  for (const auto& c : cases) {
    bedrock::AwsCredentials creds{"AKIDEXAMPLE", "wJletEZyeAGIN/J9KKNLK+pIxGlcIORKIVGYY", c.token};
    // The signing time is passed in, not read from the clock. That makes the signature repeatable:
    // it covers the timestamp, so a current time would give another value on each run.
    auto s = bedrock::sign_post(bedrock::invoke_url("us-east-1", "anthropic.claude-3-haiku-20240307-v1:0"), "us-east-1",
                                "bedrock", R"({"a":1})", creds, when)
                 .value();
    EXPECT_EQ(s.amz_date, "20240102T030405Z");
    EXPECT_EQ(s.authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240102/us-east-1/bedrock/aws4_request, "
                               "SignedHeaders=" + c.signed_headers + ", Signature=" + c.signature);
    // The path is encoded twice in the canonical request: the URL already has "%3A", and its
    // percent sign is encoded again to give "%253A". The empty row after the path is the empty
    // query. The URL that is sent keeps the single encoding.
    EXPECT_TRUE(s.canonical_request.starts_with("POST\n/model/anthropic.claude-3-haiku-20240307-v1%253A0/invoke\n\n"))
        << s.canonical_request;
    EXPECT_EQ(s.url.serialize(),
              "https://bedrock-runtime.us-east-1.amazonaws.com/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke");
    std::vector<std::string> names;
    // The order of the headers sent is fixed by this test, but it is not the signing order. The
    // signed list is sorted by lower-case name, while here Authorization follows the headers it
    // covers and the token comes last.
    for (const auto& [k, v] : s.headers) names.push_back(k);
    std::vector<std::string> want = {"Content-Type", "Host", "x-amz-date", "x-amz-content-sha256", "Authorization"};
    if (c.token) want.push_back("x-amz-security-token");
    EXPECT_EQ(names, want);
  }
  // An empty token is present: signed as an empty value and sent empty.
  auto empty = bedrock::sign_post("https://h.example/p", "r", "bedrock", "", {"a", "b", std::string("")}, when).value();
  // The first newline ends the header with its empty value, and the second is the blank row that
  // closes the canonical header list. The token's name sorts last, so the two stand together.
  EXPECT_NE(empty.canonical_request.find("x-amz-security-token:\n\n"), std::string::npos);
  // The token is the last header, as in the list above. The pair check shows that an empty value
  // is sent and not dropped.
  EXPECT_EQ(empty.headers.back(), (std::pair<std::string, std::string>{"x-amz-security-token", ""}));
  // A capitalised region: host lower-cased, scope keeps the capitals.
  auto caps = bedrock::sign_post(bedrock::invoke_url("US-EAST-1", "anthropic.m"), "US-EAST-1", "bedrock", "", {"a", "b", {}}, when)
                  .value();
  // The parser lower-cases the host, as host names ignore case. The credential scope is signed
  // text and must repeat the region exactly as given, so the two differ in one request.
  EXPECT_EQ(caps.url.host, "bedrock-runtime.us-east-1.amazonaws.com");
  EXPECT_NE(caps.string_to_sign.find("20240102/US-EAST-1/bedrock/aws4_request"), std::string::npos);
}

TEST(SigV4, KeyDerivationAndUrlParsing) {
  // Expected value from Python's hmac module over the same four steps.
  auto key = bedrock::derive_signing_key("wJletEZyeAGIN/J9KKNLK+pIxGlcIORKIVGYY", "20120215", "us-east-1", "iam");
  // The four steps chain the hash over date, region, service and the closing "aws4_request", each
  // result being the key for the next. A change in their order gives a different key and breaks
  // each signature made with it.
  EXPECT_EQ(bedrock::hex(key), "6d84737f9697005e7079185c3af401c23c1a8429af4f04a79fb553b5f35243e3");
  // RFC 4231 test case 2.
  EXPECT_EQ(bedrock::hex(bedrock::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // A leading "!" marks an expected error, so success and failure share one column. No serialized
  // URL starts with that character.
  struct Case {
    const char* url;
    std::string expected;  // serialized, or "!" + error
  };
  std::vector<Case> cases = {
      {" HTTPS://Host.Example:443/a/./b/../c?q=a b#frag ", "https://host.example/a/c?q=a%20b"},
      {"https://h:8443/x y/\xC3\xA9", "https://h:8443/x%20y/%C3%A9"},
      {"https://h/a:b/%3A", "https://h/a:b/%3A"},
      {"https://h", "https://h/"},
      {"https:///x", "https://x/"},
      {"https://:443/x", "!empty host"},
      {"https://h h/x", "!invalid domain character"},
      {"https://u@h/x", "!credentials in the URL are not supported"},
      {"https://h:99999/", "!invalid port number"},
      {"http://h/", "!unsupported URL scheme"},
      {"/relative", "!relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto u = http::parse_https_url(c.url);
    EXPECT_EQ(u ? u->serialize() : "!" + u.error(), c.expected) << c.url;
  }
  // The clock value does not matter here, since the URL is refused before there is anything to
  // sign. The parser's message is passed on behind "invalid Bedrock URL: ".
  auto bad = bedrock::sign_post("https://h h/", "r", "bedrock", "", {"a", "b", {}}, std::chrono::system_clock::now());
  EXPECT_EQ(bad.error().to_string(), "Other error: invalid Bedrock URL: invalid domain character");
}

}  // namespace
}  // namespace kavro::lm
