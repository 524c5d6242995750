#include "eval/json_schema/formats.h"

#include <re2/re2.h>

namespace kavro::eval::json_schema {
namespace {

RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

int number(re2::StringPiece digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// RFC 3339 full-date: a four-digit year, and a day that month of that year has.
bool date_holds(re2::StringPiece year, re2::StringPiece month, re2::StringPiece day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int y = number(year), m = number(month), d = number(day);
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// RFC 3339 full-time; second 60 only where it is 23:59 in UTC (a leap second).
bool time_holds(const re2::StringPiece (&t)[6]) {
  const int h = number(t[0]), m = number(t[1]), s = number(t[2]);
  if (h > 23 || m > 59 || s > 60) return false;
  int offset = 0;
  if (!t[3].empty()) {  // sign, hours, minutes
    const int oh = number(t[4]), om = number(t[5]);
    if (oh > 23 || om > 59) return false;
    offset = (t[3] == "-" ? -1 : 1) * (oh * 60 + om);
  }
  if (s < 60) return true;
  const int utc = ((h * 60 + m - offset) % 1440 + 1440) % 1440;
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
  // RE2 matches in time linear in the text and never recurses on it.
  static const RE2 kDate("([0-9]{4})-([0-9]{2})-([0-9]{2})", options());
  static const RE2 kTime("([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.[0-9]+)?(?:[Zz]|([+-])([0-9]{2}):([0-9]{2}))",
                         options());
  static const RE2 kDateTime(
      "([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]"
      "([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.[0-9]+)?(?:[Zz]|([+-])([0-9]{2}):([0-9]{2}))",
      options());
  const re2::StringPiece subject(text.data(), text.size());
  re2::StringPiece d[3];
  re2::StringPiece t[6];
  switch (f) {
    case Format::kDate:
      return RE2::FullMatch(subject, kDate, &d[0], &d[1], &d[2]) && date_holds(d[0], d[1], d[2]);
    case Format::kTime:
      return RE2::FullMatch(subject, kTime, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]) && time_holds(t);
    case Format::kDateTime:
      return RE2::FullMatch(subject, kDateTime, &d[0], &d[1], &d[2], &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]) &&
             date_holds(d[0], d[1], d[2]) && time_holds(t);
  }
  return true;
}

}  // namespace kavro::eval::json_schema
