// Request bodies written byte for byte, and the records read from answers.
#include <gtest/gtest.h>

#include "lm/providers/openai/azure.h"
#include "lm/providers/openai/responses.h"
#include "lm/providers/openai/chat.h"
#include "lm/providers/openai/chat_format.h"
#include "lm/providers/openai/presets.h"

namespace kavro::lm {
namespace {

using chat_format::ChatCompletionPayload;

// Holds request bodies to their exact JSON text and checks the records read back from answers. The
// body tables pair a request with the string it must be written as, so a changed key order, a
// dropped field or an added null fails the comparison. The response tests parse literal JSON,
// convert it and check text, tool calls, usage and error texts. Others cover model id prefixes,
// the rule for reasoning models and the escaping in Azure URLs. The small request built here is
// the start of many cases; its own model "m" is not what a body shows, since from_request takes
// the model as a separate argument.
GenerateRequest user_hi(std::string model = "m") {
  return GenerateRequest::make(std::move(model)).message(Message::user("hi"));
}

// Compares whole strings, so the order of keys is part of what is checked: "stream" follows the
// messages, "user" follows the sampling fields, and "tool_choice" comes last.
TEST(ChatBody, GoldenTable) {
  struct Case {
    const char* name;
    GenerateRequest request;
    std::string model;
    bool stream;
    std::string expected;
  };
  auto tool_result = GenerateRequest::make("m");
  // The last field is the id of the call being answered. Having it turns a User message into role
  // "tool", and the empty text is still written as "content":"".
  tool_result.messages.push_back({MessageRole::User, "", {}, std::string("call_1")});
  auto assistant_calls = GenerateRequest::make("m");
  // With calls and no text, an assistant message leaves "content" out altogether instead of
  // writing an empty string.
  assistant_calls.messages.push_back({MessageRole::Assistant, "", std::vector<ToolCall>{{"c1", "f", "{\"x\":1}"}}, {}});
  // The call list is present but empty. Its presence alone decides: the User message is written
  // with role "assistant" and "tool_calls":[].
  assistant_calls.messages.push_back({MessageRole::User, "t", std::vector<ToolCall>{}, {}});
  auto sampling = user_hi();
  // Floats must be written in their short form. 0.7f widened to double is about 0.69999999, yet
  // the body has to say 0.7, and 1.0f below has to keep its ".0".
  sampling.config.temperature = 0.7f;
  sampling.config.top_p = 1.0f;
  sampling.config.max_tokens = 500;
  sampling.user = "u1";
  // The same settings are sent to "o3-mini", where temperature and top_p are dropped and the limit
  // of 500 moves from "max_tokens" to "max_completion_tokens".
  auto reasoning = sampling;
  auto zero = user_hi();
  // Zero is a set value, not a missing one, so it is written as "max_tokens":0.
  zero.config.max_tokens = 0;
  // JSON has no number for infinity; the field stays in the body with the value null.
  zero.config.temperature = std::numeric_limits<float>::infinity();
  auto tools = GenerateRequest::make("m");
  // A system prompt that is set but empty still gives a leading system message with empty content.
  tools.system_prompt = "";
  // The schema's keys are given out of order on purpose of the check: {"b":1,"a":{"z":1,"y":2}} is
  // written with "a" before "b" and "y" before "z". The second tool has only a name, so
  // description, parameters and strict are left out rather than written as null.
  tools.tools = {ToolDefinition{"lookup", "d", json::Value::parse(R"({"b":1,"a":{"z":1,"y":2}})"), false},
                 ToolDefinition{"bare", {}, {}, {}}};
  // A named choice is written as an object with "function" before "type", the reverse of the order
  // inside the tools list.
  tools.tool_choice = ToolChoice::Tool("lookup");
  auto required = user_hi();
  // "required" is written as a plain string even though this request has no tools; the choice is
  // not tied to the list being there.
  required.tool_choice = ToolChoice::Required();
  required.config.response_format = ResponseFormat::schema({"s", json::Value::parse(R"({"type":"object"})"), false});
  // Each row gives a label, the request, the model argument, the stream flag and the body. The
  // label is printed when a row fails.
  std::vector<Case> cases = {
      {"plain", user_hi(), "gpt-4o", false, R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})"},
      {"stream flag", user_hi(), "gpt-4o", true,
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":true})"},
      {"tool result", tool_result, "m", false,
       R"({"model":"m","messages":[{"role":"tool","content":"","tool_call_id":"call_1"}]})"},
      {"assistant tool calls", assistant_calls, "m", false,
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]},{"role":"assistant","content":"t","tool_calls":[]}]})"},
      {"sampling", sampling, "gpt-4o", false,
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"temperature":0.7,"top_p":1.0,"max_tokens":500,"user":"u1"})"},
      {"reasoning model", reasoning, "o3-mini", false,
       R"({"model":"o3-mini","messages":[{"role":"user","content":"hi"}],"max_completion_tokens":500,"user":"u1"})"},
      {"zero max and non-finite temperature", zero, "m", false,
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":null,"max_tokens":0})"},
      {"tools and named choice", tools, "m", false,
       R"({"model":"m","messages":[{"role":"system","content":""}],"tools":[{"type":"function","function":{"name":"lookup","description":"d","parameters":{"a":{"y":2,"z":1},"b":1},"strict":false}},{"type":"function","function":{"name":"bare"}}],"tool_choice":{"function":{"name":"lookup"},"type":"function"}})"},
      {"required without tools and schema", required, "m", false,
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_schema","json_schema":{"name":"s","schema":{"type":"object"},"strict":false}},"tool_choice":"required"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChatCompletionPayload::from_request(c.request, c.model, c.stream).to_string(), c.expected) << c.name;
  }
  // Usage is asked for by streams only, right after the stream flag.
  EXPECT_EQ(ChatCompletionPayload::from_request(sampling, "gpt-4o", true, true).to_string(),
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"temperature":0.7,"top_p":1.0,"max_tokens":500,"stream":true,"stream_options":{"include_usage":true},"user":"u1"})");
  EXPECT_EQ(ChatCompletionPayload::from_request(sampling, "gpt-4o", false, true).to_string(),
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"temperature":0.7,"top_p":1.0,"max_tokens":500,"user":"u1"})");
}

