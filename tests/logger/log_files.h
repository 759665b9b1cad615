// Helpers of the logger tests: a scratch directory, file access, a settable
// clock, and scoped process settings (time zone, umask, working directory).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <zlib.h>

#include "logger/housekeeping.h"
#include "support/scoped_env.h"

namespace logtest {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of `tmpl`,
    // and the result is read back from it.
    std::string tmpl = (fs::temp_directory_path() / "agent-log-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are restored first, so remove_all can enter directories a test made
    // read-only. The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // Returns a string, so the result serves both as a std::string path and as an fs::path argument.
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  fs::path path_;
};

inline std::string readFile(const fs::path& p) {
  // Binary mode keeps bytes as written; a file that cannot be opened reads as empty.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& content) {
  // trunc replaces any earlier content. The ASSERT inside this void helper only leaves the helper,
  // not the calling test.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << p;
}

// The decompressed content of a gzip file; checks the RFC 1952 magic first.
inline std::string readGz(const fs::path& p) {
  const std::string raw = readFile(p);
  // 18 bytes is the smallest gzip file: a 10-byte header and an 8-byte trailer. EXPECT rather than
  // ASSERT still lets decompression report its own result.
  EXPECT_GE(raw.size(), 18u) << p;
  EXPECT_EQ(raw.substr(0, 3), std::string("\x1f\x8b\x08", 3)) << p;
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "<cannot open " + p.string() + ">";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // gzread returns 0 at a clean end and -1 on error, so a non-zero `n` after the loop means the
  // stream broke midway.
  EXPECT_EQ(n, 0) << "gzip stream broken: " << p;
  gzclose(f);
  return out;
}

// Names of the entries of `dir`.
inline std::set<std::string> listDir(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

inline mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type.
  return st.st_mode & 07777;
}

inline std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                                                 int ms = 0) {
  using namespace std::chrono;
  // sys_days is UTC, so the result does not depend on TZ; an impossible month or day is not
  // checked here.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// A wall clock that only moves when told to.
class FakeClock {
 public:
  // The time is held as milliseconds in a shared atomic, so every function from fn() sees later
  // set/advance calls and may outlive this object.
  explicit FakeClock(std::chrono::system_clock::time_point t)
      : ms_(std::make_shared<std::atomic<int64_t>>(toMs(t))) {}
  void set(std::chrono::system_clock::time_point t) { ms_->store(toMs(t)); }
  void advance(std::chrono::milliseconds d) { ms_->fetch_add(d.count()); }
  logger::WallClock fn() const {
    // The lambda copies the shared_ptr, keeping the counter alive for as long as the RotatingFile
    // or Housekeeper holds the function.
    return [ms = ms_] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }

 private:
  static int64_t toMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  std::shared_ptr<std::atomic<int64_t>> ms_;
};

// Sets TZ for the scope.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // TZ being unset is recorded as an empty optional, so the destructor can unset it again
    // instead of leaving an empty value behind.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

using ScopedUmask = testsupport::Umask;

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // A failure to return to the old directory is ignored, so the destructor never throws.
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

}  // namespace logtest
