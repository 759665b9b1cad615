// The process-wide logger: header building and the locked fan-out to outputs.
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "logger/rotating_file.h"
#include "logger/time_text.h"
#include "util/write_all.h"

namespace logger {
namespace {

// Read while the program loads: the origin of the " m=+..." seconds.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

struct State {
  std::mutex mu;
  std::vector<std::shared_ptr<Output>> outputs;  // guarded by mu
  std::atomic<bool> initialized{false};          // set under mu, once outputs are set
};

State& state() {
  static State s;  // never destroyed before a static destructor that logs
  return s;
}

// Builds the line in a buffer of this thread (header, message, final
// newline) and writes it to the outputs under the lock.
template <class Body>
void buildLine(Position position, const Body& body) {
  State& s = state();
  const bool initialized = s.initialized.load(std::memory_order_acquire);
  thread_local std::string line;
  line.clear();
  line += headerTime(std::chrono::system_clock::now());
  if (initialized) {
    char number[16];
    line += position.file;
    line += ':';
    line.append(number, std::to_chars(number, number + sizeof number, position.line).ptr);
    line += ": ";
  }
  body(line);
  if (line.back() != '\n') line += '\n';

  std::lock_guard lock(s.mu);
  if (!initialized) {
    (void)util::writeAll(STDERR_FILENO, line);
    return;
  }
  // The file may refuse a line (too long, directory missing, disk full);
  // standard output still gets it, so the service journal is never empty.
  for (const auto& o : s.outputs) o->write(line);
}

}  // namespace

bool StdoutOutput::write(std::string_view line) { return util::writeAll(STDOUT_FILENO, line).ok(); }

void setOutputs(std::vector<std::shared_ptr<Output>> outputs) {
  State& s = state();
  std::vector<std::shared_ptr<Output>> old;
  {
    std::lock_guard lock(s.mu);
    old = std::exchange(s.outputs, std::move(outputs));
    s.initialized.store(true, std::memory_order_release);
  }
  // `old` is released here, outside the lock: a file writer's destructor
  // waits for its housekeeping thread.
}

void Init() {
  setOutputs({std::make_shared<RotatingFile>(), std::make_shared<StdoutOutput>()});
  const std::string now =
      longTime(std::chrono::system_clock::now(), std::chrono::steady_clock::now() - kProcessStart);
  LOGLN("Логгер инициализирован", now);
}

void writeLine(Position position, std::string_view message) {
  buildLine(position, [&](std::string& out) { out += message; });
}

void writeFormatted(Position position, std::string_view format, std::span<const util::Arg> args) {
  buildLine(position, [&](std::string& out) { util::appendFormat(out, format, args); });
}

void exitAfter(Position position, std::string_view message) {
  writeLine(position, message);
  std::_Exit(1);
}

}  // namespace logger