TEST(ChatBody, ReasoningModelRule) {
  // This rule picks between the two body forms above. A family name counts when it stands alone or
  // is followed by a dash, as in "o3" and "o3-mini".
  for (auto m : {"o1", "o3", "o4", "o3-mini", "gpt-5", "gpt-5-mini"}) EXPECT_TRUE(chat_format::is_reasoning_model(m)) << m;
  // Near misses stay ordinary models: "o1mini" has no dash, "O1" differs in case, and "openai/o1"
  // still carries a prefix, which the rule does not strip.
  for (auto m : {"o2", "o1mini", "O1", "gpt-4o", "openai/o1", "", "o"}) EXPECT_FALSE(chat_format::is_reasoning_model(m)) << m;
}

TEST(ResponsesBody, GoldenTable) {
  struct Case {
    const char* name;
    GenerateRequest request;
    std::string expected;
  };
  // With no messages to send, the system prompt serves twice: as "input" and as "instructions".
  auto sys_only = GenerateRequest::make("x");
  sys_only.system_prompt = "be brief";
  auto calls = GenerateRequest::make("x");
  // One message becomes three input items: its text first, then a function_call for each of the
  // two calls in list order. The calls also turn the User role into "assistant".
  calls.messages.push_back({MessageRole::User, "see", std::vector<ToolCall>{{"a", "f", "{}"}, {"b", "g", "[]"}}, {}});
  // A message with a call id becomes a function_call_output item, its text moved to "output".
  calls.messages.push_back({MessageRole::User, "out", {}, std::string("a")});
  // A system message inside the conversation keeps its place among the input items and does not
  // become "instructions".
  calls.messages.push_back(Message::system("s"));
  auto tools = user_hi();
  // A tool without a schema is written with "parameters":{} here, while the chat body leaves the
  // key out.
  tools.tools = {ToolDefinition{"lookup", {}, {}, {}}};
  // Built-in tools follow the function tools in the same array. WebFetch has no entry in the
  // expected body, so three settings give two entries. "store" is true for this request, whereas
  // the plain ones write false.
  tools.config.built_in_tools = {BuiltInTool::WebSearch, BuiltInTool::WebFetch, BuiltInTool::FileSearch};
  tools.tool_choice = ToolChoice::Tool("lookup");
  tools.config.reasoning_effort = ReasoningEffort::High;
  // As in the chat body, a limit of zero is kept, here under "max_output_tokens".
  tools.config.max_tokens = 0;
  tools.config.modalities = std::vector<Modality>{Modality::Text, Modality::Audio};
  auto fmt = user_hi();
  // This row also expects "store":true, next to the previous response id.
  fmt.previous_response_id = "prev";
  // The format sits under "text" with name, schema and strict side by side, not nested in a
  // "json_schema" object as the chat body has it. The schema's keys come out sorted.
  fmt.config.response_format = ResponseFormat::schema({"n", json::Value::parse(R"({"b":1,"a":2})"), false});
  fmt.config.temperature = 0.2f;
  std::vector<Case> cases = {
      {"user message", user_hi(), R"({"model":"gpt-4o","input":[{"type":"message","role":"user","content":"hi"}],"store":false})"},
      {"system only", sys_only, R"({"model":"gpt-4o","input":"be brief","instructions":"be brief","store":false})"},
      {"tool calls and results", calls,
       R"({"model":"gpt-4o","input":[{"type":"message","role":"assistant","content":"see"},{"type":"function_call","call_id":"a","name":"f","arguments":"{}"},{"type":"function_call","call_id":"b","name":"g","arguments":"[]"},{"type":"function_call_output","call_id":"a","output":"out"},{"type":"message","role":"system","content":"s"}],"store":false})"},
      {"tools", tools,
       R"({"model":"gpt-4o","input":[{"type":"message","role":"user","content":"hi"}],"store":true,"max_output_tokens":0,"tools":[{"name":"lookup","parameters":{},"type":"function"},{"type":"web_search_preview"},{"type":"file_search"}],"tool_choice":{"name":"lookup","type":"function"},"modalities":["text","audio"],"reasoning":{"effort":"high"}})"},
      {"format and previous id", fmt,
       R"({"model":"gpt-4o","input":[{"type":"message","role":"user","content":"hi"}],"previous_response_id":"prev","store":true,"temperature":0.2,"text":{"format":{"name":"n","schema":{"a":2,"b":1},"strict":false,"type":"json_schema"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openai::ResponsesApiRequest::from_request(c.request, "gpt-4o").to_string(), c.expected) << c.name;
  }
  // The request still has temperature 0.2; only the model changes. The check looks at the JSON
  // value, as the absence of one key is all that matters.
  auto o3 = fmt;
  EXPECT_EQ(openai::ResponsesApiRequest::from_request(o3, "o3-mini").to_json().count("temperature"), 0u);
}

TEST(ModelIds, NormalizationTable) {
  auto cfg = openai_chat::OpenAiChatConfig::make("k");
  // The prefix is set on the config, so the provider strips and demands "groq/" and names it in
  // its errors.
  cfg = std::move(cfg).with_model_prefix("groq");
  auto groq = openai_chat::OpenAiChatProvider::make(cfg).value();
  struct Case {
    std::string id;
    std::string expected;  // value, or "!" + error text
  };
  // Outer blanks go first, then the part before the first slash must equal the prefix exactly:
  // "Groq" and "groq " are both refused. Only one prefix is taken off, so "groq/groq/x" gives
  // "groq/x", and the rest is trimmed again.
  std::vector<Case> chat = {
      {"  groq/ llama ", "llama"},
      {"groq/groq/x", "groq/x"},
      {"Groq/x", "!Invalid configuration: expected model prefix `groq/`, got `Groq`"},
      {"groq /x", "!Invalid configuration: expected model prefix `groq/`, got `groq `"},
      {"groq/  ", "!Invalid configuration: model id must follow `groq/` prefix"},
      {" llama ", "llama"},  // a bare id: the caller named the provider
      {" ", "!Invalid configuration: model id must not be empty for OpenAI Chat requests"},
  };
  for (const auto& c : chat) {
    auto r = groq.normalize_model(c.id);
    // Folds both outcomes into one string, so a table row can expect either a model id or an
    // error; the "!" keeps the two from being confused.
    EXPECT_EQ(r ? *r : "!" + r.error().to_string(), c.expected) << c.id;
  }
  // The Azure rules run the same way without a provider object. A bare id is taken as the
  // deployment, and only the first slash counts, so "azure/a/b" names the deployment "a/b".
  std::vector<Case> azure = {
      {" azure/ my-dep ", "my-dep"},
      {"azure/a/b", "a/b"},
      {"Azure/x", "!Invalid configuration: Azure provider expects model ids prefixed with `azure/`; got `Azure`"},
      {" my-dep ", "my-dep"},
      {" ", "!Invalid configuration: Azure model id must name a deployment"},
      {"azure/", "!Invalid configuration: Azure model id must include deployment after `azure/` prefix"},
  };
  for (const auto& c : azure) {
    auto r = azure::AzureOpenAiProvider::normalize_model(c.id);
    EXPECT_EQ(r ? *r : "!" + r.error().to_string(), c.expected) << c.id;
  }
  // These two return a plain string and have no error to give. An id whose prefix does not match
  // passes through whole, as "OpenRouter/a" shows.
  EXPECT_EQ(OpenRouterProvider::normalize_model(" openrouter/a/b "), "a/b");
  EXPECT_EQ(OpenRouterProvider::normalize_model("OpenRouter/a"), "OpenRouter/a");
  // One prefix is removed and no second: after "hf/" is gone, "huggingface/x" stays as it is.
  EXPECT_EQ(HuggingFaceProvider::normalize_model("hf/huggingface/x"), "huggingface/x");
  EXPECT_EQ(HuggingFaceProvider::normalize_model("huggingface/o/m"), "o/m");
}

TEST(ChatResponse, Decoding) {
  // The sample leaves out index, created and role, and carries an unknown "system_fingerprint";
  // neither stops the parse.
  auto r = chat_format::ChatCompletionResponse::parse(
      R"({"id":"1","model":"m","system_fingerprint":"x","choices":[{"message":{"content":"  {\"a\":1}\n","tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"},{"message":{"content":"second"}}],"usage":{"prompt_tokens":5,"prompt_tokens_details":{}}})");
  ASSERT_TRUE(r) << r.error().to_string();
  auto out = std::move(*r).into_generate_response(ResponseFormat::json_object());
  ASSERT_TRUE(out);
  // The text is that of the first choice, with its blanks and line break kept; the object is
  // parsed from it, and "second" does not show up.
  EXPECT_EQ(out->text, "  {\"a\":1}\n");
  EXPECT_EQ(json::write(*out->object), R"({"a":1})");
  EXPECT_EQ(out->finish_reason, "tool_calls");
  ASSERT_TRUE(out->tool_calls);
  EXPECT_EQ((*out->tool_calls)[0].name, "f");
  EXPECT_EQ(out->usage->input_tokens, 5u);
  // An empty details object leaves the cached count unset rather than zero, and a missing total is
  // not worked out from the other counts.
  EXPECT_FALSE(out->usage->cached_tokens);
  EXPECT_FALSE(out->usage->total_tokens);
  // The raw value is rebuilt from the decoded record, not copied from the answer. Keys are sorted,
  // missing fields such as index appear as null, the unknown member is gone, and the second choice
  // has no "tool_calls" key.
  EXPECT_EQ(json::write(*out->raw),
            R"({"choices":[{"finish_reason":"tool_calls","index":null,"message":{"content":"  {\"a\":1}\n","role":null,"tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"t","type":"function"}]}},{"finish_reason":null,"index":null,"message":{"content":"second","role":null}}],"created":null,"id":"1","model":"m","usage":{"completion_tokens":null,"prompt_tokens":5,"prompt_tokens_details":{},"total_tokens":null}})");

  // These must fail to parse: arguments given as an object instead of a string, no choices, a
  // negative token count, and a key that appears twice.
  for (const char* bad : {R"({"id":"1","model":"m","choices":[{"message":{"tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":{}}}]}}]})",
                          R"({"id":"1","model":"m"})", R"({"id":"1","model":"m","choices":[],"usage":{"prompt_tokens":-1}})",
                          R"({"id":"1","id":"2","model":"m","choices":[]})"}) {
    EXPECT_FALSE(chat_format::ChatCompletionResponse::parse(bad)) << bad;
  }
  // An empty choices list is a valid answer to parse. It fails only on conversion, because JSON
  // was asked for and there is no text to read it from.
  auto empty = chat_format::ChatCompletionResponse::parse(R"({"id":"1","model":"m","choices":[]})");
  auto e = std::move(*empty).into_generate_response(ResponseFormat::json_object());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "Other error: expected JSON response but model returned empty content");
}

