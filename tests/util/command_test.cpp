// Running external commands: PATH lookup, combined output, end texts.
#include "util/command.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/scoped_env.h"

namespace util {
namespace {

namespace fs = std::filesystem;

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/command-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_.emplace("PATH", dir_ + ":/usr/bin:/bin");
  }
  void TearDown() override {
    path_.reset();
    fs::remove_all(dir_);
  }
  // A shell script named `name` in the test's PATH directory.
  void script(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, perms);
  }

  std::string dir_;
  std::optional<testsupport::EnvVar> path_;
};

TEST_F(CommandTest, OutputOfBothStreamsInOrder) {
  script("t-ok", "echo one; echo two >&2; printf three; echo \" $1|$2\" >&2\n");
  auto r = combinedOutput("t-ok", {"a b", "$HOME;x"});
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_EQ(r.output, "one\ntwo\nthree a b|$HOME;x\n");
}

TEST_F(CommandTest, StandardInputIsEmpty) {
  script("t-stdin", "if read x; then echo \"read:$x\"; else echo eof; fi\n");
  auto r = combinedOutput("t-stdin", {});
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_EQ(r.output, "eof\n");
}

TEST_F(CommandTest, EndTexts) {
  struct {
    const char* body;
    const char* reason;
    const char* output;
  } cases[] = {
      {"echo 'bad things' >&2; exit 1\n", "exit status 1", "bad things\n"},
      {"exit 255\n", "exit status 255", ""},
      {"echo before; kill -KILL $$\n", "signal: killed", "before\n"},
      {"kill -TERM $$\n", "signal: terminated", ""},
  };
  script("t-end", "");
  for (const auto& c : cases) {
    script("t-end", c.body);
    auto r = combinedOutput("t-end", {});
    ASSERT_FALSE(r.status.ok()) << c.body;
    EXPECT_EQ(r.status.error().text(), c.reason) << c.body;
    EXPECT_EQ(r.output, c.output) << c.body;
  }
}

TEST_F(CommandTest, SignalsAreDefaultInTheChild) {
  // Ignored or blocked in the agent, a signal still ends the command.
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ign, &old), 0);
  script("t-term", "kill -TERM $$; echo survived\n");
  auto r = combinedOutput("t-term", {});
  sigaction(SIGTERM, &old, nullptr);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text(), "signal: terminated");
}

TEST_F(CommandTest, NotFound) {
  auto r = combinedOutput("no-such-command-here", {});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text(), "exec: \"no-such-command-here\": executable file not found in $PATH");
  EXPECT_EQ(r.output, "");

  // A file without any execute bit does not count.
  script("t-noexec", "exit 0\n", fs::perms::owner_read | fs::perms::owner_write);
  auto r2 = combinedOutput("t-noexec", {});
  ASSERT_FALSE(r2.status.ok());
  EXPECT_EQ(r2.status.error().text(), "exec: \"t-noexec\": executable file not found in $PATH");

  setenv("PATH", "", 1);
  EXPECT_EQ(lookPath("sh").error().text(), "exec: \"sh\": executable file not found in $PATH");
  unsetenv("PATH");
  EXPECT_FALSE(lookPath("sh").ok());
}

TEST_F(CommandTest, lookPath) {
  script("t-look", "exit 0\n");
  auto r = lookPath("t-look");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, dir_ + "/t-look");

  // An earlier PATH entry wins; directories of the same name are skipped.
  fs::create_directory(dir_ + "/first");
  fs::create_directory(dir_ + "/first/t-look");
  setenv("PATH", (dir_ + "/first:" + dir_).c_str(), 1);
  EXPECT_EQ(*lookPath("t-look"), dir_ + "/t-look");

  // Found only through a relative entry: refused.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  setenv("PATH", "/nonexistent::/also-not", 1);
  auto rel = lookPath("t-look");
  fs::current_path(cwd);
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().text(), "exec: \"t-look\": cannot run executable found relative to current directory");
}

TEST(CommandText, WaitStatus) {
  struct {
    int status;
    const char* want;
  } cases[] = {
      {0 << 8, "exit status 0"},
      {3 << 8, "exit status 3"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) EXPECT_EQ(waitStatusText(c.status), c.want) << c.status;
  EXPECT_EQ(waitStatusText(SIGRTMIN + 1), "signal: signal " + std::to_string(SIGRTMIN + 1));
  EXPECT_EQ(signalName(SIGSYS), "bad system call");
  EXPECT_EQ(signalName(SIGPIPE), "broken pipe");
}

}  // namespace
}  // namespace util
