// The UTC calendar date that daily usage is counted under.
#pragma once

#include <chrono>
#include <string>

namespace ovx::api {

// YYYY-MM-DD, zero-padded, of the UTC date containing `when`.
std::string utc_date_text(std::chrono::system_clock::time_point when);

// Today's UTC date text.
std::string utc_date_today();

// The first UTC date of the `days` days that end today (today itself for 1 or less).
std::string first_usage_date(int days);

}  // namespace ovx::api
