// The agent's log file "./logs/agent.log", renamed to a time-stamped backup
// when it would grow past 10 MiB; a housekeeping thread compresses backups
// and removes old ones.
//
//   auto file = std::make_shared<RotatingFile>();            // agent's settings
//   file->Write("2025/03/07 11:05:09 main.cpp:12: ...\n");  // true if all taken
//
//   RotatingFile test({.path = dir + "/logs/agent.log", .maxSize = 100, .now = fakeClock});
//
// Nothing is opened until the first line. Each line is one write(2); a line
// longer than the size limit is refused and rotates nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <string>
#include <string_view>

#include "logger/housekeeping.h"
#include "logger/logger.h"
#include "logger/slot_lock.h"
#include "util/unique_fd.h"  // header-only: the logger links nothing of util

namespace logger {

inline constexpr std::string_view kLogPath = "./logs/agent.log";
inline constexpr uint64_t kLogMaxSize = 10 * 1024 * 1024;  // bytes
inline constexpr size_t kLogMaxBackups = 7;
inline constexpr std::chrono::hours kLogMaxAge{24};

class RotatingFile final : public Output {
 public:
  struct Options {
    std::string path = std::string(kLogPath);
    uint64_t maxSize = kLogMaxSize;
    size_t maxBackups = kLogMaxBackups;
    std::chrono::hours maxAge = kLogMaxAge;
    WallClock now;  // empty: the system clock
  };

  RotatingFile() : RotatingFile(Options{}) {}
  explicit RotatingFile(Options options);

  // Writes the whole line, opening or rotating the file first as needed.
  bool Write(std::string_view line) override;

  // Returns once the housekeeping thread has no pass running or waiting.
  void waitHousekeepingIdle() { housekeeper_.waitIdle(); }

 private:
  bool reserve(uint64_t n);              // mu_ shared; counts n bytes if they fit
  bool append(std::string_view line);    // mu_ shared or exclusive; n counted
  bool openExistingOrNew(uint64_t n);    // mu_ exclusive
  bool openNew();                        // mu_ exclusive
  bool rotate();                         // mu_ exclusive

  // Read by every line, changed rarely: on the line of the object's start.
  util::UniqueFd file_;  // changed under mu_ exclusive; none until the first line
  const uint64_t maxSize_;
  // Shared while a line that fits is appended; exclusive to open, rotate or
  // write the line that does not fit.
  SlotLock mu_;
  // Bytes in file_ as counted here, including lines being appended; changed
  // by every line, so alone on its cache lines.
  alignas(128) std::atomic<uint64_t> size_{0};

  const std::string path_;
  const std::string dir_;
  const std::string name_;
  const WallClock now_;

  Housekeeper housekeeper_;
};

}  // namespace logger
