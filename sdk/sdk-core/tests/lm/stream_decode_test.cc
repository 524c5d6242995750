// Stream decoders fed explicit network pieces: every split point of a
// transcript with multi-byte characters must decode as the whole body does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lm/providers/anthropic/anthropic.h"
#include "lm/providers/google/google.h"
#include "lm/providers/openai/chat_format.h"
#include "lm/providers/openai/responses.h"

namespace kavro::lm {
namespace {

// Runs streamed answers through the decoders and compares everything they emit as one line of
// text. The two run helpers wrap body pieces in a response with status 200, build the stream and
// block until it has been collected; describe then turns the chunks and errors into a string. The
// tests cut transcripts at each byte, end bodies early, send error frames and vary the JSON shape.
// The last test skips the HTTP layer and feeds four decoders directly, because it needs to pass
// them a tiny size bound.
std::vector<Result<StreamChunk>> run_chat(std::vector<std::string> pieces, ResponseFormat fmt = {},
                                          std::optional<HttpError> error = std::nullopt) {
  // The 600 is the timeout in seconds that the error text below quotes, and "openai_chat" is the
  // name that appears when a body is no event stream.
  auto handle = chat_format::build_stream(HttpResponse::from_pieces(200, {}, std::move(pieces), std::move(error)),
                                            std::move(fmt), 600, "openai_chat");
  auto out = rt::block_on(handle.collect());
  // If collecting itself fails, the list is empty and describes as "", so any case that expects
  // chunks fails.
  return out ? std::move(*out) : std::vector<Result<StreamChunk>>{};
}

std::vector<Result<StreamChunk>> run_responses(std::vector<std::string> pieces, ResponseFormat fmt = {}) {
  // The Responses builder takes neither a timeout nor a provider name, so only the pieces and the
  // format vary here.
  auto handle = openai::build_responses_stream(HttpResponse::from_pieces(200, {}, std::move(pieces)), std::move(fmt));
  auto out = rt::block_on(handle.collect());
  return out ? std::move(*out) : std::vector<Result<StreamChunk>>{};
}

// A compact text form of a stream's items, for comparing whole streams.
std::string describe(const std::vector<Result<StreamChunk>>& items) {
  std::string s;
  for (const auto& it : items) {
    // An error is an item like the others. The loop goes on after it, so anything emitted after an
    // error would show up in the comparison.
    if (!it) {
      s += "ERR(" + it.error().to_string() + ");";
      continue;
    }
    switch (it->kind) {
      // The "t" marks a thinking block: "start1t" is block 1 opened for reasoning, "start0" a
      // block for text.
      case StreamChunk::Kind::ContentBlockStart: s += "start" + std::to_string(it->index) + (it->thinking ? "t" : "") + ";"; break;
      case StreamChunk::Kind::Delta: s += "d" + std::to_string(it->index) + "[" + it->text + "];"; break;
      case StreamChunk::Kind::ContentBlockStop: s += "stop" + std::to_string(it->index) + ";"; break;
      case StreamChunk::Kind::Completed: {
        // Relies on a Completed chunk carrying a response; it is read without a check.
        const auto& r = *it->response;
        // A missing finish reason prints as "-", while an empty id or model prints as nothing.
        // Text "hi" with none of the three gives "done[hi|-||]".
        s += "done[" + r.text + "|" + r.finish_reason.value_or("-") + "|" + r.id + "|" + r.model;
        if (r.tool_calls) {
          for (const auto& c : *r.tool_calls) s += "|" + c.id + ":" + c.name + ":" + c.arguments;
        }
        // Only the input count is printed, so these comparisons say nothing about output tokens.
        if (r.usage && r.usage->input_tokens) s += "|in" + std::to_string(*r.usage->input_tokens);
        if (r.object) s += "|obj" + json::write(*r.object);
        s += "];";
        break;
      }
    }
  }
  return s;
}

// Packs the awkward parts into one body: characters of two, three and four bytes, both kinds of
// line ending, a comment line, call arguments in two fragments, and a finish reason and usage in
// the same frame. Later frames leave out the id and model, so the values from the first frame must
// be kept.
const std::string kChatTranscript =
    "data: {\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Grüße \"}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"日本🎉\"}}]}\r\n\r\n"
    ": keep-alive\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t1\",\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"a\\\":\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]},\"finish_reason\":\"stop\"}],"
    "\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n"
    "data: [DONE]\n\n";

// Tool-call fragments give no chunks of their own. They are joined by index, {"a": and 1} into
// {"a":1}, and appear only in the completed chunk, after the text block has been closed.
const std::string kChatExpected =
    "start0;d0[Grüße ];d0[日本🎉];stop0;done[Grüße 日本🎉|stop|c1|m|t1:f:{\"a\":1}|in7];";

// The baseline for the two tests below: if this passes and they fail, the fault lies in how pieces
// are put together.
TEST(ChatStream, WholeTranscript) { EXPECT_EQ(describe(run_chat({kChatTranscript})), kChatExpected); }

TEST(ChatStream, EverySplitPointDecodesTheSame) {
  // Runs from 1 to size minus 1, so neither piece is empty. The cuts fall inside field names,
  // between "\r" and "\n", and within characters: the four-byte emoji alone is cut in three
  // places.
  for (std::size_t i = 1; i < kChatTranscript.size(); ++i) {
    auto items = run_chat({kChatTranscript.substr(0, i), kChatTranscript.substr(i)});
    // ASSERT rather than EXPECT stops at the first bad split; a broken decoder would otherwise
    // report a failure for nearly every byte.
    ASSERT_EQ(describe(items), kChatExpected) << "split at byte " << i;
  }
}

TEST(ChatStream, ByteByBytePieces) {
  std::vector<std::string> pieces;
  // The count-and-character constructor makes a string of one byte, so no multi-byte character
  // arrives whole.
  for (char c : kChatTranscript) pieces.emplace_back(1, c);
  EXPECT_EQ(describe(run_chat(pieces)), kChatExpected);
}

TEST(ChatStream, EndCases) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  // Carries no id, model or finish reason, which is why the completed chunks below end in "|-||".
  const std::string hi = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n";
  // "[DONE]" is what completes an answer, even with blanks around it or no line after it; a body
  // that stops earlier gives an error and no stop chunk for the open block. An error frame
  // outranks its choices. Its numeric code becomes the status, and 500 is used where there is none
  // or it is a word. In the tool-call row, the entry without a name is dropped and the one without
  // an id is called "call_1" after its index.
  std::vector<Case> cases = {
      {"last event without blank line still completes", {hi, "data: [DONE]"}, "start0;d0[hi];stop0;done[hi|-||];"},
      {"blanks around DONE", {hi, "data:   [DONE]  \n\n"}, "start0;d0[hi];stop0;done[hi|-||];"},
      {"body ends before DONE",
       {hi},
       "start0;d0[hi];ERR(Other error: stream ended before termination signal);"},
      {"body ends inside a frame", {hi, "data: {\"choices\":[{\"delta\":{\"content\":\"th"},
       "start0;d0[hi];ERR(Other error: stream ended before termination signal);"},
      {"body ends inside DONE", {hi, "data: [DO"}, "start0;d0[hi];ERR(Other error: stream ended before termination signal);"},
      {"frame without choices",
       {"data: {\"id\":\"x\"}\n\n"},
       "ERR(Other error: failed to parse OpenAI-style stream chunk: missing field `choices`);"},
      // The service gives up mid-answer: its own message, as an API error.
      {"error frame",
       {hi, R"(data: {"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})" "\n\n"},
       "start0;d0[hi];ERR(LM API error (500): Rate limit reached);"},
      {"error frame with choices and an HTTP code",
       {R"(data: {"id":"x","error":{"code":502,"message":"Provider returned error"},"choices":[{"delta":{"content":""},"finish_reason":"error"}]})" "\n\n"},
       "ERR(LM API error (502): Provider returned error);"},
      {"error frame as text", {R"(data: {"error":"upstream gone"})" "\n\n"}, "ERR(LM API error (500): upstream gone);"},
      {"null error and an \"error\" finish reason are a frame",
       {R"(data: {"error":null,"choices":[{"delta":{"content":"e"},"finish_reason":"error"}]})" "\n\ndata: [DONE]\n\n"},
       "start0;d0[e];stop0;done[e|error||];"},
      {"only tool calls", {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"name\":\"b\"}},"
                           "{\"index\":0,\"function\":{\"arguments\":\"x\"}}]}}]}\n\ndata: [DONE]\n\n"},
       "done[|-|||call_1:b:];"},
      {"tool index beyond the bound",
       {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":4000000000}]}}]}\n\n"},
       "ERR(Other error: tool call index 4000000000 in stream exceeds the limit of 128);"},
      {"empty content starts nothing", {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\ndata: [DONE]\n\n"},
       "done[|-||];"},
      {"events after DONE are not read", {"data: [DONE]\n\ndata: {\"bad\n\n"}, "done[|-||];"},
      {"invalid UTF-8 byte", {"data: \xff\xfe\n\n"}, ""},
      // A service that failed before streaming may answer one JSON error
      // document with a success status: its message, never a cut stream.
      {"error document in place of events",
       {R"({"error": {"message": "Incorrect API key provided.", "type": "invalid_request_error", "code": "invalid_api_key"}})" "\n"},
       "ERR(LM API error (500): Incorrect API key provided.);"},
      {"error document with an HTTP code, in pieces", {"{\"error\":{\"code\":429,", "\"message\":\"slow down\"}}"},
       "ERR(LM API error (429): slow down);"},
      // A whole answer from a server that ignored "stream": true is named.
      {"a JSON document without error is no stream", {R"({"id":"x","choices":[]})"},
       "ERR(Other error: failed to parse openai_chat stream event: the answer is not an event stream (no "
       "content-type): {\"id\":\"x\",\"choices\":[]});"},
  };
  for (const auto& c : cases) {
    auto got = describe(run_chat(c.pieces));
    // An empty expectation is a marker, not a wish for no output. It is used for the invalid UTF-8
    // row, where only a part of the error text is looked for.
    if (c.expected.empty()) {
      EXPECT_NE(got.find("invalid UTF-8 in SSE stream"), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// Frames are read straight from their text when they have the common shape
// and by the document reader otherwise; either way alike. One stream's frames
// are read into one reused record, so a field a frame lacks must not keep the
// last frame's value.
TEST(ChatStream, FramesOfEveryShapeReadAlike) {
  // Wraps each JSON text in its own frame and adds the end marker, so a case lists nothing but the
  // frames' data.
  auto frames = [](std::vector<std::string> datas) {
    std::string body;
    for (const auto& d : datas) body += "data: " + d + "\n\n";
    return describe(run_chat({body + "data: [DONE]\n\n"}));
  };
  const std::string common =
      R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","system_fingerprint":"fp",)"
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":"a\nb \"q\" \u00e9"},"logprobs":null,)"
      R"("finish_reason":null}]})";
  const std::string expected = "start0;d0[a\nb \"q\" é];stop0;done[a\nb \"q\" é|-|c|m];";
  struct Case {
    const char* name;
    std::vector<std::string> datas;
    std::string expected;
  };
  // The first rows put an extra member in front of the common frame; substr(1) drops its opening
  // brace so that the new one can take its place. All must read the same. In the row with fields
  // gone, the second frame has no content and repeats none, yet the id and model last. A later
  // "usage":null keeps the count of 5. The U+FFFD bytes are split from "b" in the source because a
  // hex escape would take that letter as a digit.
  const std::vector<Case> cases = {
      {"common shape", {common}, expected},
      {"a float elsewhere", {R"({"x":1.5,)" + common.substr(1)}, expected},
      {"an escaped key", {R"({"\u0078":1,)" + common.substr(1)}, expected},
      {"deep unknown member", {R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "," + common.substr(1)},
       expected},
      {"fields gone in the next frame",
       {R"({"id":"c1","model":"m1","choices":[{"delta":{"content":"x"},"finish_reason":null},{"delta":{"content":"y"}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
       "start0;d0[x];d0[y];stop0;done[xy|stop|c1|m1];"},
      // A writer slicing UTF-16 text cut a pair between two frames: each
      // lone half reads as U+FFFD, and the stream goes on.
      {"a surrogate pair split across frames",
       {R"({"choices":[{"delta":{"content":"a\ud83d"}}]})", R"({"choices":[{"delta":{"content":"\ude00b"}}]})"},
       "start0;d0[a\xEF\xBF\xBD];d0[\xEF\xBF\xBD" "b];stop0;done[a\xEF\xBF\xBD\xEF\xBF\xBD" "b|-||];"},
      {"usage, then a plain frame",
       {R"({"choices":[{"delta":{"content":"u"}}],"usage":{"prompt_tokens":5}})",
        R"({"choices":[{"delta":{"content":"v"}}],"usage":null})"},
       "start0;d0[u];d0[v];stop0;done[uv|-|||in5];"},
  };
  for (const auto& c : cases) EXPECT_EQ(frames(c.datas), c.expected) << c.name;

  // Faults are named by the document reader, whichever path met them first.
  const std::string prefix = "ERR(Other error: failed to parse OpenAI-style stream chunk: ";
  // Three faults in the JSON itself: a key repeated inside a member nobody reads, a repeated known
  // key, and a comma before the closing brace.
  for (std::string bad : {R"({"choices":[],"meta":{"k":1,"k":2}})", R"({"choices":[],"id":"a","id":"b"})",
                          R"({"choices":[{"delta":{"content":"x"}}],})"}) {
    // The expected text is taken from json::parse on the same input, so this checks that the two
    // agree, not a fixed wording. The input must therefore be one that json::parse refuses.
    EXPECT_EQ(frames({bad}), prefix + json::parse(bad).error().message() + ");") << bad;
  }
  // 4294967296 is 2^32, one past the largest 32-bit index. It must be refused, not wrapped round
  // to 0.
  EXPECT_EQ(frames({R"({"choices":[{"index":4294967296,"delta":{}}]})"}),
            prefix + "invalid value: integer `4294967296`, expected u32);");
  EXPECT_EQ(frames({R"({"choices":[{"delta":{"content":5}}]})"}), prefix + "invalid type: integer, expected a string);");
  // A null delta and a missing one are different faults: the first is a wrong type, the second,
  // checked next, a missing field.
  EXPECT_EQ(frames({R"({"choices":[{"delta":null}]})"}), prefix + "invalid type: null, expected struct ChunkDelta);");
  EXPECT_EQ(frames({R"({"choices":[{"index":0}]})"}), prefix + "missing field `delta`);");
}

TEST(ChatStream, JsonFormatParsesFinalText) {
  // The JSON is spread over two deltas and neither half parses alone, so the object can only be
  // read from the joined text once the stream is done.
  auto items = run_chat({"data: {\"choices\":[{\"delta\":{\"content\":\" {\\\"a\\\":\"}}]}\n\n",
                         "data: {\"choices\":[{\"delta\":{\"content\":\"1} \"}}]}\n\ndata: [DONE]\n\n"},
                        ResponseFormat::json_object());
  // The deltas and the final text keep their blanks; only the object is clean JSON.
  EXPECT_EQ(describe(items), "start0;d0[ {\"a\":];d0[1} ];stop0;done[ {\"a\":1} |-|||obj{\"a\":1}];");
  auto bad = run_chat({"data: {\"choices\":[{\"delta\":{\"content\":\"plain\"}}]}\n\ndata: [DONE]\n\n"},
                      ResponseFormat::json_object());
  // The items are start, delta, stop and an error. The text has already gone out by the time it
  // fails to parse, so the error takes the place of the completed chunk. The size check guards the
  // index 3 used below.
  ASSERT_EQ(bad.size(), 4u);
  ASSERT_FALSE(bad[3].has_value());
  EXPECT_TRUE(bad[3].error().message().starts_with("failed to parse JSON response: ")) << bad[3].error().message();
}

TEST(ChatStream, BodyErrorsUseTheStreamingTexts) {
  // With no pieces, the body fails before any frame, so the error is the first and only item.
  auto t = run_chat({}, {}, HttpError{HttpError::Kind::Timeout, "timeout"});
  ASSERT_EQ(t.size(), 1u);
  // The suggested value is twice the current one: 600 seconds leads to 1200.
  EXPECT_EQ(t[0].error().message(),
            "OpenAI API streaming timed out after 600 seconds. To increase, set OPENAI_REQUEST_TIMEOUT_SECS (e.g., "
            "OPENAI_REQUEST_TIMEOUT_SECS=1200)");
  // Unlike the timeout, a connection error carries its own text, "refused", at the end of the
  // message.
  auto c = run_chat({}, {}, HttpError{HttpError::Kind::Connect, "refused"});
  EXPECT_EQ(c[0].error().message(),
            "OpenAI API streaming failed: Unable to connect. Check your network connection. Error: refused");
}

// --- Responses stream -------------------------------------------------------

const std::string kResponsesTranscript =
    "event: response.created\ndata: {\"id\":\"r1\",\"created_at\":5,\"model\":\"gpt-x\",\"status\":\"in_progress\"}\n\n"
    "event: response.reasoning_summary_text.delta\r\ndata: {\"delta\":\"思考\"}\r\n\r\n"
    "event: response.output_text.delta\ndata: {\"delta\":\"Ça \"}\n\n"
    "event: response.output_text.delta\ndata: {\"delta\":\"va 👍\"}\n\n"
    "event: response.completed\ndata: {\"response\":{\"id\":\"r1\",\"created_at\":5,\"model\":\"gpt-x\","
    "\"status\":\"completed\",\"output\":[{\"type\":\"function_call\",\"call_id\":\"c9\",\"name\":\"f\","
    "\"arguments\":\"{}\"}],\"usage\":{\"input_tokens\":3,\"output_tokens\":2}}}\n\n";

// Blocks are numbered by kind, not by arrival: reasoning is block 1 though it opens first, and
// text is block 0. Both stay open until the completion, which closes 0 before 1. The finish reason
// is the response's status, and the call comes from its output list.
const std::string kResponsesExpected =
    "start1t;d1[思考];start0;d0[Ça ];d0[va 👍];stop0;stop1;done[Ça va 👍|completed|r1|gpt-x|c9:f:{}|in3];";

// Here the event name decides how the data is read, so cuts inside "event:" lines matter as much
// as those inside the JSON.
TEST(ResponsesStream, EverySplitPointDecodesTheSame) {
  EXPECT_EQ(describe(run_responses({kResponsesTranscript})), kResponsesExpected);
  for (std::size_t i = 1; i < kResponsesTranscript.size(); ++i) {
    auto items = run_responses({kResponsesTranscript.substr(0, i), kResponsesTranscript.substr(i)});
    ASSERT_EQ(describe(items), kResponsesExpected) << "split at byte " << i;
  }
}

TEST(ResponsesStream, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  // These two events are the building blocks of the table: one piece of text, and a completion
  // without a response. The latter still ends the answer, with the text gathered from the deltas
  // and an empty id and model.
  const std::string d = "event: response.output_text.delta\ndata: {\"delta\":\"x\"}\n\n";
  const std::string done = "event: response.completed\ndata: {}\n\n";
  // A cut answer gets one of two texts: "before termination signal" once text has gone out,
  // "without response data" if none has. Service errors use status 400 here, where the chat stream
  // uses 500. A response.failed event is an error even if its status says completed. When a new
  // output part begins, its first delta gets a leading line break, so the deltas joined together
  // equal the final text.
  std::vector<Case> cases = {
      // Only response.completed ends an answer: a body that stops before it
      // (cleanly or inside an event) is a cut answer.
      {"body ends after deltas", {d}, "start0;d0[x];ERR(Other error: stream ended before termination signal);"},
      {"body ends inside a delta", {d, "event: response.output_text.delta\ndata: {\"delta\":\"y"},
       "start0;d0[x];ERR(Other error: stream ended before termination signal);"},
      {"body ends inside the completion", {d, "event: response.completed\ndata: {\"response\":{\"id\":\"r\""},
       "start0;d0[x];ERR(Other error: stream ended before termination signal);"},
      {"body ends after created only",
       {"event: response.created\ndata: {\"id\":\"r\",\"created_at\":1,\"model\":\"m\",\"status\":\"s\"}\n\n"},
       "ERR(Other error: stream ended without response data);"},
      {"error event with nested message",
       {"event: error\ndata: {\"error\":{\"message\":\"boom\"}}\n\n"},
       "ERR(LM API error (400): boom);"},
      {"error event with text", {"event: error\ndata: plain\n\n"}, "ERR(LM API error (400): plain);"},
      {"error event without data is ignored", {"event: error\n\n", d, done}, "start0;d0[x];stop0;done[x|completed||];"},
      {"failed event",
       {"event: response.failed\ndata: {\"response\":{\"id\":\"r\",\"created_at\":1,\"model\":\"m\",\"status\":\"failed\","
        "\"error\":{\"message\":\"quota\"}}}\n\n"},
       "ERR(LM API error (400): quota);"},
      {"failed event claiming completed",
       {"event: response.failed\ndata: {\"response\":{\"id\":\"r\",\"created_at\":1,\"model\":\"m\",\"status\":\"completed\"}}\n\n"},
       "ERR(LM API error (400): OpenAI Responses API returned response.failed event without error details);"},
      {"empty delta opens nothing", {"event: response.output_text.delta\ndata: {\"delta\":\"\"}\n\n", d, done},
       "start0;d0[x];stop0;done[x|completed||];"},
      {"data-only block ignored", {"data: {\"delta\":\"y\"}\n\n", d, done}, "start0;d0[x];stop0;done[x|completed||];"},
      {"error event as the unterminated last event", {d, "event: error\ndata: quota"},
       "start0;d0[x];ERR(LM API error (400): quota);"},
      {"completed without blank line at the end",
       {d, "event: response.completed\ndata: {\"response\":{\"id\":\"r\",\"created_at\":1,\"model\":\"m\",\"status\":\"completed\"}}"},
       "start0;d0[x];stop0;done[x|completed|r|m];"},
      {"error document in place of events",
       {R"({"error": {"message": "The model `gpt-x` does not exist.", "type": "invalid_request_error"}})"},
       "ERR(LM API error (400): The model `gpt-x` does not exist.);"},
      {"events after completed are not handled",
       {"event: response.completed\ndata: {}\n\n" + d}, "done[|completed||];"},
      // Two message items (or two parts of one) read as generate reads them:
      // their texts joined by a line break.
      {"two output parts",
       {"event: response.output_text.delta\ndata: {\"item_id\":\"m1\",\"output_index\":0,\"content_index\":0,\"delta\":\"Fir\"}\n\n"
        "event: response.output_text.delta\ndata: {\"item_id\":\"m1\",\"output_index\":0,\"content_index\":0,\"delta\":\"st.\"}\n\n"
        "event: response.output_text.delta\ndata: {\"item_id\":\"m2\",\"output_index\":1,\"content_index\":0,\"delta\":\"Second.\"}\n\n"
        "event: response.output_text.delta\ndata: {\"item_id\":\"m2\",\"output_index\":1,\"content_index\":1,\"delta\":\"Third.\"}\n\n",
        done},
       "start0;d0[Fir];d0[st.];d0[\nSecond.];d0[\nThird.];stop0;done[First.\nSecond.\nThird.|completed||];"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(run_responses(c.pieces)), c.expected) << c.name;
}

// Function calls as the stream's own events spell them: the completion's
// list wins when it has one (it is what generate reads); otherwise the calls
// come from the announced items and their argument fragments.
TEST(ResponsesStream, FunctionCallsFromTheirEvents) {
  // The name goes into the event line and the data into one data line, closed by the blank line
  // that ends an event.
  auto ev = [](const char* name, std::string data) { return "event: " + std::string(name) + "\ndata: " + data + "\n\n"; };
  // Two calls are announced, then their fragments arrive interleaved and are matched by item id:
  // fc_1 gets {"city": and "Paris"} around the one fragment of fc_2. The last fragment names an
  // item that was not announced, and its "lost" must not turn up in any result.
  const std::string calls =
      ev("response.output_item.added",
         R"({"output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_a","name":"get_weather","arguments":"","status":"in_progress"}})") +
      ev("response.output_item.added",
         R"({"output_index":1,"item":{"type":"function_call","id":"fc_2","call_id":"call_b","name":"get_time","arguments":""}})") +
      ev("response.function_call_arguments.delta", R"({"item_id":"fc_1","output_index":0,"delta":"{\"city\":"})") +
      ev("response.function_call_arguments.delta", R"({"item_id":"fc_2","output_index":1,"delta":"{}"})") +
      ev("response.function_call_arguments.delta", R"({"item_id":"fc_1","output_index":0,"delta":" \"Paris\"}"})") +
      ev("response.function_call_arguments.delta", R"({"item_id":"fc_9","output_index":5,"delta":"lost"})");
  // An empty output list does not erase the calls gathered so far; it leaves them as the answer.
  const std::string completed_empty =
      ev("response.completed", R"({"response":{"id":"r","created_at":1,"model":"m","status":"completed","output":[]}})");
  const std::string completed_listed = ev(
      "response.completed",
      R"({"response":{"id":"r","created_at":1,"model":"m","status":"completed","output":[{"type":"function_call","call_id":"call_z","name":"listed","arguments":"{\"k\":1}"}]}})");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  // Whole arguments from a done event replace the fragments instead of being added to them, so
  // "Paris" gives way to "Lyon". An item first seen in its done event still counts as a call. If
  // the stream is cut before the completion, the gathered calls are not handed out; the error is
  // all there is.
  std::vector<Case> cases = {
      {"fragments only", {calls, completed_empty},
       "done[|completed|r|m|call_a:get_weather:{\"city\": \"Paris\"}|call_b:get_time:{}];"},
      {"done events give the whole arguments",
       {calls, ev("response.function_call_arguments.done", R"({"item_id":"fc_1","arguments":"{\"city\":\"Lyon\"}"})"),
        ev("response.output_item.done",
           R"({"output_index":1,"item":{"type":"function_call","id":"fc_2","call_id":"call_b","name":"get_time","arguments":"{\"tz\":\"UTC\"}"}})"),
        completed_empty},
       "done[|completed|r|m|call_a:get_weather:{\"city\":\"Lyon\"}|call_b:get_time:{\"tz\":\"UTC\"}];"},
      {"the completion's list wins", {calls, completed_listed}, "done[|completed|r|m|call_z:listed:{\"k\":1}];"},
      {"an unreadable completion keeps the streamed calls", {calls, ev("response.completed", "{}")},
       "done[|completed|||call_a:get_weather:{\"city\": \"Paris\"}|call_b:get_time:{}];"},
      {"a call item without a call id is named by its item",
       {ev("response.output_item.done", R"({"item":{"type":"function_call","id":"fc_7","name":"f","arguments":"{}"}})"),
        completed_empty},
       "done[|completed|r|m|fc_7:f:{}];"},
      {"a message item is no call",
       {ev("response.output_item.added", R"({"item":{"type":"message","id":"msg_1","content":[]}})"), completed_empty},
       "done[|completed|r|m];"},
      {"cut before the completion", {calls}, "ERR(Other error: stream ended without response data);"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(run_responses(c.pieces)), c.expected) << c.name;

