// The SSE splitter fed explicit network pieces: separators, data lines, the
// UTF-8 check across pieces and the bound on an event that never ends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/sse.h"

namespace kavro::http {
namespace {

TEST(SseDecoder, SeparatorsAndDataLines) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"mixed separators keep events apart", {"data: a\r\n\r\ndata: b\n\n"}, {"a", "b"}},
      {"crlf event split inside its separator", {"data: a\r\n\r", "\ndata: b\r\n\r\n"}, {"a", "b"}},
      {"two data lines", {"data: x\ndata:y\n\n"}, {"x\ny"}},
      {"blanks and tab after colon", {"data:   \tv \n\n"}, {"v "}},
      {"comment and event lines ignored", {": c\nevent: e\ndata: v\nid: 1\n\n"}, {"v"}},
      {"prefix without colon or in capitals", {"data x\nDATA: y\n\n"}, {}},
      {"empty data before value", {"data:\ndata: v\n\n"}, {"v"}},
      {"one-line events back to back", {"data: a\n\ndata: b\r\n\r\ndata:c\n\n"}, {"a", "b", "c"}},
      {"empty one-line event skipped", {"data:\n\ndata: v\n\n"}, {"v"}},
      {"lone carriage return after a line is a blank line", {"data: a\n\rdata: b\n\n"}, {"a", "b"}},
      {"lone carriage returns end lines", {"data: a\r\rdata: x\rdata: y\r\r"}, {"a", "x\ny"}},
      {"lone carriage returns, events in pieces", {"event: e\rdata: a\r", "\rdata", ": b\r\r"}, {"a", "b"}},
      {"crlf split after its carriage return is one line end", {"data: a\r", "\n", "\r", "\ndata: b\r\n\r\n"}, {"a", "b"}},
      {"all three line ends in one body", {"data: a\r\rdata: b\n\ndata: c\r\n\r\ndata: d\n\r"}, {"a", "b", "c", "d"}},
      {"blank line in the next piece", {"data: a\n", "\ndata: b\n", "\r\n"}, {"a", "b"}},
      {"leading byte-order mark skipped", {"\xEF\xBB\xBF" "data: a\n\n"}, {"a"}},
      {"byte-order mark split across pieces", {"\xEF", "\xBB", "\xBF" "data: a\n\n"}, {"a"}},
      {"only one byte-order mark skipped", {"\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\ndata: b\n\n"}, {"b"}},
      {"byte-order mark past the start kept", {"data: a\n\n\xEF\xBB\xBF" "data: b\n\n"}, {"a"}},
  };
  for (const auto& c : cases) {
    // In the case's pieces, then one byte at a time: the same events.
    std::string body;
    for (const auto& p : c.pieces) body += p;
    std::vector<std::string> bytes;
    for (char ch : body) bytes.emplace_back(1, ch);
    const std::vector<std::string>* feeds[] = {&c.pieces, &bytes};
    for (const auto* pieces : feeds) {
      SseDecoder d;
      std::vector<std::string> got;
      for (const auto& p : *pieces) {
        auto r = d.ingest(p);
        ASSERT_TRUE(r) << c.name;
        got.insert(got.end(), r->begin(), r->end());
      }
      EXPECT_EQ(got, c.expected) << c.name << (pieces == &bytes ? " (byte by byte)" : "");
    }
  }
}

TEST(SseSplitter, EventNamesStayWithTheirEvent) {
  // A one-line event after a named one carries no name.
  SseSplitter s;
  auto r = s.ingest("event: e\ndata: a\n\ndata: b\n\nevent: f\n\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].event, "e");
  EXPECT_TRUE((*r)[0].has_event);
  EXPECT_EQ((*r)[0].data, std::vector<std::string>{"a"});
  EXPECT_FALSE((*r)[1].has_event);
  EXPECT_EQ((*r)[1].event, "");
  EXPECT_EQ((*r)[1].data, std::vector<std::string>{"b"});
  EXPECT_EQ((*r)[2].event, "f");
  EXPECT_TRUE((*r)[2].data.empty());
}

// A character may be split anywhere; anything else malformed fails, naming
// the index within the failing piece where the malformed character starts.
TEST(SseSplitter, Utf8IsCheckedAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::string> data;  // the one event's data, or nothing on failure
    std::string error;                // the failure's text after the common prefix
  };
  const std::string prefix = "Other error: invalid UTF-8 in SSE stream: ";
  const std::vector<Case> cases = {
      {"character split over three pieces", {"data: \xE2", "\x82", "\xAC!\n\n"}, "\xE2\x82\xAC!", ""},
      {"four-byte character split after its lead", {"data: a\xF0", "\x9F\x98\x80\n\n"}, "a\xF0\x9F\x98\x80", ""},
      {"stray byte", {"data: \xFF\n\n"}, std::nullopt, "invalid utf-8 sequence from index 6"},
      {"bad byte after a two-byte character", {"data: \xC3\xA9\xFF\n\n"}, std::nullopt,
       "invalid utf-8 sequence from index 8"},
      {"index counts within the failing piece", {"data: abc\n", "xy\xC3\xA9\xFF\n\n"}, std::nullopt,
       "invalid utf-8 sequence from index 4"},
      {"bad byte after a completed split character", {"data: a\xE2\x82", "\xAC" "b\xFF\n\n"}, std::nullopt,
       "invalid utf-8 sequence from index 2"},
      {"split character not completed", {"data: \xE2", "\x82(\n\n"}, std::nullopt,
       "invalid utf-8 sequence from index 0"},
      {"unfinished character inside a piece", {"data: \xE2\x82" "a\n\n"}, std::nullopt,
       "invalid utf-8 sequence from index 6"},
      {"overlong form", {"data: ok", "\xC0\xAF\n\n"}, std::nullopt, "invalid utf-8 sequence from index 0"},
      {"surrogate", {"data: x\xED\xA0\x80\n\n"}, std::nullopt, "invalid utf-8 sequence from index 7"},
      {"body ends inside a character", {"data: \xF0\x9F\x98"}, std::nullopt,
       "incomplete utf-8 byte sequence at end of stream"},
  };
  for (const auto& c : cases) {
    SseSplitter s;
    std::vector<RawSseEvent> events;
    std::optional<std::string> error;
    for (const auto& p : c.pieces) {
      auto r = s.ingest(p);
      if (!r) {
        error = r.error().to_string();
        break;
      }
      events.insert(events.end(), r->begin(), r->end());
    }
    if (!error) {
      auto last = s.finish();
      if (!last) error = last.error().to_string();
      else if (*last) events.push_back(**last);
    }
    if (c.data) {
      ASSERT_FALSE(error) << c.name << ": " << *error;
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].data, std::vector<std::string>{*c.data}) << c.name;
    } else {
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(*error, prefix + c.error) << c.name;
    }
  }
}

