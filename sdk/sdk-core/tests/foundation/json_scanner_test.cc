// The pull reader for hot record readers: it may decline any text, but what
// it accepts json::Document must accept, with the same values.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/scanner.h"
#include "util/utf8.h"

namespace kavro::json {
namespace {

bool scans(std::string_view text, bool utf8_checked = false) {
  Scanner s(text, utf8_checked);
  s.skip();
  return s.finish();
}

TEST(JsonScannerTest, AcceptsOnlyWhatTheDocumentAccepts) {
  const std::string deep33 = std::string(33, '[') + std::string(33, ']');
  std::string keys17 = "{";
  for (int i = 0; i < 17; ++i) keys17 += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  keys17 += "}";
  struct Case {
    std::string text;
    bool scanned;   // the scanner reads it
    bool document;  // the document reader accepts it
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x","c":[true,false,null],"d":{},"e":[]})", true, true},
      {" \n{ \"a\" :\t[ -0 , 0 , 18 ] }\r\n", true, true},
      {R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", true, true},
      {"\"Gr\xC3\xBC\xC3\x9F\xE6\x97\xA5\xF0\x9F\x8E\x89 ascii run longer than eight\"", true, true},
      // Repeated keys, also spelled differently: refused by both.
      {R"({"a":1,"a":2})", false, false},
      {R"({"o":{"k":1,"k":1}})", false, false},
      {R"({"a":1,"\u0061":2})", false, false},
      {R"({"a":1,"b":2,"c":[],"a":4})", false, false},
      {R"({"":1,"x":2,"":3})", false, false},
      // Keys alike in length and first and last bytes are still told apart.
      {R"({"role":1,"logprobs":2,"rxxe":3,"":4})", true, true},
      {R"({"role":1,"logprobs":2,"role":3})", false, false},
      // Malformed: refused by both.
      {"", false, false},
      {"{\"a\":1", false, false},
      {"{\"a\":1}x", false, false},
      {"[1,]", false, false},
      {"{\"a\":1,}", false, false},
      {"[01]", false, false},
      {"[-]", false, false},
      {"tru", false, false},
      {"nulL", false, false},
      {"\"a\x01\"", false, false},
      {"\"\xFF\"", false, false},
      {"\"\xED\xA0\x80\"", false, false},  // a surrogate spelled in UTF-8
      {"\"\xC3\"", false, false},
      {R"("\ud800")", false, false},
      {R"("\udc00\ud800")", false, false},
      {R"("\x")", false, false},
      {R"("\u12G4")", false, false},
      {"1e400", false, false},
      // Valid, but left to the document reader.
      {R"({"\u0069d":1})", false, true},
      {"1.5", false, true},
      {"1e3", false, true},
      {"12345678901234567890", false, true},
      {deep33, false, true},
      {keys17, false, true},
  };
  for (const auto& c : cases) {
    Document doc;
    EXPECT_EQ(doc.read(c.text).has_value(), c.document) << c.text;
    EXPECT_EQ(scans(c.text), c.scanned) << c.text;
    // Told the text is UTF-8 (where it is), the scanner reads the same.
    if (utf8::is_valid(c.text)) {
      EXPECT_EQ(scans(c.text, true), c.scanned) << c.text;
    }
  }
}

TEST(JsonScannerTest, TypedReadsMatchTheDocument) {
  const std::string text = R"({"id":"a\"b\u00e9","none":null,"u":4294967295,"big":4294967296,"neg":-1,"s":"x"})";
  Document doc;
  ASSERT_TRUE(doc.read(text).has_value());
  Scanner s(text);
  std::optional<std::string> id = std::string("kept buffer, longer than the small-string size");
  std::optional<std::string> none = std::string("reset");
  std::optional<uint64_t> u;
  s.object([&](std::string_view key) {
    if (key == "id") {
      s.null_or_string(id);
    } else if (key == "none") {
      s.null_or_string(none);
    } else if (key == "u") {
      s.null_or_uint(u, 0xFFFFFFFFu);
    } else {
      s.skip();
    }
  });
  ASSERT_TRUE(s.finish());
  EXPECT_EQ(id, doc.root().find("id")->str());
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(u, doc.root().find("u")->get_uint());

  // A value of another type than asked for, or out of range, declines.
  struct Ask {
    std::string_view key;
    bool as_string;
  };
  for (Ask ask : {Ask{"big", false}, Ask{"neg", false}, Ask{"s", false}, Ask{"u", true}}) {
    Scanner t(text);
    t.object([&](std::string_view key) {
      if (key != ask.key) return t.skip();
      std::optional<std::string> str;
      std::optional<uint64_t> num;
      if (ask.as_string) {
        t.null_or_string(str);
      } else {
        t.null_or_uint(num, 0xFFFFFFFFu);
      }
    });
    EXPECT_FALSE(t.finish()) << ask.key;
  }
}

TEST(JsonScannerTest, WholeNumbersOfEveryLengthReadAsTheDocumentReadsThem) {
  // Up to 18 digits are read (eight at a time where they run that long);
  // longer ones, and any number with a fraction or exponent, are declined.
  for (std::size_t digits = 1; digits <= 20; ++digits) {
    std::string number;
    for (std::size_t k = 0; k < digits; ++k) number += static_cast<char>('1' + (k * 7) % 9);
    for (const std::string tail : {"", ".5", "e2", "x"}) {
      const std::string text = "[" + number + tail + "," + number + "]";
      Document doc;
      const bool valid = doc.read(text).has_value();
      Scanner s(text);
      std::vector<std::optional<uint64_t>> got;
      s.array([&] {
        got.emplace_back();
        s.null_or_uint(got.back());
      });
      const bool read = s.finish();
      EXPECT_EQ(read, digits <= 18 && tail.empty()) << text;
      if (!read) continue;
      ASSERT_TRUE(valid) << text;
      ASSERT_EQ(got.size(), 2u);
      std::optional<uint64_t> first;
      doc.root().for_each_element([&](Node n) {
        if (!first) first = n.get_uint();
      });
      EXPECT_EQ(got[0], first) << text;
      EXPECT_EQ(got[1], first) << text;
      EXPECT_EQ(got[0], std::stoull(number)) << text;
    }
  }
}

}  // namespace
}  // namespace kavro::json
