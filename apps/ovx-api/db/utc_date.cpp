#include "db/utc_date.h"

#include <algorithm>

#include <cstdio>

namespace ovx::api {

std::string utc_date_text(std::chrono::system_clock::time_point when) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(when)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::string utc_date_today() { return utc_date_text(std::chrono::system_clock::now()); }

std::string first_usage_date(int days) {
  return utc_date_text(std::chrono::system_clock::now() - std::chrono::days(std::max(days, 1) - 1));
}

}  // namespace ovx::api
