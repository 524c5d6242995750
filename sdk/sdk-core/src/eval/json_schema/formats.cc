#include "eval/json_schema/formats.h"

#include <cstddef>

namespace kavro::eval::json_schema {
namespace {

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool day_fits(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  return day <= kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The two ASCII digits at `at` as a number, or -1.
int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !digit(s[at]) || !digit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool char_at(std::string_view s, std::size_t at, char c) { return at < s.size() && s[at] == c; }

// RFC 3339 full-date ("2026-12-15", a day its month has) at `at`, which
// moves past it.
bool read_date(std::string_view s, std::size_t& at) {
  const int century = two_digits(s, at), year = two_digits(s, at + 2);
  if (century < 0 || year < 0 || !char_at(s, at + 4, '-')) return false;
  const int month = two_digits(s, at + 5);
  if (month < 0 || !char_at(s, at + 7, '-')) return false;
  const int day = two_digits(s, at + 8);
  if (day < 0) return false;
  at += 10;
  return day_fits(century * 100 + year, month, day);
}

// RFC 3339 partial-time with its offset, from `at` to the end of the text
// ("10:30:00Z", "23:59:60.5+01:00"). A leap second (":60") only at the last
// minute of a UTC day: 23:59 once the offset is taken off.
bool read_time(std::string_view s, std::size_t at) {
  const int hour = two_digits(s, at);
  if (hour < 0 || hour > 23 || !char_at(s, at + 2, ':')) return false;
  const int minute = two_digits(s, at + 3);
  if (minute < 0 || minute > 59 || !char_at(s, at + 5, ':')) return false;
  const int second = two_digits(s, at + 6);
  if (second < 0 || second > 60) return false;
  at += 8;
  if (char_at(s, at, '.')) {
    const std::size_t from = ++at;
    while (at < s.size() && digit(s[at])) ++at;
    if (at == from) return false;
  }
  int east = 0;  // the offset, minutes east of UTC
  if (char_at(s, at, 'Z') || char_at(s, at, 'z')) {
    ++at;
  } else if (char_at(s, at, '+') || char_at(s, at, '-')) {
    const int offset_hour = two_digits(s, at + 1);
    if (offset_hour < 0 || offset_hour > 23 || !char_at(s, at + 3, ':')) return false;
    const int offset_minute = two_digits(s, at + 4);
    if (offset_minute < 0 || offset_minute > 59) return false;
    east = (s[at] == '+' ? 1 : -1) * (offset_hour * 60 + offset_minute);
    at += 6;
  } else {
    return false;
  }
  if (at != s.size()) return false;
  if (second != 60) return true;
  const int utc = (((hour * 60 + minute - east) % 1440) + 1440) % 1440;
  return utc == 23 * 60 + 59;
}

}  // namespace

std::optional<Format> asserted_format(std::string_view name) {
  if (name == "date") return Format::kDate;
  if (name == "time") return Format::kTime;
  if (name == "date-time") return Format::kDateTime;
  return std::nullopt;
}

std::string_view format_name(Format f) {
  switch (f) {
    case Format::kDate: return "date";
    case Format::kTime: return "time";
    case Format::kDateTime: return "date-time";
  }
  return "date";
}

bool format_holds(Format f, std::string_view text) {
  // Read by hand, each field at a fixed place: linear, no recursion, no
  // allocation.
  std::size_t at = 0;
  switch (f) {
    case Format::kDate:
      return read_date(text, at) && at == text.size();
    case Format::kTime:
      return read_time(text, 0);
    case Format::kDateTime:
      return read_date(text, at) && (char_at(text, at, 'T') || char_at(text, at, 't')) && read_time(text, at + 1);
  }
  return true;
}

}  // namespace kavro::eval::json_schema
