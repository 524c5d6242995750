#include "eval/json_schema/formats.h"

#include <string>

#include <re2/re2.h>

namespace kavro::eval::json_schema {
namespace {

RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool day_fits(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  return day <= kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
}

// A leap second (":60") only at the last minute of a UTC day: 23:59 once
// the offset is taken off.
bool second_fits(int hour, int minute, int second, const std::string& sign, const std::string& oh,
                 const std::string& om) {
  if (second != 60) return true;
  // Captures that did not take part (a "Z" offset) are empty.
  const int offset_hour = oh.size() == 2 ? (oh[0] - '0') * 10 + (oh[1] - '0') : 0;
  const int offset_minute = om.size() == 2 ? (om[0] - '0') * 10 + (om[1] - '0') : 0;
  int utc = hour * 60 + minute;
  if (sign == "+") utc -= offset_hour * 60 + offset_minute;
  if (sign == "-") utc += offset_hour * 60 + offset_minute;
  utc = ((utc % 1440) + 1440) % 1440;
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
  // RFC 3339 full-date, partial-time with its offset, and the two joined. RE2
  // matches in time linear in the text and never recurses on it.
  static const RE2 kDate("([0-9]{4})-([0-9]{2})-([0-9]{2})", options());
  static const RE2 kTime(
      "([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]|60)(?:\\.[0-9]+)?(?:[Zz]|([+-])([01][0-9]|2[0-3]):([0-5][0-9]))",
      options());
  static const RE2 kDateTime(
      "([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]|60)(?:\\.[0-9]+)?"
      "(?:[Zz]|([+-])([01][0-9]|2[0-3]):([0-5][0-9]))",
      options());
  const re2::StringPiece subject(text.data(), text.size());
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string sign, offset_hour, offset_minute;
  switch (f) {
    case Format::kDate:
      return RE2::FullMatch(subject, kDate, &year, &month, &day) && day_fits(year, month, day);
    case Format::kTime:
      return RE2::FullMatch(subject, kTime, &hour, &minute, &second, &sign, &offset_hour, &offset_minute) &&
             second_fits(hour, minute, second, sign, offset_hour, offset_minute);
    case Format::kDateTime:
      return RE2::FullMatch(subject, kDateTime, &year, &month, &day, &hour, &minute, &second, &sign, &offset_hour,
                            &offset_minute) &&
             day_fits(year, month, day) && second_fits(hour, minute, second, sign, offset_hour, offset_minute);
  }
  return true;
}

}  // namespace kavro::eval::json_schema
