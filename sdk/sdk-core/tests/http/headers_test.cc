// The header rules shared by the client and every peer whose users configure
// headers: token names, the two value rules, lookup and replacement by name.
#include <gtest/gtest.h>

#include <string>

#include "http/headers.h"

namespace kavro::http {
namespace {

TEST(HeaderRules, NamesAndBothValueRules) {
  const struct {
    std::string text;
    bool name;   // is_valid_header_name
    bool send;   // is_valid_header_value (what the client refuses to send)
    bool field;  // is_field_value (what a configured value must be)
  } cases[] = {
      {"X-Api-Key", true, true, true},
      {"a!#$%&'*+-.^_`|~9", true, true, true},
      {"", false, true, true},
      {"has space", false, true, true},
      {"colon:", false, true, true},
      {"tab\there", false, true, true},
      {"obs\x80\xff", false, true, true},
      {"cr\rx", false, false, false},
      {"lf\nx", false, false, false},
      {std::string("nul\0x", 5), false, false, false},
      {"bell\x07", false, true, false},
      {"del\x7f", false, true, false},
      {"esc\x1b[0m", false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_header_name(c.text), c.name) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_header_value(c.text), c.send) << testing::PrintToString(c.text);
    EXPECT_EQ(is_field_value(c.text), c.field) << testing::PrintToString(c.text);
  }
}

TEST(HeaderList, FindAndSetIgnoreAsciiCaseOnly) {
  Headers h = {{"Content-Type", "a"}, {"x-dup", "1"}, {"X-Dup", "2"}};
  EXPECT_EQ(find_header(h, "content-TYPE"), "a");
  EXPECT_EQ(find_header(h, "X-DUP"), "1");
  EXPECT_EQ(find_header(h, "content-typ"), std::nullopt);

  set_header(h, "X-DUP", "3");  // the first match is replaced, its spelling kept
  set_header(h, "New", "n");
  const Headers expected = {{"Content-Type", "a"}, {"x-dup", "3"}, {"X-Dup", "2"}, {"New", "n"}};
  EXPECT_EQ(h, expected);

  // Only A-Z fold: "\xC3\x84" (Ä) and "\xC3\xA4" (ä) are different names.
  Headers u = {{"\xC3\x84", "upper"}};
  EXPECT_EQ(find_header(u, "\xC3\xA4"), std::nullopt);
}

TEST(HeaderRead, VisibleAsciiAndTrim) {
  EXPECT_TRUE(is_visible_ascii("abc\t~ "));
  EXPECT_FALSE(is_visible_ascii("a\x7f"));
  EXPECT_FALSE(is_visible_ascii("\xC3\xA9"));
  EXPECT_EQ(trim_ascii(" \t 12 \t\r\n"), "12");
  EXPECT_EQ(trim_ascii("\r\n12"), "\r\n12");  // leading line ends are not blanks
}

}  // namespace
}  // namespace kavro::http
