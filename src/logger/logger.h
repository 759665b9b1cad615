// The one process-wide logger.
//
//   LOGF("[worker %d] задача начата", n);
//   LOG_FATALF("cannot read config: %v", err);   // logs, then exits with 1
//   LOGLN("Логгер инициализирован", when);        // values joined by spaces
//
// Every line gets a header: local date and time ("2025/03/07 11:05:09 ") and,
// once Init() has run, the base name and line of the logging statement
// ("worker.cpp:42: "). Each line is built in a buffer of the calling thread
// and handed whole, in one write, to every output in turn under the logger's
// lock, so lines of different threads never interleave. The lock is shared
// for lines of up to PIPE_BUF bytes (a write(2) that nothing can split) and
// exclusive for longer ones. Before Init() lines go to standard
// error with the date and time only. After Init() they go to the rotating
// file "./logs/agent.log" and then to standard output; standard output gets
// every line even when the file side cannot take it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "logger/compiled_format.h"
#include "logger/format.h"

namespace logger {

// A destination for whole log lines. Write gets one complete line (header,
// message, final newline) and reports whether it took every byte. Several
// threads may call Write at once.
class Output {
 public:
  virtual ~Output() = default;
  virtual bool Write(std::string_view line) = 0;
};

// Standard output, one write(2) per line.
class StdoutOutput final : public Output {
 public:
  bool Write(std::string_view line) override;
};

// Switches the logger to the agent's outputs (the rotating log file, then
// standard output) and the full header, and logs the first line:
// "Логгер инициализирован 2025-03-07 11:05:09.042817 +0300 MSK m=+0.001234567".
void Init();

// Replaces the outputs and switches to the full header (date, time, source
// position). Init() uses it; tests use it to capture lines. Every output gets
// every line, in the order given; a failing output does not stop the others.
void SetOutputs(std::vector<std::shared_ptr<Output>> outputs);

// The header's source position: the text after the last '/' of a path. The
// macros below find it while compiling.
constexpr std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A statement's position in the header, "worker.cpp:42: ", made while
// compiling.
class Position {
 public:
  static constexpr size_t kMax = 160;

  consteval Position(std::string_view source, int line) {
    // A base name too long for the text stops the build here.
    if (source.size() + 16 > kMax) throw "source file name too long for the log header";
    for (const char c : source) text_[size_++] = c;
    text_[size_++] = ':';
    if (line < 0) text_[size_++] = '-';
    long v = line < 0 ? -static_cast<long>(line) : line;
    char digits[12];
    size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n != 0) text_[size_++] = digits[--n];
    text_[size_++] = ':';
    text_[size_++] = ' ';
  }

  constexpr std::string_view text() const { return {text_, size_}; }

 private:
  char text_[kMax] = {};
  size_t size_ = 0;
};

// Builds the header (date and time, then `position` once Init() has run)
// and writes the message as one line, adding a newline unless the message
// ends with one.
void WriteLine(std::string_view position, std::string_view message);

// WriteLine of the Sprintf text, formatted straight into the line buffer.
void WriteFormatted(std::string_view position, const Format& format, std::span<const Arg> args);

// WriteLine of a message that `fast` writes into the line buffer (char*&
// position, end; false: it does not fit or needs the general formatter) or,
// failing that, `general` appends to a string. `ctx` is handed to both.
using FastBody = bool (*)(const void* ctx, char*& pos, char* end);
using GeneralBody = void (*)(const void* ctx, std::string& out);
void WriteWith(std::string_view position, const void* ctx, FastBody fast, GeneralBody general);

// LOGF: `MakePosition` and `MakeFormat` are consteval callables returning the
// statement's Position and Format.
template <class MakePosition, class MakeFormat, class... A>
void Logf(MakePosition, MakeFormat, const A&... args) {
  static constexpr Position kPosition = MakePosition{}();
  static constexpr Format kFormat = MakeFormat{}();
  if constexpr (compiled::Eligible<MakeFormat, A...>()) {
    using List = std::tuple<decltype(compiled::Prepare(args))...>;
    const List list(compiled::Prepare(args)...);
    WriteWith(
        kPosition.text(), &list,
        [](const void* ctx, char*& pos, char* end) {
          return compiled::Put<MakeFormat>(pos, end, *static_cast<const List*>(ctx));
        },
        [](const void* ctx, std::string& out) {
          std::apply(
              [&out](const auto&... a) {
                AppendVSprintf(out, kFormat.text(), std::initializer_list<Arg>{Arg(a)...});
              },
              *static_cast<const List*>(ctx));
        });
  } else {
    WriteFormatted(kPosition.text(), kFormat, std::initializer_list<Arg>{Arg(ArgSource(args))...});
  }
}

// The default text forms of `args` joined by single spaces, then a newline.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  ((out += Sprintf("%v", args), out += ' '), ...);
  if (!out.empty()) out.pop_back();
  out += '\n';
  return out;
}

template <class... A>
void Logln(const Position& position, const A&... args) {
  WriteLine(position.text(), Sprintln(args...));
}

// Logs the line, then ends the process with exit status 1 (start-up only).
[[noreturn]] void ExitAfter(std::string_view position, std::string_view message);

template <class... A>
[[noreturn]] void Fatalf(const Position& position, std::string_view format, const A&... args) {
  ExitAfter(position.text(), Sprintf(format, args...));
}

}  // namespace logger

// "file.cpp:42: " of the calling statement, made while compiling.
#define LOGGER_POSITION (::logger::Position(::logger::BaseName(__FILE__), __LINE__))

// The format is split while compiling; statements of the common shape get
// their own code for the line text.
#define LOGF(format, ...)                                                              \
  ::logger::Logf([]() consteval { return LOGGER_POSITION; },                           \
                 []() consteval { return ::logger::Format(format); } __VA_OPT__(, ) __VA_ARGS__)
#define LOGLN(...) ::logger::Logln(LOGGER_POSITION, __VA_ARGS__)
#define LOG_FATALF(...) ::logger::Fatalf(LOGGER_POSITION, __VA_ARGS__)
