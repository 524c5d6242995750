#include "eval/json_schema/formats.h"

#include <re2/re2.h>

namespace kavro::eval::json_schema {
namespace {

RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Without the year, 29 February is accepted.
bool day_fits(int month, int day) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month >= 1 && month <= 12 && day <= kDays[month - 1];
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
  static const RE2 kDate("([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])", options());
  static const RE2 kTime(
      "([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]|60)(\\.[0-9]+)?([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9])",
      options());
  static const RE2 kDateTime(
      "([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])[Tt]([01][0-9]|2[0-3]):([0-5][0-9]):"
      "([0-5][0-9]|60)(\\.[0-9]+)?([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9])",
      options());
  const re2::StringPiece subject(text.data(), text.size());
  int month = 0, day = 0;
  switch (f) {
    case Format::kDate: return RE2::FullMatch(subject, kDate, nullptr, &month, &day) && day_fits(month, day);
    case Format::kDateTime:
      return RE2::FullMatch(subject, kDateTime, nullptr, &month, &day) && day_fits(month, day);
    case Format::kTime: return RE2::FullMatch(subject, kTime);
  }
  return true;
}

}  // namespace kavro::eval::json_schema
