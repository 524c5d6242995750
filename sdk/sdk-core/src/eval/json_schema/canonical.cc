/*
 * Writes a JSON value as one text, so that comparing two values becomes comparing two strings.
 * append_canonical walks the value recursively and appends each part to the caller's string behind
 * a tag letter or an opening bracket; numbers are first reduced to bare digits and an exponent,
 * and object members are sorted by name. A refusal at any depth travels up to the outermost call.
 */
#include "eval/json_schema/canonical.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "eval/json_schema/exact_number.h"

namespace kavro::eval::json_schema {
namespace {

// "n" sign digits "e" exponent ";": the digits without leading or trailing
// zeros, the exponent that of the last digit. Zero of either sign is "n0;".
// False for an exponent beyond kMaxExponent.
bool append_number(std::string_view text, std::string& out) {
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
      // Leading zeros are dropped, but a fraction digit lowers the exponent even when it is
      // dropped: 0.050 collects "50" at exponent -3, which the trimming below turns into "5" at
      // -2.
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
    // Saturates far past the range (never wraps): the check below refuses it.
    constexpr int64_t kSaturated = kMaxExponent * 4;
    int64_t e = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const int digit = text[i] - '0';
      e = e > (kSaturated - digit) / 10 ? kSaturated : e * 10 + digit;
    }
    exponent += exp_negative ? -e : e;
  }
  std::size_t end = digits.size();
  while (end > 0 && digits[end - 1] == '0') {
    --end;
    ++exponent;
  }
  digits.resize(end);
  // Tested before the exponent's range, so a zero with a huge exponent is still accepted; the sign
  // is left out, which makes -0.0 equal to 0.
  if (digits.empty()) {
    out += "n0;";
    return true;
  }
  if (exponent > kMaxExponent || exponent < -kMaxExponent) return false;
  out += 'n';
  if (negative) out += '-';
  out += digits;
  fmt::format_to(std::back_inserter(out), "e{};", exponent);
  return true;
}

// "s" length ":" text: the length makes the text self-delimiting.
void append_text(std::string_view text, std::string& out) {
  // A 64-bit size has at most 20 decimal digits, so to_chars cannot run out of room.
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

bool append_canonical(json::Node v, std::string& out) {
  switch (v.kind()) {
    case json::Node::Kind::Null: out += 'z'; return true;
    case json::Node::Kind::False: out += 'f'; return true;
    case json::Node::Kind::True: out += 't'; return true;
    case json::Node::Kind::Int:
    case json::Node::Kind::Uint:
    case json::Node::Kind::Float: return append_number(v.number_text(), out);
    case json::Node::Kind::String: append_string(v, out); return true;
    case json::Node::Kind::Array: {
      bool ok = true;
      out += '[';
      // The callback cannot end the iteration, so after the first refusal the remaining items are
      // passed over.
      v.for_each_element([&](json::Node item) { ok = ok && append_canonical(item, out); });
      out += ']';
      return ok;
    }
    case json::Node::Kind::Object: {
      bool ok = true;
      // Each member's value is rendered into a string of its own, because the members can only be
      // appended once all are known and sorted.
      std::vector<std::pair<std::string, std::string>> members;
      v.for_each_member([&](json::Node key, json::Node value) {
        if (!ok) return;
        members.emplace_back(key.str(), std::string());
        ok = append_canonical(value, members.back().second);
      });
      if (!ok) return false;
      std::sort(members.begin(), members.end());
      out += '{';
      for (const auto& [name, value] : members) {
        append_text(name, out);
        out += value;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

}  // namespace kavro::eval::json_schema
