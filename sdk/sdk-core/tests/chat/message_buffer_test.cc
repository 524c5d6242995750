/*
 * Exercises a buffer that collects streamed text and hands out snapshots with unclosed Markdown
 * markers closed. push appends, and flush returns the whole text so far, or nullopt when the raw
 * text equals what was last sent. finalize returns the raw text and empties the buffer. Content
 * tests use an interval of 0, so timing plays no part in them.
 */
#include "chat/message_buffer.h"

#include <gtest/gtest.h>

namespace kavro::chat {
namespace {

TEST(StreamingMessageBuffer, NewBuffer) {
  StreamingMessageBuffer b(500);
  EXPECT_EQ(b.flush(), std::nullopt);
  EXPECT_EQ(b.len(), 0u);
  EXPECT_TRUE(b.is_empty());
  EXPECT_FALSE(b.should_flush());
  // Being due depends on time alone: with a zero interval even an empty buffer reports true.
  EXPECT_TRUE(StreamingMessageBuffer(0).should_flush());
}

TEST(StreamingMessageBuffer, Healing) {
  struct Case {
    const char* name;
    std::string text;
    std::string healed;
  };
  // An open fence takes priority: it is closed on a new line and inline markers inside it stay
  // untouched. Otherwise leftovers are closed one kind at a time. "***a" holds one double and one
  // single asterisk, so it gains three, while "****a" holds two doubles and gains none.
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"open fence", "```python\nprint(1)", "```python\nprint(1)\n```"},
      {"open fence leaves inline markers", "```\n**a `b", "```\n**a `b\n```"},
      {"closed fences then backtick", "```a``` ```b``` `code", "```a``` ```b``` `code`"},
      {"open bold", "**bold", "**bold**"},
      {"closed bold", "**bold** text", "**bold** text"},
      {"open strike", "~~gone", "~~gone~~"},
      {"single tilde not healed", "~x", "~x"},
      {"open italic", "*it", "*it*"},
      {"three asterisks", "***a", "***a***"},
      {"four asterisks balanced", "****a", "****a"},
      {"underscore not healed", "_x", "_x"},
      {"inline code and bold", "`a` **b", "`a` **b**"},
  };
  for (const auto& c : cases) {
    // A new buffer per row, since push would otherwise append to the previous row's text.
    StreamingMessageBuffer b(0);
    b.push(c.text);
    EXPECT_EQ(b.flush(), c.healed) << c.name;
  }
}

TEST(StreamingMessageBuffer, FlushOnlyOnChangeAndCompareRawText) {
  StreamingMessageBuffer b(0);
  b.push("a");
  b.push("b");
  EXPECT_EQ(b.flush(), "ab");
  EXPECT_EQ(b.flush(), std::nullopt);
  b.push("**");
  EXPECT_EQ(b.flush(), "ab****");  // healed output...
  EXPECT_EQ(b.flush(), std::nullopt);  // ...but compared raw, so no repeat
  // finalize skips the healing, so the closing asterisks that flush added are absent.
  EXPECT_EQ(b.finalize(), "ab**");
  EXPECT_TRUE(b.is_empty());
  // The emptied buffer differs from last_sent once.
  EXPECT_EQ(b.flush(), "");
  EXPECT_EQ(b.flush(), std::nullopt);
}

TEST(StreamingMessageBuffer, FlushWithoutChangeKeepsTimer) {
  StreamingMessageBuffer b(3'600'000);
  EXPECT_EQ(b.flush(), std::nullopt);
  EXPECT_FALSE(b.should_flush());
  EXPECT_EQ(b.finalize(), "");
}

// Length counts UTF-8 bytes, not characters: é takes two.
TEST(StreamingMessageBuffer, LengthInBytes) {
  StreamingMessageBuffer b(0);
  b.push("é");
  EXPECT_EQ(b.len(), 2u);
  EXPECT_FALSE(b.is_empty());
}

// Pairs are counted without overlap, so "***" holds one and not two. Separated singles, as in
// "*a*", count as none.
TEST(StreamingMessageBuffer, CountDoubleMarkers) {
  struct Case {
    std::string_view text;
    char marker;
    std::size_t n;
  };
  for (auto c : {Case{"", '*', 0}, Case{"*", '*', 0}, Case{"**", '*', 1}, Case{"***", '*', 1},
                 Case{"****", '*', 2}, Case{"*a*", '*', 0}, Case{"~~x~~", '~', 2},
                 Case{"**", '~', 0}}) {
    EXPECT_EQ(StreamingMessageBuffer::count_double_markers(c.text, c.marker), c.n) << c.text;
  }
}

}  // namespace
}  // namespace kavro::chat
