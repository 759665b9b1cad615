// Names of rotated log files: "agent-2025-03-07T11-05-09.042.log", the UTC
// time of the rotation with truncated milliseconds, and the same name plus
// ".gz" once compressed.
//
//   backupName("agent.log", t);                         // "agent-2025-...042.log"
//   backupTime("agent.log", "agent-2025-...042.log.gz"); // the rotation time
//   backupTime("agent.log", "agent-old.log");            // std::nullopt
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace logger {

// "2025-03-07T11-05-09.042": UTC, milliseconds truncated.
std::string backupTimestamp(std::chrono::system_clock::time_point t);

// The time of a stamp written by backupTimestamp, or nullopt when `s` is not
// exactly such a stamp of a valid calendar time.
std::optional<std::chrono::system_clock::time_point> parseBackupTimestamp(std::string_view s);

// The backup file name for the log file `logName` ("agent.log") rotated at `t`:
// the name without its extension, "-", the stamp, the extension.
std::string backupName(std::string_view logName, std::chrono::system_clock::time_point t);

// The rotation time when `entry` is a backup name of `logName`, plain or with
// ".gz"; nullopt for every other name.
std::optional<std::chrono::system_clock::time_point> backupTime(std::string_view logName,
                                                               std::string_view entry);

}  // namespace logger