  // The calls followed are bounded: items past the bound are not tracked.
  std::string many;
  // Goes five past the bound. Each item has an id of its own but the same call id "c", so the
  // calls have to be told apart by item.
  for (std::size_t i = 0; i < chat_format::kMaxToolCalls + 5; ++i) {
    many += ev("response.output_item.done", R"({"item":{"type":"function_call","id":"fc_)" + std::to_string(i) +
                                                R"(","call_id":"c","name":"f","arguments":"{}"}})");
  }
  auto items = run_responses({many, completed_empty});
  // One item and no error: calls past the bound are dropped and the answer still completes. The
  // chat stream differs, as an index beyond its limit ends it with an error.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]) << items[0].error().to_string();
  EXPECT_EQ(items[0]->response->tool_calls->size(), chat_format::kMaxToolCalls);
}

TEST(ResponsesStream, JsonFormat) {
  std::string body = "event: response.output_text.delta\ndata: {\"delta\":\"  {\\\"k\\\": [1]}  \"}\n\n"
                     "event: response.completed\ndata: {}\n\n";
  // The object is written again without blanks, so {"k": [1]} shows as {"k":[1]}, while the text
  // beside it stays as it was sent.
  EXPECT_EQ(describe(run_responses({body}, ResponseFormat::json_object())),
            "start0;d0[  {\"k\": [1]}  ];stop0;done[  {\"k\": [1]}  |completed|||obj{\"k\":[1]}];");
  // The same body without a format gives no object: JSON in the text is not looked for unless it
  // was asked for.
  EXPECT_EQ(describe(run_responses({body})), "start0;d0[  {\"k\": [1]}  ];stop0;done[  {\"k\": [1]}  |completed||];");
}

