// The process-wide logger: header building and the locked fan-out to outputs.
#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logger {
namespace {

struct State {
  std::mutex mu;
  bool initialized = false;                      // guarded by mu
  std::vector<std::shared_ptr<Output>> outputs;  // guarded by mu
};

State& state() {
  static State s;
  return s;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "2006/01/02 15:04:05 " in local time.
void appendDateTime(std::string& out) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

bool StdoutOutput::Write(std::string_view line) { return writeAll(STDOUT_FILENO, line); }

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.outputs = std::move(outputs);
  s.initialized = true;
}

void Init() { SetOutputs({std::make_shared<StdoutOutput>()}); }

void WriteLine(const char* file, int line, std::string_view message) {
  State& s = state();
  // The header shape depends on Init(); reading the flag without the lock
  // would race with Init on another thread, so take a cheap snapshot.
  bool initialized;
  {
    std::lock_guard lock(s.mu);
    initialized = s.initialized;
  }
  std::string out;
  out.reserve(message.size() + 64);
  appendDateTime(out);
  if (initialized) {
    out += BaseName(file);
    out += ':';
    out += std::to_string(line);
    out += ": ";
  }
  out += message;
  if (out.back() != '\n') out += '\n';

  std::lock_guard lock(s.mu);
  if (!s.initialized) {
    writeAll(STDERR_FILENO, out);
    return;
  }
  for (const auto& o : s.outputs) o->Write(out);
}

void ExitAfter(const char* file, int line, std::string_view message) {
  WriteLine(file, line, message);
  std::_Exit(1);
}

}  // namespace logger
