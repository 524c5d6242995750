// The caller-facing side of a model call: option parsers, provider
// resolution, request building, chunk records and the forwarding task.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <thread>

#include "json/json.h"
#include "lm/model_call.h"
#include "lm/options.h"
#include "lm/resolution.h"

namespace kavro::lm {
namespace {

using Opt = std::optional<std::string>;
// An absent option, kept apart from "" and blank text because the parsers can treat them
// differently.
const Opt kNone = std::nullopt;

// Flattens a parsed format into one string so that a table row can state the whole result.
// json_schema is read just for the JsonSchema kind, where it is expected to be set.
std::string describe(const ResponseFormat& f) {
  switch (f.kind) {
    case ResponseFormat::Kind::Text: return "text";
    case ResponseFormat::Kind::JsonObject: return "json_object";
    case ResponseFormat::Kind::JsonSchema:
      return fmt::format("schema {} {} {}", f.json_schema->name, f.json_schema->strict, json::write(f.json_schema->schema));
  }
  return "?";
}

TEST(ResponseFormatParser, Table) {
  struct Case {
    Opt format, schema;
    std::string expected;  // "none", a description, or "error: <text>"
  };
  const std::string plain = R"({"type":"object"})";
  // The format is trimmed and lower-cased, and a schema without a format implies json_schema. An
  // object with a "schema" key is taken as a wrapper; otherwise the whole text is the schema, so
  // {"name":"n"} ends up as one named "response". Wrapper fields of the wrong type fall back to
  // the name "response" and strict true. A blank format gives none even beside a schema, unlike a
  // missing format. The last row shows that the schema is parsed before the clash with text is
  // checked.
  const Case cases[] = {
      {kNone, kNone, "none"},
      {"JSON_Schema ", plain, R"(schema response true {"type":"object"})"},
      {kNone, plain, R"(schema response true {"type":"object"})"},
      {"json", R"({"name":"person","schema":{"a":1},"strict":false})", R"(schema person false {"a":1})"},
      {"json", R"({"name":5,"schema":[1],"strict":"no"})", "schema response true [1]"},
      {"json", R"({"name":"n"})", R"(schema response true {"name":"n"})"},
      {"json", kNone, "json_object"},
      {"Text", kNone, "text"},
      {"plain", plain, "error: response_schema provided but response_format is text"},
      {"   ", plain, "none"},
      {"json_schema", kNone, "error: response_schema is required when response_format='json_schema'"},
      {"XML", kNone, "error: Unsupported response_format `xml`"},
      {"text", "{bad", "error: Failed to parse response_schema: key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_response_format(c.format, c.schema);
    // The result has three states: an error, success with nothing chosen, and success with a
    // value. The double dereference unwraps the result first and the optional second.
    std::string got = !r ? "error: " + r.error() : (*r ? describe(**r) : "none");
    // For broken JSON just the prefix is compared, so the parser's wording and position may differ
    // from the row without failing the test.
    if (c.expected.starts_with("error: Failed to parse response_schema")) {
      EXPECT_TRUE(got.starts_with("error: Failed to parse response_schema: ")) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.format.value_or("<none>") << " / " << c.schema.value_or("<none>");
    }
  }
}

TEST(ToolsParser, Table) {
  struct Case {
    Opt text;
    std::string expected;
  };
  // Writes "-" for an absent field, so that a missing strict stays distinct from false, which
  // shows as F.
  auto describe_tools = [](const std::vector<ToolDefinition>& tools) {
    std::string out;
    for (const auto& t : tools) {
      out += fmt::format("{}|{}|{}|{};", t.name, t.description.value_or("-"),
                         t.parameters ? json::write(*t.parameters) : "-", t.strict ? (*t.strict ? "T" : "F") : "-");
    }
    return out;
  };
  // Blank text means no tools option, while "[]" is a present but empty list and prints as "". An
  // entry may also be an array giving name, description, parameters and strict by position.
  // Unknown keys are ignored, null counts as absent, object keys come out sorted and repeated tool
  // names are kept. Error positions are part of the contract: in the nested form, the missing name
  // is reported at column 51, the closing brace of the outer entry, not at column 50, where the
  // inner object ends.
  const Case cases[] = {
      {kNone, "none"},
      {"  \n", "none"},
      {"[]", ""},
      {R"([{"name":"f","parameters":null,"strict":true,"extra":1}])", "f|-|-|T;"},
      {R"([["g","d",{"b":1,"a":2},null],{"name":"f"},{"name":"f"}])", R"(g|d|{"a":2,"b":1}|-;f|-|-|-;f|-|-|-;)"},
      {R"([{"name":"f"},
 {"description":"x"}])", "error: Failed to parse tools: missing field `name` at line 2 column 20"},
      {R"([{"name":"f","name":"g"}])", "error: Failed to parse tools: duplicate field `name`"},
      {R"([{"name":5}])", "error: Failed to parse tools: invalid type: integer, expected a string at line 1 column 11"},
      {R"({"name":"f"})", "error: Failed to parse tools: invalid type: map, expected a sequence at line 1 column 1"},
      // OpenAI's own shape, and the flat one its Responses API takes.
      {R"([{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"},"strict":false}},
 {"type":"function","name":"g"}])", R"(f|d|{"type":"object"}|F;g|-|-|-;)"},
      {R"([{"type":"function","function":{"description":"d"}}])",
       "error: Failed to parse tools: missing field `name` at line 1 column 51"},
      {"nope", "error: Failed to parse tools: expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_tools_json(c.text);
    std::string got = !r ? "error: " + r.error() : (*r ? describe_tools(**r) : "none");
    // The last four characters of the expected text are cut, so the comparison ends at "`n". This
    // leaves the rest of the message, including where the parser places the error, open.
    if (c.expected.find("duplicate") != std::string::npos) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 4))) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.text.value_or("<none>");
    }
  }
}

