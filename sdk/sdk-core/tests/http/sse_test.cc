// The SSE splitter fed explicit network pieces: separators, data lines and
// the bound on an event that never ends.
#include <gtest/gtest.h>

#include <string>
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
      {"carriage return then a line, not a blank line", {"data: a\n\rdata: b\n\n"}, {"a"}},
      {"blank line in the next piece", {"data: a\n", "\ndata: b\n", "\r\n"}, {"a", "b"}},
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
