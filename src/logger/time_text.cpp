// Local-time texts of the log: the line header and the long start-up form.
#include "logger/time_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace logger {
namespace {

std::tm localTm(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Formatting the local time is most of a line's cost outside the outputs;
// every thread keeps the text of the last second it printed. (A change of TZ
// at run time shows from the next second on.)
std::string_view secondText(int64_t second) {
  struct Cached {
    int64_t second = INT64_MIN;
    char text[32];
    size_t size = 0;
  };
  thread_local Cached cache;
  if (second != cache.second) {
    const std::tm tm = localTm(static_cast<std::time_t>(second));
    const int n = std::snprintf(cache.text, sizeof cache.text, "%04d/%02d/%02d %02d:%02d:%02d ",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    cache.size = static_cast<size_t>(n);
    cache.second = second;
  }
  return {cache.text, cache.size};
}

}  // namespace

std::string_view headerTime(std::chrono::system_clock::time_point t) {
  return secondText(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

std::string longTime(std::chrono::system_clock::time_point wall, std::chrono::nanoseconds sinceStart) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(wall);
  const auto nanos = duration_cast<nanoseconds>(wall - secs).count();  // 0 .. 999'999'999
  const std::tm tm = localTm(static_cast<std::time_t>(secs.time_since_epoch().count()));

  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));

  if (nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf, static_cast<size_t>(n));
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }

  const long off = tm.tm_gmtoff;
  const long absMin = std::labs(off) / 60;
  n = std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", off < 0 ? '-' : '+', absMin / 60, absMin % 60,
                    tm.tm_zone ? tm.tm_zone : "");
  out.append(buf, static_cast<size_t>(n));

  const long long mono = sinceStart.count() < 0 ? 0 : sinceStart.count();
  n = std::snprintf(buf, sizeof buf, " m=+%lld.%09lld", mono / 1'000'000'000, mono % 1'000'000'000);
  out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace logger
