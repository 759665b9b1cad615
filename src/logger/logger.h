// The one process-wide logger.
//
//   LOGF("[worker %d] задача начата", n);
//   LOG_FATALF("cannot read config: %v", err);   // logs, then exits with 1
//   LOGLN("Логгер инициализирован", when);        // values joined by spaces
//
// Every line gets a header: local date and time ("2025/03/07 11:05:09 ") and,
// once Init() has run, the base name and line of the logging statement
// ("worker.cpp:42: "). The message is formatted by util::format's rules
// (util/format.h) into a buffer of the calling thread; the finished line goes
// to every output in turn under one std::mutex, so lines of different threads
// never interleave. Before Init() lines go to standard error with the date
// and time only. After Init() they go to the rotating file "./logs/agent.log"
// and then to standard output; standard output gets every line even when the
// file side cannot take it.
//
// Sized to the agent's job, tens of lines a minute: one formatting path and a
// plain lock. With one thread it keeps at least 0.7 of a plain loop that
// writes the finished line to the same two places (docs/benchmarks.md,
// bench/logger).
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/output.h"
#include "util/format.h"

namespace logger {

// Switches the logger to the agent's outputs (the rotating log file, then
// standard output) and the full header, and logs the first line:
// "Логгер инициализирован 2025-03-07 11:05:09.042817 +0300 MSK m=+0.001234567".
void Init();

// Replaces the outputs and switches to the full header (date, time, source
// position). Init() uses it; tests use it to capture lines. Every output gets
// every line, in the order given; a failing output does not stop the others.
void setOutputs(std::vector<std::shared_ptr<Output>> outputs);

// The header's source position: the text after the last '/' of a path.
constexpr std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where a logging statement stands: "worker.cpp", 42.
struct Position {
  std::string_view file;
  int line = 0;
};

// Builds the header (date and time, then "file:line: " once Init() has run)
// and writes the message as one line, adding a newline unless the message
// ends with one.
void writeLine(Position position, std::string_view message);

// writeLine of the format text, formatted straight into the line buffer.
void writeFormatted(Position position, std::string_view format, std::span<const util::Arg> args);

template <class... A>
void logFormat(Position position, std::string_view format, const A&... args) {
  writeFormatted(position, format, std::initializer_list<util::Arg>{util::Arg(util::argSource(args))...});
}

// The default text forms of `args` joined by single spaces, then a newline.
template <class... A>
std::string sprintln(const A&... args) {
  std::string out;
  ((out += util::format("%v", args), out += ' '), ...);
  if (!out.empty()) out.pop_back();
  out += '\n';
  return out;
}

template <class... A>
void logValues(Position position, const A&... args) {
  writeLine(position, sprintln(args...));
}

// Logs the line, then ends the process with exit status 1 (start-up only).
[[noreturn]] void exitAfter(Position position, std::string_view message);

template <class... A>
[[noreturn]] void fatalf(Position position, std::string_view format, const A&... args) {
  exitAfter(position, util::format(format, args...));
}

}  // namespace logger

// The position of the calling statement.
#define LOGGER_POSITION (::logger::Position{::logger::baseName(__FILE__), __LINE__})

#define LOGF(format, ...) ::logger::logFormat(LOGGER_POSITION, format __VA_OPT__(, ) __VA_ARGS__)
#define LOGLN(...) ::logger::logValues(LOGGER_POSITION, __VA_ARGS__)
#define LOG_FATALF(...) ::logger::fatalf(LOGGER_POSITION, __VA_ARGS__)
