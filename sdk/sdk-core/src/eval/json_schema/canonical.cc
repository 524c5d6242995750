#include "eval/json_schema/canonical.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kavro::eval::json_schema {
namespace {

// "n" sign digits "e" exponent ";": the digits without leading or trailing
// zeros, the exponent that of the last digit. Zero of either sign is "n0;".
void append_number(std::string_view text, std::string& out) {
  bool negative = false;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  std::string digits;
  int64_t exponent = 0;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      in_fraction = true;
    } else if (c >= '0' && c <= '9') {
      if (!(digits.empty() && c == '0')) digits += c;
      if (in_fraction) --exponent;
    } else {
      break;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    int64_t e = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Exponents beyond any double are kept apart from each other only
      // coarsely; such numbers compare exactly through ExactNumber elsewhere.
      if (e < (int64_t{1} << 50)) e = e * 10 + (text[i] - '0');
    }
    exponent += exp_negative ? -e : e;
  }
  std::size_t end = digits.size();
  while (end > 0 && digits[end - 1] == '0') {
    --end;
    ++exponent;
  }
  digits.resize(end);
  if (digits.empty()) {
    out += "n0;";
    return;
  }
  out += 'n';
  if (negative) out += '-';
  out += digits;
  fmt::format_to(std::back_inserter(out), "e{};", exponent);
}

// "s" length ":" text: the length makes the text self-delimiting.
void append_text(std::string_view text, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, text.size()).ptr;
  out += 's';
  out.append(digits, end);
  out += ':';
  out += text;
}

void append_string(json::Node v, std::string& out) {
  if (!v.has_escapes()) {
    append_text(v.raw(), out);
    return;
  }
  append_text(v.str(), out);
}

}  // namespace

void append_canonical(json::Node v, std::string& out) {
  switch (v.kind()) {
    case json::Node::Kind::Null: out += 'z'; return;
    case json::Node::Kind::False: out += 'f'; return;
    case json::Node::Kind::True: out += 't'; return;
    case json::Node::Kind::Int:
    case json::Node::Kind::Uint:
    case json::Node::Kind::Float: append_number(v.number_text(), out); return;
    case json::Node::Kind::String: append_string(v, out); return;
    case json::Node::Kind::Array:
      out += '[';
      v.for_each_element([&out](json::Node item) { append_canonical(item, out); });
      out += ']';
      return;
    case json::Node::Kind::Object: {
      std::vector<std::pair<std::string, std::string>> members;
      v.for_each_member([&members](json::Node key, json::Node value) {
        members.emplace_back(key.str(), std::string());
        append_canonical(value, members.back().second);
      });
      std::sort(members.begin(), members.end());
      out += '{';
      for (const auto& [name, value] : members) {
        append_text(name, out);
        out += value;
      }
      out += '}';
      return;
    }
  }
}

}  // namespace kavro::eval::json_schema
