// The header rules shared by the HTTP client and every peer that lets users
// configure headers (see headers.h for why there are two value rules).
#include "http/headers.h"

#include <algorithm>
#include <cstring>

#include "util/ascii.h"

namespace kavro::http {

// The characters allowed in a header name. strchr also finds the terminating NUL of its list, so
// without the last test a NUL byte would count as a token character.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Stricter than is_field_value: bytes from 0x80 up fail too. They are read as unsigned char so
// that they compare as large values, not negative ones. An empty value passes.
bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Line ends are cut only from the back, blanks and tabs from both ends. The result points into the
// caller's text and copies nothing.
std::string_view trim_ascii(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

// The first match wins, names compared without regard to case. The view points into `headers`, so
// it must not outlive that entry or a change to its value.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii::iequal(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void set_header(Headers& headers, std::string name, std::string value) {
  auto same = std::ranges::find_if(headers, [&](const auto& h) { return ascii::iequal(h.first, name); });
  if (same != headers.end()) {
    // The entry keeps its place in the sending order and the spelling of its name; only the value
    // changes.
    same->second = std::move(value);
  } else {
    headers.emplace_back(std::move(name), std::move(value));
  }
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Refuses control characters other than tab, and DEL, but lets bytes from 0x80 up through, so
// UTF-8 text passes.
bool is_field_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test.
  return !name.empty() && std::ranges::all_of(name, is_token_char);
}

namespace {

// Digits only, all of `text` (no sign, no blank).
std::optional<int> digits(std::string_view text) {
  // Four digits at most, so the sum below cannot overflow an int.
  if (text.empty() || text.size() > 4) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Case-sensitive; counts from 1, as std::chrono::month does.
std::optional<unsigned> month_of(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i + 1;
  }
  return std::nullopt;
}

// "HH:MM:SS" as seconds into the day.
std::optional<std::chrono::seconds> time_of_day(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  auto h = digits(text.substr(0, 2));
  auto m = digits(text.substr(3, 2));
  auto sec = digits(text.substr(6, 2));
  // Second 60 is let through for leap seconds; 23:59:60 then adds up to midnight of the next day.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view value,
                                                        std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  value = trim_ascii(value);
  // The words after the day's name, split at blanks (and at the dashes of
  // the RFC 850 form).
  const auto comma = value.find(',');
  // Without a comma the day's name ends at the first blank. The min turns "not found" into an
  // empty rest, where substr(npos) would throw.
  std::string_view rest = comma == std::string_view::npos ? value.substr(std::min(value.find(' '), value.size()))
                                                          : value.substr(comma + 1);
  std::vector<std::string_view> words;
  const bool dashed = comma != std::string_view::npos && rest.find('-') != std::string_view::npos;
  for (std::size_t i = 0; i < rest.size();) {
    const std::size_t end = rest.find_first_of(dashed ? " -" : " ", i);
    const std::size_t stop = end == std::string_view::npos ? rest.size() : end;
    // Runs of separators yield no empty words, so asctime's padded day ("Nov  6") still gives four
    // words in all.
    if (stop > i) words.push_back(rest.substr(i, stop - i));
    i = stop + 1;
  }
  std::optional<int> day, year;
  std::optional<unsigned> month;
  std::optional<seconds> clock;
  if (comma != std::string_view::npos) {  // IMF-fixdate or RFC 850: day month year time GMT
    if (words.size() != 5 || words[4] != "GMT") return std::nullopt;
    day = digits(words[0]);
    month = month_of(words[1]);
    year = digits(words[2]);
    clock = time_of_day(words[3]);
    if (year && words[2].size() == 2) {
      // The latest year with these last two digits not more than 50 years ahead.
      const int this_year = static_cast<int>(year_month_day(floor<days>(now)).year());
      // With now in 2025, "94" becomes 2094, which is past 2075 and so falls back to 1994; "30"
      // stays 2030.
      int full = this_year - this_year % 100 + *year;
      if (full > this_year + 50) full -= 100;
      year = full;
    } else if (words[2].size() != 4) {
      return std::nullopt;
    }
  } else {  // asctime: month day time year
    if (words.size() != 4 || words[3].size() != 4) return std::nullopt;
    month = month_of(words[0]);
    day = digits(words[1]);
    clock = time_of_day(words[2]);
    year = digits(words[3]);
  }
  if (!day || !month || !year || !clock) return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
  // The parts were only read as numbers so far; this refuses dates such as 31 Feb. The day's name
  // is never compared with the date.
  if (!date.ok()) return std::nullopt;
  return sys_seconds(sys_days(date)) + *clock;
}

}  // namespace kavro::http