TEST(ResponsesResponse, ReadingAndStatus) {
  auto r = openai::ResponsesApiResponse::parse(R"({"id":"r","created_at":1,"model":"m","status":"completed","output":[
    {"type":"message","content":[{"type":"output_text","text":"Hello"},{"type":"refusal","text":"no"},{"type":"output_text","text":"World"}]},
    {"type":"tool_call","tool_name":"lookup","arguments":{"q":1}},
    {"type":"web_search_call","id":"ws","status":"done","action":{"z":1}},
    {"type":"file_search_call","id":"fs"},
    {"type":"Message","anything":1}],
    "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":99,"input_tokens_details":{"cached_tokens":4}}})");
  ASSERT_TRUE(r) << r.error().to_string();
  // Only output_text parts are joined, with a line break between them, so the refusal is skipped.
  // The item typed "Message" is unknown because of its capital letter and is passed over without
  // failing the parse.
  EXPECT_EQ(r->output_text(), "Hello\nWorld");
  auto calls = openai::tool_calls_from_output(r->output);
  ASSERT_EQ(calls.size(), 3u);
  // Without a call id, one is made from the tool name: "call_" plus "lookup". The arguments object
  // is turned into JSON text.
  EXPECT_EQ(calls[0], (ToolCall{"call_lookup", "lookup", R"({"q":1})"}));
  // A built-in call is reported under the name the request uses for that tool. Its arguments keep
  // the action but not the id or status, and become "{}" when nothing else is there, as in the
  // next check.
  EXPECT_EQ(calls[1], (ToolCall{"ws", "web_search_preview", R"({"action":{"z":1}})"}));
  EXPECT_EQ(calls[2], (ToolCall{"fs", "file_search", "{}"}));
  auto u = openai::convert_usage(r->usage);
  // The reported total is taken as it is: 99, although 10 and 5 make 15.
  EXPECT_EQ(u->total_tokens, 99u);
  EXPECT_EQ(u->cached_tokens, 4u);

  struct Case {
    std::string status_part;
    std::string expected;
  };
  // The message is looked for in the error's nested message, then its code stands in; a null error
  // falls back to a general text. A status other than the known ones is quoted in the message.
  std::vector<Case> cases = {
      {R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"})",
       "LM API error (400): OpenAI Responses API response incomplete: max_output_tokens"},
      {R"("status":"incomplete")", "LM API error (400): OpenAI Responses API response incomplete: unknown reason"},
      {R"("status":"failed","error":{"error":{"message":"deep"}})", "LM API error (400): deep"},
      {R"("status":"failed","error":{"code":"rate"})", "LM API error (400): rate"},
      {R"("status":"failed","error":null)", "LM API error (400): OpenAI Responses API response failed"},
      {R"("status":"queued")", "LM API error (400): OpenAI Responses API returned non-completed status `queued`"},
  };
  for (const auto& c : cases) {
    // The status part is pasted into a minimal answer with no "output", which must still parse: a
    // bad status is reported by status_error, not by the parser.
    auto rr = openai::ResponsesApiResponse::parse(R"({"id":"r","created_at":1,"model":"m",)" + c.status_part + "}");
    ASSERT_TRUE(rr) << c.status_part;
    auto err = rr->status_error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->to_string(), c.expected);
  }
  // Leniency has limits: a fractional or missing created_at, null content in a message and a null
  // status in a search call are refused, though the search call above parsed without a status.
  // 4294967296 is 2^32, one more than 32 bits can hold.
  for (const char* bad : {R"({"id":"r","created_at":1.5,"model":"m","status":"s"})",
                          R"({"id":"r","model":"m","status":"s"})",
                          R"({"id":"r","created_at":1,"model":"m","status":"s","output":[{"type":"message","content":null}]})",
                          R"({"id":"r","created_at":1,"model":"m","status":"s","output":[{"type":"web_search_call","id":"w","status":null}]})",
                          R"({"id":"r","created_at":1,"model":"m","status":"s","usage":{"input_tokens":4294967296}})"}) {
    EXPECT_FALSE(openai::ResponsesApiResponse::parse(bad)) << bad;
  }
}

TEST(Azure, UrlValuesAreEncoded) {
  azure::AzureOpenAiConfig c;
  c.api_key = "k";
  // Both trailing slashes must go, or the path would start with empty segments.
  c.endpoint = "https://res.example//";
  // The "&" and "=" are there to show that the version stays one query value instead of adding a
  // parameter "x".
  c.api_version = "2024-02-01&x=1";
  auto p = azure::AzureOpenAiProvider::make(c).value();
  // The slash becomes %2F, so the ".." cannot act as a path segment, and the blank becomes %20.
  EXPECT_EQ(p.url_for("dep/../x y"),
            "https://res.example/openai/deployments/dep%2F..%2Fx%20y/chat/completions?api-version=2024-02-01%26x%3D1");
  // Letters, digits, dash, underscore and dot are left as they are, so common deployment names
  // stay readable.
  EXPECT_EQ(p.url_for("my-dep_1.0"), "https://res.example/openai/deployments/my-dep_1.0/chat/completions?api-version=2024-02-01%26x%3D1");
}

}  // namespace
}  // namespace kavro::lm
