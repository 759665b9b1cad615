// The agent's log file "./logs/agent.log", renamed to a time-stamped backup
// when it would grow past 10 MiB; a housekeeping thread compresses backups
// and removes old ones.
//
//   auto file = std::make_shared<RotatingFile>();            // agent's settings
//   file->write("2025/03/07 11:05:09 main.cpp:12: ...\n");  // true if all taken
//
//   RotatingFile test({.path = dir + "/logs/agent.log", .maxSize = 100, .now = fakeClock});
//
// Nothing is opened until the first line. Each line is one write(2); a line
// longer than the size limit is refused and rotates nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/housekeeping.h"
#include "logger/output.h"
#include "util/unique_fd.h"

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
  bool write(std::string_view line) override;

  // Returns once the housekeeping thread has no pass running or waiting.
  void waitHousekeepingIdle() { housekeeper_.waitIdle(); }

 private:
  bool openExistingOrNew(uint64_t n);  // mu_ held
  bool openNew();                      // mu_ held
  bool rotate();                       // mu_ held

  std::mutex mu_;
  util::UniqueFd file_;  // guarded by mu_; none until the first line
  uint64_t size_ = 0;    // guarded by mu_: bytes in file_
  const uint64_t maxSize_;

  const std::string path_;
  const std::string dir_;
  const std::string name_;
  const WallClock now_;

  Housekeeper housekeeper_;
};

}  // namespace logger
