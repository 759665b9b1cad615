// The process-wide logger: header building and the locked fan-out to outputs.
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "logger/rotating_file.h"
#include "logger/time_text.h"

namespace logger {
namespace {

// Read while the program loads: the origin of the " m=+..." seconds.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Line buffers larger than this are given back after use.
constexpr size_t kKeptBuffer = 64 * 1024;

struct State {
  std::atomic<bool> initialized{false};          // set under mu
  std::mutex mu;
  std::vector<std::shared_ptr<Output>> outputs;  // guarded by mu
};

State& state() {
  static State s;
  return s;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool StdoutOutput::Write(std::string_view line) { return writeAll(STDOUT_FILENO, line); }

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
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
  SetOutputs({std::make_shared<RotatingFile>(), std::make_shared<StdoutOutput>()});
  const std::string now =
      longTime(std::chrono::system_clock::now(), std::chrono::steady_clock::now() - kProcessStart);
  LOGLN("Логгер инициализирован", now);
}

void WriteLine(const char* file, int line, std::string_view message) {
  State& s = state();
  const bool initialized = s.initialized.load(std::memory_order_acquire);

  // Each thread builds its lines in a buffer of its own, kept between calls.
  thread_local std::string out;
  out.clear();
  appendHeaderTime(out, std::chrono::system_clock::now());
  if (initialized) {
    out += BaseName(file);
    char num[16];
    const auto [end, ec] = std::to_chars(num, num + sizeof num, line);
    out += ':';
    out.append(num, end);
    out += ": ";
  }
  out += message;
  if (out.back() != '\n') out += '\n';

  {
    std::lock_guard lock(s.mu);
    if (!s.initialized.load(std::memory_order_relaxed)) {
      writeAll(STDERR_FILENO, out);
    } else {
      // The file may refuse a line (too long, directory missing, disk full);
      // standard output still gets it, so the service journal is never empty.
      for (const auto& o : s.outputs) o->Write(out);
    }
  }
  if (out.capacity() > kKeptBuffer) out = std::string();  // after a huge line
}

void ExitAfter(const char* file, int line, std::string_view message) {
  WriteLine(file, line, message);
  std::_Exit(1);
}

}  // namespace logger
