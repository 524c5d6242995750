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
  };
  for (const auto& c : cases) {
    SseDecoder d;
    std::vector<std::string> got;
    for (const auto& p : c.pieces) {
      auto r = d.ingest(p);
      ASSERT_TRUE(r) << c.name;
      got.insert(got.end(), r->begin(), r->end());
    }
    EXPECT_EQ(got, c.expected) << c.name;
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
