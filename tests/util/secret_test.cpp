// Secret files and the constant-time comparison of presented secrets.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/constant_time.h"
#include "util/secret_file.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a private mkdtemp directory; ASSERT can be used in SetUp because it returns void,
// and TearDown removes the whole tree.
class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "secret_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call rewrites the same "token" file, and opening an existing file keeps its old mode, so
  // the chmod after the write is what gives each case its mode.
  std::string write(const std::string& text, mode_t mode) {
    const std::string p = (dir_ / "token").string();
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

  fs::path dir_;
};

// Both owner read-write and owner read-only are accepted, and the leading spaces and the trailing
// CR and newlines are stripped.
TEST_F(SecretFileTest, OwnerOnlyFileGivesTheTrimmedToken) {
  for (mode_t mode : {0600, 0400}) {
    const std::string p = write("  s3cr3t-token_42\r\n\n", mode);
    util::Result<std::string> got = util::readSecretFile(p);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, "s3cr3t-token_42");
  }
}

TEST_F(SecretFileTest, RefusesWhatIsNotAPrivateOneLineSecret) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string wantSuffix;
  };
  // Each rejected mode adds one group or other bit (read 040, read 004, write 020, execute 001),
  // and the message prints the mode as four octal digits. " \n\n" trims to nothing, while two
  // lines keep an inner newline after trimming, and that newline counts as a control character.
  const Case cases[] = {
      {"tok\n", 0640, ": mode 0640 lets group or others in; chmod 600 it"},
      {"tok\n", 0604, ": mode 0604 lets group or others in; chmod 600 it"},
      {"tok\n", 0620, ": mode 0620 lets group or others in; chmod 600 it"},
      {"tok\n", 0601, ": mode 0601 lets group or others in; chmod 600 it"},
      {" \n\n", 0600, ": empty"},
      {"line one\nline two\n", 0600, ": holds a control character; one line of text expected"},
  };
  for (const Case& tc : cases) {
    const std::string p = write(tc.text, tc.mode);
    util::Result<std::string> got = util::readSecretFile(p);
    // std::oct makes a failing case print its mode in octal, as the messages do.
    ASSERT_FALSE(got.ok()) << std::oct << tc.mode;
    EXPECT_EQ(got.error().text(), p + tc.wantSuffix);
  }
  util::Result<std::string> missing = util::readSecretFile((dir_ / "none").string());
  ASSERT_FALSE(missing.ok());
  // A file that cannot be opened is reported with "open" and the lower-case errno text.
  EXPECT_EQ(missing.error().text(), "open " + (dir_ / "none").string() + ": no such file or directory");
  util::Result<std::string> directory = util::readSecretFile(dir_.string());
  ASSERT_FALSE(directory.ok());
  // A directory opens but fails the regular-file check, so its message carries no operation name.
  EXPECT_EQ(directory.error().text(), dir_.string() + ": not a regular file");
}

TEST(ConstantTimeEquals, EqualOnlyForTheSameBytes) {
  const std::string secret = "0123456789abcdef";
  struct Case {
    std::string presented;
    bool equal;
  };
  // The mismatches cover length (shorter, longer, doubled) and bytes at both ends. The entry with
  // an embedded NUL has the secret's length of 16, so only its last byte, '\0' against 'f',
  // differs.
  const Case cases[] = {
      {"0123456789abcdef", true},
      {"", false},
      {"0123456789abcde", false},    // a prefix
      {"0123456789abcdef0", false},  // one byte more
      {"0123456789abcdefabcdef", false},
      {"1123456789abcdef", false},  // first byte
      {"0123456789abcdeF", false},  // last byte
      {std::string("0123456789abcde\0", 16), false},
      {"0123456789abcdef0123456789abcdef", false},  // the secret twice (wraps around)
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(util::constantTimeEquals(tc.presented, secret), tc.equal) << tc.presented;
  }
  // With an empty secret only an empty presented string matches; a single NUL byte has length 1
  // and is not taken as empty.
  EXPECT_FALSE(util::constantTimeEquals("x", ""));
  EXPECT_FALSE(util::constantTimeEquals(std::string(1, '\0'), ""));
  EXPECT_TRUE(util::constantTimeEquals("", ""));
}

}  // namespace
