// The process-wide logger: header building and the locked fan-out to outputs.
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "logger/rotating_file.h"
#include "logger/slot_lock.h"
#include "logger/time_text.h"

namespace logger {
namespace {

// Read while the program loads: the origin of the " m=+..." seconds.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

struct State {
  // Read by every line, changed rarely: together on one cache line.
  std::atomic<bool> initialized{false};          // set under mu
  std::vector<std::shared_ptr<Output>> outputs;  // guarded by mu
  // Shared while a line of up to PIPE_BUF bytes is written; exclusive for
  // longer lines and to change the outputs.
  SlotLock mu;
};

// Constant-initialized: usable from any static constructor, no guard to test
// on each line.
constinit State gState;

State& state() { return gState; }

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Guarded by s.mu (shared or exclusive).
void writeOut(State& s, std::string_view out) {
  if (!s.initialized.load(std::memory_order_relaxed)) {
    writeAll(STDERR_FILENO, out);
    return;
  }
  // The file may refuse a line (too long, directory missing, disk full);
  // standard output still gets it, so the service journal is never empty.
  for (const auto& o : s.outputs) o->Write(out);
}

}  // namespace

bool StdoutOutput::Write(std::string_view line) { return writeAll(STDOUT_FILENO, line); }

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

namespace {

// Lines that fit here are built without touching the heap.
constexpr size_t kFixedLine = 2048;

// Writes a finished line (ending in '\n') to the outputs.
void emit(std::string_view line) {
  State& s = state();
  // A line of up to PIPE_BUF bytes is one write(2) that no other writer's
  // line can split, whatever standard output is (file, pipe, terminal,
  // journal socket), so such lines of different threads go out side by side.
  // A longer line may be split by a pipe or socket: it goes out alone.
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(s.mu);
    writeOut(s, line);
    return;
  }
  std::lock_guard lock(s.mu);
  writeOut(s, line);
}

// Builds one line in the calling thread's buffer: the header, then the
// message, then a newline unless the message ends with one. `fast` writes the
// message into the fixed buffer (char*& pos, char* end) and may decline;
// `general` then appends it to a string.
template <class Fast, class General>
void writeLine(std::string_view position, const Fast& fast, const General& general) {
  const bool initialized = state().initialized.load(std::memory_order_acquire);

  thread_local char buf[kFixedLine];
  char* p = buf;
  char* const end = buf + sizeof buf - 1;  // room for the newline
  const std::string_view time = headerTimeNow();
  p = PutBytes(p, time.data(), time.size());
  // The position is made while compiling and far shorter than the buffer.
  if (initialized) p = PutBytes(p, position.data(), position.size());
  if (fast(p, end)) {
    if (p[-1] != '\n') *p++ = '\n';
    emit({buf, static_cast<size_t>(p - buf)});
    return;
  }

  // Long lines and rarer verbs.
  std::string out(time);
  if (initialized) out += position;
  general(out);
  if (out.back() != '\n') out += '\n';
  emit(out);
}

}  // namespace

void WriteLine(std::string_view position, std::string_view message) {
  writeLine(
      position,
      [&](char*& p, char* end) {
        if (message.size() > static_cast<size_t>(end - p)) return false;
        p = PutBytes(p, message.data(), message.size());
        return true;
      },
      [&](std::string& out) { out += message; });
}

void WriteWith(std::string_view position, const void* ctx, FastBody fast, GeneralBody general) {
  writeLine(
      position, [&](char*& p, char* end) { return fast(ctx, p, end); },
      [&](std::string& out) { general(ctx, out); });
}

void WriteFormatted(std::string_view position, const Format& format, std::span<const Arg> args) {
  writeLine(
      position, [&](char*& p, char* end) { return TryFormatPlain(p, end, format, args); },
      [&](std::string& out) { AppendVSprintf(out, format.text(), args); });
}

void ExitAfter(std::string_view position, std::string_view message) {
  WriteLine(position, message);
  std::_Exit(1);
}

}  // namespace logger
