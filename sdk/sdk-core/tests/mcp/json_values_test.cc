// Repeated keys and large integers in the messages a server sends: the
// message record's own members may not repeat, everything else keeps the
// last value of a repeated key, and integers keep all 64 unsigned bits.
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "mcp/types.h"

namespace kavro::mcp {
namespace {

using json::Value;

// The table settles which texts read and which fail; the checks after it look at the values, since
// a text that reads could still have kept the wrong one.
TEST(McpRepeatedKeys, OnlyTheMessageMembersMayNotRepeat) {
  struct Case {
    const char* name;
    std::string text;
    // Compared whole, so both the wording and the position must match.
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"in the result", R"({"jsonrpc":"2.0","id":3,"result":{"_meta":{"x":1,"x":2}}})", nullptr},
      {"unread member beside the result", R"({"jsonrpc":"2.0","id":3,"extra":1,"extra":{"k":[1]},"result":1})",
       nullptr},
      {"in an error's data", R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m","data":{"k":1,"k":2}}})",
       nullptr},
      {"unread member of the error", R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"x":1,"x":2,"message":"m"}})",
       nullptr},
      {"id twice", R"({"jsonrpc":"2.0","id":1,"id":2})", "duplicate field `id` at line 1 column 28"},
      {"result twice, the first null", R"({"jsonrpc":"2.0","id":1,"result":null,"result":5})",
       "duplicate field `result` at line 1 column 46"},
      {"jsonrpc twice", R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1})", "duplicate field `jsonrpc` at line 1 column 26"},
      {"escaped key names the member", R"({"jsonrpc":"2.0","id":1,"i\u0064":2})",
       "duplicate field `id` at line 1 column 33"},
      {"error member twice", R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"a","message":"b"}})",
       "duplicate field `message` at line 1 column 65"},
      {"position on a later line", "{\"jsonrpc\":\"2.0\",\n  \"id\":1,\n  \"id\":2}",
       "duplicate field `id` at line 3 column 6"},
      {"malformed text keeps the reader's error", R"({"jsonrpc":"2.0","id":1,})", "trailing comma at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto r = read_response(std::string_view(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      // Ends the test here, because error() on the next line may only be read when there is no
      // value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }

  // The last value is the one kept.
  auto answer = read_response(std::string_view(
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"a"}],"content":[{"text":"b","type":"text","type":"text"}],)"
      R"("_meta":{"x":1,"x":2},"isError":true,"isError":false}})"));
  ASSERT_TRUE(answer) << answer.error();
  // Moves the response out, so answer must not be used after this line.
  auto result = std::move(*answer).into_result();
  ASSERT_TRUE(result);
  // Keys come out sorted, not in the order received. The second "content" array replaces the first
  // whole: "a" is gone rather than joined with "b".
  EXPECT_EQ(json::write(*result),
            R"({"_meta":{"x":2},"content":[{"text":"b","type":"text"}],"isError":false})");
  auto call = read_call_tool_result(*result);
  ASSERT_TRUE(call) << call.error();
  ASSERT_EQ(call->content.size(), 1u);
  EXPECT_EQ(std::get<TextContent>(call->content[0]).text, "b");
  EXPECT_FALSE(call->is_error);

  // The table only showed that this text reads; here the value kept is checked too, 2 over 1.
  auto data = read_response(
      std::string_view(R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m","data":{"k":1,"k":2}}})"));
  ASSERT_TRUE(data);
  EXPECT_EQ(json::write(*data->error->data), R"({"k":2})");
}

TEST(McpLargeIntegers, KeepAllSixtyFourBits) {
  auto r = read_response(std::string_view(
      R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{"tools":[{"name":"t","inputSchema":)"
      R"({"maximum":18446744073709551615,"minimum":-9223372036854775808,"above":18446744073709551616}}]}})"));
  ASSERT_TRUE(r) << r.error();
  // A detour through a double would round this id up to 2^64, so an exact match shows that none
  // was made.
  EXPECT_EQ(r->id, JsonRpcId::number(UINT64_MAX));
  auto tools = read_list_tools_result(*r->result);
  ASSERT_TRUE(tools) << tools.error();
  // Refers into tools, which has to outlive it.
  const Value& schema = *tools->tools.at(0).input_schema;
  // The stored kind is checked before the value, so a number held as a double cannot pass by
  // conversion.
  ASSERT_TRUE(schema["maximum"].is_number_unsigned());
  EXPECT_EQ(schema["maximum"].get<uint64_t>(), UINT64_MAX);
  ASSERT_TRUE(schema["minimum"].is_number_integer());
  EXPECT_EQ(schema["minimum"].get<int64_t>(), INT64_MIN);
  // Beyond 64 bits: the nearest double.
  EXPECT_TRUE(schema["above"].is_number_float());
  // 18446744073709551616 is 2^64, one past UINT64_MAX, so it is written in exponent form while its
  // two neighbours keep every digit.
  EXPECT_EQ(json::write(schema), R"({"above":1.8446744073709552e+19,"maximum":18446744073709551615,)"
                                 R"("minimum":-9223372036854775808})");
}

}  // namespace
}  // namespace kavro::mcp