TEST(ToolChoiceParser, Table) {
  struct Case {
    Opt text;
    std::string expected;
  };
  // The three words are matched with exact case, so "Auto" in JSON quotes names a tool called
  // Auto, and "" names one with an empty name. An object with type "function" must carry the
  // nested function.name, while an object with just a name is accepted. Unquoted text counts as a
  // name when it looks like one: get_weather passes, but the blank in "get weather" sends it to
  // the JSON parser, which refuses it. The JSON null means no choice, as blank text does.
  const Case cases[] = {
      {kNone, "none"},
      {" ", "none"},
      {"null", "none"},
      {R"("auto")", "Auto"},
      {R"("none")", "None"},
      {R"("required")", "Required"},
      {R"("Auto")", R"(Tool { name: "Auto" })"},
      {R"("")", R"(Tool { name: "" })"},
      {R"({"type":"function","function":{"name":"get_weather"}})", R"(Tool { name: "get_weather" })"},
      {R"({"name":"get_weather"})", R"(Tool { name: "get_weather" })"},
      {R"({"type":"function","name":"x"})", "error: tool_choice.function.name must be provided"},
      {R"({"type":"auto"})", "error: Unsupported tool_choice structure; expected string or function definition"},
      {"[]", "error: tool_choice must be a string or object"},
      {"7", "error: tool_choice must be a string or object"},
      // The words as help() spells them, without JSON quotes, and a bare name.
      {"auto", "Auto"},
      {" none\n", "None"},
      {"required", "Required"},
      {"get_weather", R"(Tool { name: "get_weather" })"},
      {"get weather", "error: Failed to parse tool_choice: expected value at line 1 column 1"},
      {"{\"name\"", "error: Failed to parse tool_choice: EOF while parsing an object at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto r = parse_tool_choice_json(c.text);
    std::string got = !r ? "error: " + r.error() : (*r ? (*r)->debug() : "none");
    EXPECT_EQ(got, c.expected) << c.text.value_or("<none>");
  }
}

TEST(BuiltInToolsParser, Table) {
  using B = BuiltInTool;
  // Both web search spellings map to the same value. The result keeps the input order and is not
  // freed of duplicates, so five names give five entries.
  auto ok = parse_built_in_tools_json(R"(["web_search","web_search_preview","web_fetch","code_interpreter","file_search"])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<B>{B::WebSearch, B::WebSearch, B::WebFetch, B::CodeInterpreter, B::FileSearch}));
  // A missing text gives an empty list here, not an absent one as in the tools parser, so callers
  // need not test for both.
  EXPECT_TRUE(parse_built_in_tools_json(kNone)->empty());
  EXPECT_TRUE(parse_built_in_tools_json("[]")->empty());
  // Names are compared with exact case, and the error repeats the caller's own spelling.
  EXPECT_EQ(parse_built_in_tools_json(R"(["Web_Search"])").error(), "Unknown built_in_tool: Web_Search");
  EXPECT_EQ(parse_built_in_tools_json(R"("web_search")").error(),
            "Failed to parse built_in_tools: invalid type: string, expected a sequence at line 1 column 1");
}

TEST(Resolution, Table) {
  struct Case {
    Opt model, provider, default_model, default_provider;
    std::string expected;  // "model -> provider" or the error
  };
  // The model text comes back unchanged, prefix included, while the provider is lower-cased. The
  // prefix ends at the first slash, so openrouter/vendor/model belongs to openrouter. hf and
  // huggingface match each other, but the spelling the caller gave is the one returned. openrouter
  // and litellm accept a foreign prefix, since the model names they take may carry one. An empty
  // provider counts as given and is compared with the prefix. The last row needs lower-casing that
  // goes beyond ASCII.
  const Case cases[] = {
      {"openai/gpt-4o", kNone, kNone, kNone, "openai/gpt-4o -> openai"},
      {"OpenAI/gpt-4o", kNone, kNone, kNone, "OpenAI/gpt-4o -> openai"},
      {"openai/gpt-4o", "OpenAI", kNone, kNone, "openai/gpt-4o -> openai"},
      {"anthropic/c", "openai", kNone, kNone, "Provider `openai` does not match model prefix `anthropic`"},
      {"huggingface/m", "hf", kNone, kNone, "huggingface/m -> hf"},
      {"hf/m", "HuggingFace", kNone, kNone, "hf/m -> huggingface"},
      {"anthropic/c", "openrouter", kNone, kNone, "anthropic/c -> openrouter"},
      {"openrouter/vendor/model", kNone, kNone, kNone, "openrouter/vendor/model -> openrouter"},
      {"x/y", "LiteLLM", kNone, kNone, "x/y -> litellm"},
      {"gpt-4o", "openai", kNone, kNone, "gpt-4o -> openai"},
      {"gpt-4o", kNone, kNone, kNone,
       "Unable to determine provider. Pass `provider` explicitly or prefix the model (e.g. `openai/gpt-4o`)."},
      {"/x", kNone, kNone, kNone, "/x -> "},
      {"openai/gpt-4o", "", kNone, kNone, "Provider `` does not match model prefix `openai`"},
      {kNone, "openai", kNone, kNone, "A model must be provided via argument or configuration"},
      {kNone, kNone, "groq/l", kNone, "groq/l -> groq"},
      {kNone, kNone, "l", "GROQ", "l -> groq"},
      {"ÀB/x", "àb", kNone, kNone, "ÀB/x -> àb"},
  };
  for (const auto& c : cases) {
    auto r = resolve_model_and_provider(c.model, c.provider, c.default_model, c.default_provider);
    std::string got = r ? r->model + " -> " + r->provider : r.error();
    EXPECT_EQ(got, c.expected) << c.model.value_or("<none>") << " / " << c.provider.value_or("<none>");
  }
}

TEST(Resolution, FamiliesAndUnsupportedNames) {
  EXPECT_EQ(family_of("gemini"), ProviderFamily::Google);
  EXPECT_EQ(family_of("hf"), ProviderFamily::HuggingFace);
  // litellm passes name resolution in the table above but belongs to no family, and so
  // build_provider refuses it below. Resolving a name does not prove that a provider can be built
  // for it.
  EXPECT_FALSE(family_of("litellm"));
  EXPECT_FALSE(family_of("OpenAI"));  // the cache key is the lower-cased name, compared exactly
  auto r = build_provider("litellm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid configuration: Unsupported provider `litellm`");
  // The detail names the setting at fault, separately from the message text.
  EXPECT_EQ(r.error().detail(), "provider");
}

TEST(ProviderCache, FailedBuildLeavesNoEntryAndNamesAreSeparate) {
  ::unsetenv("OLLAMA_BASE_URL");
  ::unsetenv("HF_TOKEN");
  ::unsetenv("HUGGINGFACE_API_KEY");
  ProviderCache cache;
  // Without a token the build fails, and the failure must not be stored. If it were, the same name
  // would keep failing after HF_TOKEN is set below.
  EXPECT_FALSE(cache.get_or_init("hf"));
  EXPECT_EQ(cache.size(), 0u);
  ::setenv("HF_TOKEN", "t", 1);
  ASSERT_TRUE(cache.get_or_init("hf"));
  ASSERT_TRUE(cache.get_or_init("huggingface"));
  auto a = cache.get_or_init("hf");
  auto b = cache.get_or_init("hf");
  // The cache is keyed by the name as given. hf and huggingface therefore take one entry each,
  // although they are aliases during resolution, and the repeated hf lookups add none.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(a->provider().get(), b->provider().get());  // copies share the cached provider
  ::unsetenv("HF_TOKEN");
  EXPECT_TRUE(cache.get_or_init("hf"));  // built once; the environment no longer matters
}

TEST(Narrowing, OutOfRangeAndNaNAreRefused) {
  EXPECT_EQ(narrow_f32(1.0), 1.0f);
  // Losing precision is allowed: 0.1 has no exact float form and becomes the nearest one. What is
  // refused is a value outside the float range.
  EXPECT_EQ(narrow_f32(0.1), 0.1f);
  EXPECT_EQ(narrow_f32(3.4e38), 3.4e38f);
  // 1e40 lies beyond the largest float, about 3.4028e38. Converting such a double is undefined
  // behaviour in C++, so the range has to be checked before the cast. Infinity and NaN are refused
  // as well, although float has forms for both.
  EXPECT_FALSE(narrow_f32(1e40));
  EXPECT_FALSE(narrow_f32(-1e39));
  EXPECT_FALSE(narrow_f32(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(narrow_f32(std::numeric_limits<double>::infinity()));
}

TEST(BuildRequest, RolesAreNormalised) {
  // Leaving out calls gives an absent list, which describe prints as "-". Passing an empty vector
  // gives a present list, printed as 0, and that difference must survive build_request.
  auto msg = [](MessageRole r, std::string c, std::optional<std::vector<ToolCall>> calls = {},
                Opt id = std::nullopt) { return PromptMessage{r, std::move(c), std::move(calls), std::move(id)}; };
  using R = MessageRole;
  // The first system message becomes the system prompt, and later ones stay in the message list at
  // their place. Tool calls survive on the assistant message alone: the ones on the user message
  // are dropped. The call id goes the other way, kept for the user and dropped for the assistant
  // and system messages.
  std::vector<PromptMessage> prompt = {
      msg(R::System, "A", std::vector<ToolCall>{{"c", "f", "{}"}}, "x"),
      msg(R::User, "u", std::vector<ToolCall>{{"c", "f", "{}"}}, "call-1"),
      msg(R::System, "B"),
      msg(R::Assistant, "a", std::vector<ToolCall>{}, "dropped"),
  };
  auto describe = [](const GenerateRequest& r) {
    std::string out = fmt::format("sys={};", r.system_prompt.value_or("<none>"));
    for (const auto& m : r.messages) {
      out += fmt::format("{}:{}:{}:{};", role_text(m.role), m.content,
                         m.tool_calls ? std::to_string(m.tool_calls->size()) : "-", m.tool_call_id.value_or("-"));
    }
    return out;
  };
  EXPECT_EQ(describe(build_request("m", prompt, {}, {})), "sys=A;user:u:-:call-1;system:B:-:-;assistant:a:0:-;");
  CallOptions with_system;
  // An empty system prompt still counts as given. It is used as it is, and message A is then kept
  // in the list instead of being lifted out.
  with_system.system_prompt = "";
  EXPECT_EQ(describe(build_request("m", prompt, with_system, {})),
            "sys=;system:A:-:-;user:u:-:call-1;system:B:-:-;assistant:a:0:-;");
  // With no prompt and no option, the system prompt stays absent and is not turned into an empty
  // string.
  EXPECT_EQ(describe(build_request("m", {}, {}, {})), "sys=<none>;");
}

TEST(BuildRequest, OptionsLandInTheirFields) {
  CallOptions o;
  o.temperature = 0.5f;
  // Zero is a legal value and must reach the request as 0, not be read as unset.
  o.max_tokens = 0;
  o.user = "u";
  o.previous_response_id = "p";
  o.built_in_tools = R"(["web_fetch"])";
  o.tool_choice = R"("required")";
  o.tools = "[]";
  // Parsing and building are two steps. parse_options turns the JSON texts into typed values and
  // can fail; build_request then takes those values by move, together with the plain options from
  // o. After the move, parsed must not be read again.
  auto parsed = parse_options(o);
  ASSERT_TRUE(parsed);
  auto r = build_request("openai/x", {}, o, std::move(*parsed));
  EXPECT_EQ(r.model, "openai/x");
  EXPECT_EQ(r.config.temperature, 0.5f);
  EXPECT_FALSE(r.config.top_p);
  EXPECT_EQ(r.config.max_tokens, 0u);
  EXPECT_EQ(r.user, "u");
  EXPECT_EQ(r.previous_response_id, "p");
  EXPECT_EQ(r.config.built_in_tools, std::vector<BuiltInTool>{BuiltInTool::WebFetch});
  EXPECT_EQ(r.tool_choice->kind, ToolChoice::Kind::Required);
  // No response format was given, so the config holds the default kind, Text, and not an empty
  // option.
  EXPECT_EQ(r.config.response_format.kind, ResponseFormat::Kind::Text);
  EXPECT_FALSE(r.parent_context);
}

TEST(ParseOptions, FirstFailureInParserOrder) {
  // Four options are invalid at once, and just one error is reported. Clearing the reported option
  // before the next call reveals the order: built-in tools, response format, then tools. The bad
  // tool_choice does not surface while tools is still bad.
  CallOptions o;
  o.tools = "bad";
  o.tool_choice = "bad";
  o.built_in_tools = R"(["nope"])";
  o.response_format = "xml";
  EXPECT_EQ(parse_options(o).error(), "Unknown built_in_tool: nope");
  o.built_in_tools.reset();
  EXPECT_EQ(parse_options(o).error(), "Unsupported response_format `xml`");
  o.response_format.reset();
  EXPECT_TRUE(parse_options(o).error().starts_with("Failed to parse tools: "));
}

TEST(ChunkRecords, FieldsByKind) {
  // The second argument is the model name to use when the chunk does not bring its own. A
  // completed chunk does, so its record below shows "served" instead of "p/m".
  auto start = chunk_record(StreamChunk::block_start(1, true), "p/m");
  EXPECT_EQ(start.chunk_type, "content_block_start");
  EXPECT_EQ(start.block_type, "thinking");
  EXPECT_EQ(start.index, 1u);
  auto delta = chunk_record(StreamChunk::delta("t", 0, false), "p/m");
  EXPECT_EQ(delta.text, "t");
  EXPECT_EQ(delta.block_type, "text");
  EXPECT_EQ(delta.model, "p/m");
  auto stop = chunk_record(StreamChunk::block_stop(2), "p/m");
  // A stop chunk has an index but neither text nor a block type. The text is an empty string, not
  // an absent value.
  EXPECT_EQ(stop.text, "");
  EXPECT_FALSE(stop.block_type);
  EXPECT_EQ(stop.index, 2u);
  EXPECT_FALSE(stop.finished);
  GenerateResponse r;
  r.text = "all";
  r.model = "served";
  r.finish_reason = "stop";
  r.usage = Usage{1, 2, 3, {}, {}};
  auto done = chunk_record(StreamChunk::completed(r), "p/m");
  EXPECT_TRUE(done.finished);
  EXPECT_EQ(done.model, "served");
  EXPECT_EQ(done.text, "all");
  EXPECT_FALSE(done.index);
  EXPECT_FALSE(done.block_type);
  // The completion carries the finish reason and usage, and of the records checked here just the
  // finished one has it. The assertion protects the two dereferences that follow.
  ASSERT_TRUE(done.completion);
  EXPECT_EQ(done.completion->finish_reason, r.finish_reason);
  EXPECT_EQ(done.completion->usage, r.usage);
  EXPECT_FALSE(delta.completion);
  EXPECT_FALSE(stop.completion);
}

// --- the forwarding task against a scripted provider --------------------------------------

class Script final : public ChunkSource {
 public:
  // The counter and the flag are shared with the test, because the stream owns this object and may
  // destroy it before the test reads them.
  Script(std::vector<Result<StreamChunk>> items, std::shared_ptr<std::atomic<int>> pulled,
         std::shared_ptr<std::atomic<bool>> dropped)
      : items_(std::move(items)), pulled_(std::move(pulled)), dropped_(std::move(dropped)) {}
  // Records that the reader let go of the stream, whether it was read to its end or given up
  // early.
  ~Script() override { dropped_->store(true); }
  // An empty optional marks the end of the stream. The count goes up just for a real item, before
  // it is handed over, so pulled gives the number of items taken and leaves out the final call.
  rt::Task<std::optional<Result<StreamChunk>>> next() override {
    if (pos_ == items_.size()) co_return std::nullopt;
    pulled_->fetch_add(1);
    co_return items_[pos_++];
  }

 private:
  std::vector<Result<StreamChunk>> items_;
  std::size_t pos_ = 0;
  std::shared_ptr<std::atomic<int>> pulled_;
  std::shared_ptr<std::atomic<bool>> dropped_;
};

class ScriptedModel final : public LanguageModel {
 public:
  std::vector<Result<StreamChunk>> items;
  std::shared_ptr<std::atomic<int>> pulled = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  // The parent context from the latest stream() call, kept so that a test can check that the
  // forwarding code put it into the request.
  std::shared_ptr<const ParentContext> seen_parent;
  rt::Task<Result<GenerateResponse>> generate(GenerateRequest) override { co_return GenerateResponse{}; }
  rt::Task<Result<StreamHandle>> stream(GenerateRequest request) override {
    seen_parent = request.parent_context;
    // The items are copied into the new source, so one model can be streamed more than once. The
    // counter and flag are shared by those runs and are not reset between them.
    co_return StreamHandle(std::make_unique<Script>(items, pulled, dropped));
  }
};

TEST(ForwardStream, ErrorItemIsForwardedAsText) {
  auto model = std::make_shared<ScriptedModel>();
  // The stop chunk behind the error is bait: it must not reach the receiver.
  model->items = {StreamChunk::delta("a", 0, false), fail(SdkError::Other("mid")), StreamChunk::block_stop(0)};
  auto parent = std::make_shared<ParentContext>();
  auto [tx, rx] = rt::channel<StreamItem>(kStreamChannelCapacity);
  // The task runs to its end before anything is received. That works because these few items fit
  // the channel's capacity; a longer script would fill it, and block_on would wait for a reader
  // that has not started.
  rt::block_on(forward_stream(ProviderKind(ProviderFamily::OpenAi, model), GenerateRequest::make("m"), parent, "p/m",
                              std::move(tx)));
  EXPECT_EQ(model->seen_parent, parent);
  std::vector<std::string> got;
  // Three layers are unwrapped here. An empty outer value means that nothing is waiting, an empty
  // inner one ends the loop as well, and the item itself is either a chunk record or an error
  // text.
  while (auto item = rx.try_recv()) {
    if (!*item) break;
    got.push_back(**item ? (**item)->chunk_type : (**item).error());
  }
  // A stream's error is its last item; the channel then closes.
  EXPECT_EQ(got, (std::vector<std::string>{"delta", "Other error: mid"}));
}

TEST(CollectStream, KeptChunksAreBounded) {
  // Many one-byte deltas: each record costs far more than its text, and both
  // count against the bound.
  auto model = std::make_shared<ScriptedModel>();
  for (int i = 0; i < 1000; ++i) model->items.push_back(StreamChunk::delta("x", 0, false));
  model->items.push_back(StreamChunk::completed(GenerateResponse{.text = std::string(1000, 'x')}));
  // The cost of one kept delta: the record itself plus its one byte of text.
  const std::size_t per_delta = sizeof(ChunkRecord) + 1;
  auto run = [&](std::size_t max_kept) {
    return rt::block_on(collect_stream(ProviderKind(ProviderFamily::OpenAi, model), GenerateRequest::make("m"), {},
                                       "m", max_kept))
        .value();
  };
  // The bound equals the cost of the 1000 deltas exactly, and that must still pass: the limit is
  // broken by going over it, not by reaching it. The completed chunk's 1000 bytes of text would
  // exceed it if they were counted.
  auto whole = run(1000 * per_delta);  // the completed chunk is not counted
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->size(), 1001u);
  // One byte less is enough to fail, which pins both the cost formula and the comparison. The
  // error text must name the bound that was passed in.
  auto cut = run(1000 * per_delta - 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(),
            fmt::format("Other error: stream() keeps every chunk until the answer ends, and this answer's chunks "
                        "passed {} bytes: read it with stream_iter(), which hands each chunk on",
                        1000 * per_delta - 1));
  EXPECT_TRUE(model->dropped->load());
}

TEST(ForwardStream, FullChannelStopsReadingAndAGoneReceiverDropsTheStream) {
  auto model = std::make_shared<ScriptedModel>();
  for (int i = 0; i < 100; ++i) model->items.push_back(StreamChunk::delta("x", 0, false));
  auto [tx, rx] = rt::channel<StreamItem>(kStreamChannelCapacity);
  // The task is spawned because it has to block on the full channel while this thread watches the
  // counter.
  auto task = rt::spawn(forward_stream(ProviderKind(ProviderFamily::OpenAi, model), GenerateRequest::make("m"), {},
                                       "m", std::move(tx)));
  // Waits up to about two seconds for the 33rd pull, so a slow machine does not fail the test. The
  // fixed pause after it gives a task that ignored the full channel time to read further and be
  // caught by the exact count.
  for (int i = 0; i < 2000 && model->pulled->load() < 33; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(model->pulled->load(), 33);  // 32 queued, one waiting to be sent
  {
    // Moving the receiver into this inner scope destroys it at the closing brace. The sender
    // waiting on the full channel must then give up; otherwise the join below would not return.
    auto gone = std::move(rx);
  }
  task.blocking_join();
  EXPECT_TRUE(model->dropped->load());
  // Fewer than 100 pulls shows that the task left the rest of the stream unread once the receiver
  // was gone.
  EXPECT_LT(model->pulled->load(), 100);
}

}  // namespace
}  // namespace kavro::lm