// What a stream keeps for its completed chunk (text, tool-call arguments) is
// bounded: a stream past the bound ends with an error naming it, never grows
// on. Each family, with a bound of 10 bytes in place of the body's 256 MiB.
TEST(StreamBound, KeptTextAndArgumentsAreBounded) {
  // Passed to each decoder's constructor, so that a few characters reach a limit that would
  // otherwise take a huge body.
  constexpr std::size_t kBound = 10;
  const std::string error =
      "ERR(Other error: streamed answer exceeds 10 bytes, the most a model answer may hold (its text and tool-call "
      "arguments));";
  // Each decoder fed one body; its items until it finished.
  auto chat = [](const std::string& body) {
    // The chat state reads the data of single frames, not raw bytes, so a splitter has to cut the
    // body up first. The other decoders do both themselves.
    http::SseDecoder splitter;
    chat_format::ChatStreamState state({}, "openai_chat", kBound);
    std::vector<Result<StreamChunk>> out;
    bool done = false;
    // Once handle_data has returned true, the short-circuit keeps later frames from reaching the
    // state, as they would be ignored in a real stream after its end.
    EXPECT_TRUE(splitter.ingest_views(body, [&](std::string_view d) { done = done || state.handle_data(d, out); }));
    return out;
  };
  // Takes any decoder with feed, finished and finish. It is passed by value, so each case starts
  // from a new one and no state carries over.
  auto feed_all = [](auto decoder, const std::string& body) {
    auto out = decoder.feed(body);
    // finish is called only if the body did not already end the stream; its items are added after
    // those from feed, which keeps the order of emission.
    if (!decoder.finished()) {
      auto rest = decoder.finish();
      for (auto& r : rest) out.push_back(std::move(r));
    }
    return out;
  };
  auto responses = [&](const std::string& body) { return feed_all(openai::ResponsesStreamDecoder({}, kBound), body); };
  auto anthropic = [&](const std::string& body) {
    return feed_all(anthropic::AnthropicStreamDecoder({}, kBound), body);
  };
  auto gemini = [&](const std::string& body) {
    return feed_all(google::GeminiStreamDecoder("g", {}, {}, kBound), body);
  };
  auto data = [](const std::string& json) { return "data: " + json + "\n\n"; };
  auto event = [](const char* name, const std::string& json) {
    return "event: " + std::string(name) + "\ndata: " + json + "\n\n";
  };
  struct Case {
    const char* name;
    std::vector<Result<StreamChunk>> items;
    std::string expected;
  };
  // Anthropic deltas refer to a block by index, so the cases open the block first: index 0 for
  // text, index 1 for a tool's input.
  const std::string ant_start = data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  const std::string ant_tool =
      data(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})");
  // Doubled braces are how fmt writes a single one; the lone {} is where the text goes. The text
  // is pasted in unescaped, so a caller must pass quotes already escaped for JSON, as the tool
  // input case does.
  auto ant_text = [&](const char* t) {
    return data(fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})", t));
  };
  auto ant_json = [&](const char* t) {
    return data(fmt::format(R"({{"type":"content_block_delta","index":1,"delta":{{"type":"input_json_delta","partial_json":"{}"}}}})", t));
  };
  auto chat_text = [&](const char* t) { return data(fmt::format(R"({{"choices":[{{"delta":{{"content":"{}"}}}}]}})", t)); };
  // The bound itself is allowed: 5 and 5 bytes make 10 and complete. One byte more, 5 and 6, is
  // refused, and the delta that crosses the line is not emitted; the error stands in its place.
  // Arguments count too: {"a": is 5 bytes and 123456 adds 6, making 11. The Gemini call arrives
  // whole, so its arguments exceed the bound in a single step.
  const std::vector<Case> cases = {
      {"chat, at the bound", chat(chat_text("01234") + chat_text("56789") + data("[DONE]")),
       "start0;d0[01234];d0[56789];stop0;done[0123456789|-||];"},
      {"chat, past it", chat(chat_text("01234") + chat_text("567890") + chat_text("more")), "start0;d0[01234];" + error},
      {"chat, tool arguments",
       chat(data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{\"a\":"}}]}}]})") +
            data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"123456"}}]}}]})")),
       error},
      {"responses", responses(event("response.output_text.delta", R"({"delta":"01234"})") +
                              event("response.output_text.delta", R"({"delta":"567890"})")),
       "start0;d0[01234];" + error},
      {"responses, tool arguments",
       responses(event("response.output_item.added", R"({"item":{"type":"function_call","id":"i","call_id":"c","name":"f","arguments":""}})") +
                 event("response.function_call_arguments.delta", R"({"item_id":"i","delta":"{\"a\":1234567}"})")),
       error},
      {"anthropic", anthropic(ant_start + ant_text("01234") + ant_text("567890")), "start0;d0[01234];" + error},
      {"anthropic, tool input", anthropic(ant_tool + ant_json("{\\\"a\\\":") + ant_json("123456789")), error},
      {"gemini", gemini(data(R"({"candidates":[{"content":{"parts":[{"text":"01234"}]}}]})") +
                        data(R"({"candidates":[{"content":{"parts":[{"text":"567890"}]}}]})")),
       "start0;d0[01234];" + error},
      {"gemini, call arguments",
       gemini(data(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":"0123456789"}}}]}}]})")),
       error},
  };
  // The streams were already run while the table was being built; this loop only compares what
  // they gave.
  for (const auto& c : cases) EXPECT_EQ(describe(c.items), c.expected) << c.name;
}

}  // namespace
}  // namespace kavro::lm