// Each piece is checked once, on arrival: a large piece whose last byte is bad
// is refused in one pass, and a long body in tiny pieces full of split
// characters costs no more than the body itself.
TEST(SseSplitter, LongBodiesAreCheckedInOnePass) {
  {
    SseSplitter s;
    std::string piece = "data: " + std::string(4u << 20, 'x');
    piece += '\xFF';
    auto r = s.ingest(piece);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Other error: invalid UTF-8 in SSE stream: invalid utf-8 sequence from index " +
                  std::to_string(piece.size() - 1));
  }
  std::string body;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    want.push_back("\xC3\xA9 \xE2\x82\xAC " + std::to_string(i) + " \xF0\x9F\x98\x80");
    body += "data: " + want.back() + "\n\n";
  }
  const std::string one_line = "data: " + std::string(1u << 20, 'y') + "\xE2\x82\xAC\n\n";
  body += one_line;
  want.push_back(std::string(1u << 20, 'y') + "\xE2\x82\xAC");
  for (std::size_t step : {1u, 2u, 3u, 5u}) {
    SseDecoder d;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < body.size(); at += step) {
      auto r = d.ingest(std::string_view(body).substr(at, step));
      ASSERT_TRUE(r) << "step " << step << " at " << at << ": " << r.error().to_string();
      got.insert(got.end(), r->begin(), r->end());
    }
    EXPECT_EQ(got, want) << "step " << step;
  }
}

// A reader that skips oversized events gets each one's data streamed, joined
// as data_of() joins it, and every event around it as usual, however the
// body is cut.
TEST(SseSplitter, OversizedEventsAreStreamedPastWhenAsked) {
  struct Recorder : OversizedEvents {
    std::vector<std::string> skipped;
    std::string open;
    void data(std::string_view piece) override { open += piece; }
    void ended() override { skipped.push_back(std::exchange(open, {})); }
  };
  const std::string pad(60, 'x');
  const std::string lf_body = "data: a\n\n"
                           "event: big\ndata: {\"id\":3,\ndata: \t \"pad\":\"" + pad + "\"}\n: note\ndata\ndata:\n\r\n"
                           "data: b\n\n"
                           "data: " + std::string(40, 'z');  // the body ends inside it
  const std::vector<std::string> want_skipped = {"{\"id\":3,\n\"pad\":\"" + pad + "\"}\n", std::string(40, 'z')};
  for (std::string_view eol : {"\n", "\r", "\r\n"}) {
  std::string body;
  for (char c : lf_body) c == '\n' ? body.append(eol) : body.append(1, c);
  {
    // Under the default limit the same events are kept, with the same data.
    SseSplitter s;
    auto events = s.ingest(body);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ(SseDecoder::data_of((*events)[1]), want_skipped[0]);
  }
  for (std::size_t step : {1u, 3u, 16u}) {
    Recorder recorder;
    SseSplitter s(32);
    s.skip_oversized(&recorder);
    std::vector<std::string> got;
    auto keep = [&](const RawSseEvent& e) { got.push_back(SseDecoder::data_of(e).value_or("")); };
    for (std::size_t at = 0; at < body.size(); at += step) {
      auto r = s.ingest(std::string_view(body).substr(at, step));
      ASSERT_TRUE(r) << "step " << step;
      for (const auto& e : *r) keep(e);
    }
    auto last = s.finish();
    ASSERT_TRUE(last);
    EXPECT_FALSE(*last);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"})) << "step " << step;
    EXPECT_EQ(recorder.skipped, want_skipped) << "step " << step;
    EXPECT_FALSE(s.too_large());
  }
  }
}

TEST(SseDecoder, UnendingEventIsBounded) {
  SseDecoder d;
  std::string chunk(1 << 20, 'x');
  Result<std::vector<std::string>> r = d.ingest("data: ");
  for (int i = 0; i < 17 && r; ++i) r = d.ingest(chunk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SSE event exceeds 16777216 bytes");
}

}  // namespace
}  // namespace kavro::http
