// Backup file names of the rotating log: formatting and recognition.
#include "logger/backup_name.h"

#include <cstdio>

namespace logger {
namespace {

constexpr std::string_view kGzSuffix = ".gz";
// 2006-01-02T15-04-05.000
constexpr std::string_view kStampShape = "dddd-dd-ddTdd-dd-dd.ddd";

// Both views point into the caller's name, which must outlive them.
struct NameParts {
  std::string_view stem;  // "agent"
  std::string_view ext;   // ".log"
};

// The name is split at its last dot: "agent.log" gives {"agent", ".log"}, "a.b.log" gives {"a.b",
// ".log"}, and a name without a dot is all stem with an empty ext.
NameParts splitExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// No digit check is made here; parseBackupTimestamp checks the stamp's shape before it calls this.
// For example, digits("2025-03", 0, 4) gives 2025.
int digits(std::string_view s, size_t pos, size_t len) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

std::string backupTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not a cast, so milliseconds are truncated toward the past, and times before the epoch
  // still give a time of day from 0 to 23:59:59.999.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char buf[40];
  // A year outside 0 to 9999 prints wider than four digits or with a '-', so parseBackupTimestamp
  // will not accept the name this makes.
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02lld.%03lld",
                              static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                              static_cast<int>(hms.minutes().count()),
                              static_cast<long long>(hms.seconds().count()),
                              static_cast<long long>(hms.subseconds().count()));
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::chrono::system_clock::time_point> parseBackupTimestamp(std::string_view s) {
  using namespace std::chrono;
  // Checking the shape first means digits() below only ever reads '0' to '9'.
  if (s.size() != kStampShape.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    const char want = kStampShape[i];
    if (want == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return std::nullopt;
  }
  const year_month_day ymd{year{digits(s, 0, 4)}, month{static_cast<unsigned>(digits(s, 5, 2))},
                           day{static_cast<unsigned>(digits(s, 8, 2))}};
  const int h = digits(s, 11, 2), m = digits(s, 14, 2), sec = digits(s, 17, 2);
  // ok() rejects dates such as month 13 or February 30. The three millisecond digits need no
  // check, since they can be at most 999.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} + milliseconds{digits(s, 20, 3)};
}

std::string backupName(std::string_view logName, std::chrono::system_clock::time_point t) {
  const NameParts p = splitExt(logName);
  std::string out(p.stem);
  out += '-';
  out += backupTimestamp(t);
  out += p.ext;
  return out;
}

std::optional<std::chrono::system_clock::time_point> backupTime(std::string_view logName,
                                                               std::string_view entry) {
  const NameParts p = splitExt(logName);
  // ".gz" is removed first, so plain and compressed backups parse the same way. With "agent.log",
  // "agent-2025-03-07T11-05-09.042.log.gz" loses ".gz", then "agent", then "-", then ".log", which
  // leaves only the stamp.
  if (entry.ends_with(kGzSuffix)) entry.remove_suffix(kGzSuffix.size());
  if (!entry.starts_with(p.stem)) return std::nullopt;
  entry.remove_prefix(p.stem.size());
  // A longer stem such as "agent2-..." passes the prefix test for "agent" but fails here, because
  // '2' is not '-'.
  if (!entry.starts_with('-')) return std::nullopt;
  entry.remove_prefix(1);
  if (!entry.ends_with(p.ext)) return std::nullopt;
  entry.remove_suffix(p.ext.size());
  return parseBackupTimestamp(entry);
}

}  // namespace logger
