// Clock readings as the log prints them: the line header's local date and
// time, and the long form of the first line after start-up.
//
//   headerTime(std::chrono::system_clock::now());
//       // "2025/03/07 11:05:09 "
//   longTime(wall, sinceStart);
//       // "2025-03-07 11:05:09.042817 +0300 MSK m=+0.001234567"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace logger {

// The local date and time of `t` and one space: "2006/01/02 15:04:05 ". The
// view stays valid on this thread until its next call.
std::string_view headerTime(std::chrono::system_clock::time_point t);

// The local time `wall` in the long form: date, time with the fraction of the
// second in up to nine digits (trailing zeros and a bare point dropped), the
// offset from UTC as a sign and four digits, the zone abbreviation, then
// " m=+" and `sinceStart` in seconds with exactly nine decimals.
std::string longTime(std::chrono::system_clock::time_point wall, std::chrono::nanoseconds sinceStart);

}  // namespace logger
