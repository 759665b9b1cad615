// The process-wide logger: line header, Init's first line, the fan-out to the
// file and standard output, and whole lines under concurrency.
#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/log_files.h"
#include "logger/rotating_file.h"
#include "support/log_capture.h"
#include "util/result.h"

namespace {

using logtest::readFile;
using logtest::TempDir;
namespace fs = std::filesystem;

// Standard output as the tests see it: every line handed over.
struct Recorder final : logger::Output {
  // The logger may call write from several threads at once (see ConcurrentLinesNeverInterleave),
  // so `text` is only touched under the mutex.
  std::mutex mu;
  std::string text;  // guarded by mu
  bool write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
    // Always accepting every line, unlike a RotatingFile, which can refuse one.
    return true;
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

// Restores standard output as the logger's only output at the end of a test.
struct RestoreOutputs {
  // Put back even when a test fails early, so later tests do not write into a removed temporary
  // directory.
  ~RestoreOutputs() { logger::setOutputs({std::make_shared<logger::StdoutOutput>()}); }
};

// Date and time in a fixed width, then one space; the file:line part follows in each test's own
// pattern.
const std::string kHeader = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(Logger, HeaderAndFinalNewline) {
  testsupport::LogCapture cap;
  struct Case {
    std::string message, tail;
  };
  // One newline is added only when the message does not already end in one: the empty message
  // becomes a bare newline, and the two trailing newlines of the last case are kept as they are.
  const Case cases[] = {
      {"hello", "hello\n"},
      {"hello\n", "hello\n"},
      {"", "\n"},
      {"first\nsecond", "first\nsecond\n"},
      {"двойной\n\n", "двойной\n\n"},
  };
  std::vector<int> lines;
  for (const Case& c : cases) {
    // Records the line number of the LOGF just below; the two lines must stay next to each other
    // or the file:line check fails.
    lines.push_back(__LINE__ + 1);
    LOGF("%s", c.message);
  }
  const auto got = cap.lines();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    const std::regex want(kHeader + "logger_test\\.cpp:" + std::to_string(lines[i]) + ": ");
    std::smatch m;
    // match_continuous anchors the header at the start of the line, and the suffix left after the
    // match must be exactly the message tail.
    ASSERT_TRUE(std::regex_search(got[i], m, want, std::regex_constants::match_continuous)) << got[i];
    EXPECT_EQ(m.suffix().str(), cases[i].tail);
  }
}

TEST(Logger, StatementsOfEveryShapeWriteWhatSprintfWrites) {
  testsupport::LogCapture cap;
  const std::string id = "t-1";
  const char* none = nullptr;
  const std::string_view view = "вид";
  const std::string longText(3000, 'x');  // longer than a line buffer
  LOGF("[%s] port %d", id, 5900);
  LOGF("%v|%v|%d|%d|%v", "lit", 7u, INT64_MIN, UINT64_MAX, int8_t{-3});
  LOGF("%q %q %q %q", "create_vm", "адрес", "tab\there", std::string("a\"b"));
  LOGF("%s/%s/%s", none, view, longText);
  LOGF("%v %v %v", 2048.0, true, util::Error("boom"));
  LOGF("%05d|%-4s|100%%|%s", 42, "ab");
  LOGF("%d %s", "text", 5);
  LOGF("no verbs at all");
  // Each expected line comes from util::format with the same arguments, so LOGF must format
  // exactly as util::format does, including mismatched verbs and a missing argument.
  const std::vector<std::string> want = {
      util::format("[%s] port %d", id, 5900),
      util::format("%v|%v|%d|%d|%v", "lit", 7u, INT64_MIN, UINT64_MAX, int8_t{-3}),
      util::format("%q %q %q %q", "create_vm", "адрес", "tab\there", std::string("a\"b")),
      util::format("%s/%s/%s", none, view, longText),
      util::format("%v %v %v", 2048.0, true, util::Error("boom")),
      util::format("%05d|%-4s|100%%|%s", 42, "ab"),
      util::format("%d %s", "text", 5),
      "no verbs at all",
  };
  EXPECT_EQ(cap.messages(), want);
  EXPECT_EQ(want[0], "[t-1] port 5900");
  EXPECT_EQ(want[2], R"("create_vm" "адрес" "tab\there" "a\"b")");
  // `%05d` zero-pads to five, `%-4s` pads right to four, `%%` is a literal percent, and the `%s`
  // with no argument left prints the MISSING marker.
  EXPECT_EQ(want[5], "00042|ab  |100%|%!s(MISSING)");
}

TEST(Logger, SpaceSeparatedValuesEndInOneNewline) {
  testsupport::LogCapture cap;
  LOGLN("a", 1, std::string("b c"), 2.5, true);
  ASSERT_EQ(cap.messages(), std::vector<std::string>{"a 1 b c 2.5 true"});
  EXPECT_TRUE(cap.lines()[0].ends_with("true\n"));
}

TEST(Logger, FatalBeforeInitGoesToStandardErrorWithDateAndTimeOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: logger not set up
  // `^` and `$` require exactly one line with no file:line part, and the process must exit with
  // code 1.
  EXPECT_EXIT(LOG_FATALF("config broken: %v", "boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} config broken: boom\n$");
}

TEST(Logger, InitWritesTheFirstLineToTheFileThenStandardOutput) {
  TempDir tmp;
  // Init is expected to create logs/agent.log under the current directory, so switching to the
  // scratch directory keeps it out of the real working directory.
  logtest::ScopedCwd cwd(tmp.path());
  // A POSIX TZ of JST-9 is nine hours ahead of UTC, which makes the `+0900 JST` in the first line
  // predictable.
  logtest::ScopedTz tz("JST-9");
  RestoreOutputs restore;

  // Standard output into a file for the duration of Init.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  {
    const int out = ::open((tmp / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
  }
  logger::Init();
  LOGF("second line");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  const std::string file = readFile(tmp / "logs/agent.log");
  // Both outputs must receive the same lines byte for byte.
  EXPECT_EQ(readFile(tmp / "stdout"), file);
  // The first line must come from logger.cpp and hold a local time with an optional fraction of at
  // most nine digits and no trailing zero, the zone, and an `m=+` field with nine decimals.
  const std::regex want(kHeader + R"(logger\.cpp:\d+: Логгер инициализирован )" +
                        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? \+0900 JST m=\+\d+\.\d{9}\n)" +
                        kHeader + R"(logger_test\.cpp:\d+: second line\n)");
  EXPECT_TRUE(std::regex_match(file, want)) << file;
}

TEST(Logger, StandardOutputGetsLinesTheFileRefuses) {
  TempDir tmp;
  RestoreOutputs restore;
  auto file = std::make_shared<logger::RotatingFile>(
      logger::RotatingFile::Options{.path = tmp / "logs/agent.log", .maxSize = 200});
  auto out = std::make_shared<Recorder>();
  logger::setOutputs({file, out});

  LOGF("short");
  LOGF("%s", std::string(300, 'x'));  // longer than the file's limit
  LOGF("after");
  // Housekeeping may still be running after the last write; waiting keeps the directory listing
  // stable.
  file->waitHousekeepingIdle();

  const std::string all = out->get();
  EXPECT_NE(all.find("short\n"), std::string::npos);
  EXPECT_NE(all.find(std::string(300, 'x') + "\n"), std::string::npos);
  EXPECT_NE(all.find("after\n"), std::string::npos);
  const std::string inFile = readFile(tmp / "logs/agent.log");
  EXPECT_EQ(inFile.find('x'), std::string::npos);
  EXPECT_TRUE(inFile.ends_with(": after\n"));
  // Only "short" and "after" reached the file: two lines, no `x`, and no rotation triggered by the
  // refused line.
  EXPECT_EQ(std::count(inFile.begin(), inFile.end(), '\n'), 2);
  EXPECT_EQ(logtest::listDir(tmp / "logs"), std::set<std::string>{"agent.log"});
}

TEST(Logger, StandardOutputGetsEveryLineWhenTheLogDirectoryCannotBeMade) {
  TempDir tmp;
  RestoreOutputs restore;
  // A regular file named `logs` blocks the log directory, so every write to the RotatingFile
  // fails.
  logtest::writeFile(tmp / "logs", "not a directory");
  auto out = std::make_shared<Recorder>();
  logger::setOutputs({std::make_shared<logger::RotatingFile>(
                          logger::RotatingFile::Options{.path = tmp / "logs/agent.log"}),
                      out});
  LOGF("one");
  LOGF("two");
  const std::regex want(kHeader + R"(logger_test\.cpp:\d+: one\n)" + kHeader +
                        R"(logger_test\.cpp:\d+: two\n)");
  EXPECT_TRUE(std::regex_match(out->get(), want)) << out->get();
  // The blocking file is neither replaced nor changed.
  EXPECT_EQ(readFile(tmp / "logs"), "not a directory");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  TempDir tmp;
  RestoreOutputs restore;
  auto file = std::make_shared<logger::RotatingFile>(
      logger::RotatingFile::Options{.path = tmp / "logs/agent.log"});
  auto out = std::make_shared<Recorder>();
  logger::setOutputs({file, out});

  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Varying lengths, some past a pipe's atomic write size.
        LOGF("t=%d i=%d %s.", t, i, std::string((i % 7 == 0) ? 5000 : 40 + i % 50, char('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  file->waitHousekeepingIdle();

  for (const std::string& text : {readFile(tmp / "logs/agent.log"), out->get()}) {
    // Each line must begin with the header and name its thread and number; anything from another
    // line spliced in breaks the match.
    const std::regex lineRe(kHeader + R"(logger_test\.cpp:\d+: t=(\d) i=(\d+) )");
    std::map<int, int> next;  // per thread: the next line number expected
    size_t count = 0, pos = 0;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      const std::string l = text.substr(pos, nl - pos);
      pos = nl + 1;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(l, m, lineRe, std::regex_constants::match_continuous))
          << l.substr(0, 200);
      const int t = std::stoi(m[1]), i = std::stoi(m[2]);
      // Recomputes the length each thread wrote for line `i`, so a cut or merged line shows as a
      // wrong fill.
      const size_t fill = (i % 7 == 0) ? 5000 : 40 + i % 50;
      ASSERT_EQ(m.suffix().str(), std::string(fill, char('a' + t)) + ".") << l.substr(0, 200);
      // Per-thread numbers must run 0, 1, 2 and so on in both outputs, which shows nothing was
      // lost, duplicated or reordered within a thread.
      EXPECT_EQ(i, next[t]++);
      ++count;
    }
    EXPECT_EQ(count, size_t{kThreads} * kLines);
  }
}

}  // namespace
