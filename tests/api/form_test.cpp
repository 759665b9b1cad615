// The form reader through a real server: multipart fields and files, the
// memory threshold and the temporary file, malformed and URL-encoded bodies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/router.h"
#include "http_test_support.h"

namespace {

using apitest::call;
using apitest::TestServer;

// What the handler saw of the form.
struct Seen {
  // Guards every field: the handler writes them on a server thread and the test reads them after
  // the response arrives.
  std::mutex mu;
  std::string os_name;        // value("os_name") or "<none>"
  std::string other;          // value("other") or "<none>"
  std::string fileError;      // file("archive") error text
  // Whether the archive was held in memory; this and the fields below keep whatever the last
  // request that found a file left there.
  bool inMemory = false;
  uint64_t size = 0;
  std::string fileName;
  // Temporary file path when spilled; the test checks it lies under its TMPDIR and disappears
  // after the answer.
  std::string path;
  // True if the spilled file existed inside the handler with exactly size bytes, checked there
  // because it is removed after the answer.
  bool tempExisted = false;
  // True if the content, read from memory or with pread from the file, equals makeContent of the
  // same size.
  bool contentOK = false;
};

// n bytes of a pattern that does not repeat at any power-of-two stride.
std::string makeContent(uint64_t n) {
  std::string s(n, '\0');
  char* p = s.data();
  // Byte i is 'a' + (7i + i/13) mod 26; for i = 13 that is (91 + 1) mod 26 = 14, the letter 'o'.
  for (uint64_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

apitest::RouterFactory formRouter(Seen& seen) {
  return [&seen](api::RouterOutputs out) {
    auto r = std::make_shared<api::Router>(std::move(out));
    r->handle(
        "POST", "/form",
        [&seen](api::Request& req, api::Response& resp) {
          std::lock_guard lock(seen.mu);
          const api::Form& f = req.form();
          seen.os_name = f.value("os_name") ? *f.value("os_name") : "<none>";
          seen.other = f.value("other") ? *f.value("other") : "<none>";
          auto file = f.file("archive");
          // Empty only when a file was found; the cases table compares these error texts exactly.
          seen.fileError = file ? "" : file.error().text();
          if (file) {
            const api::FormFile& ff = **file;
            seen.inMemory = ff.inMemory();
            seen.size = ff.size();
            seen.fileName = ff.fileName();
            seen.path = ff.path();
            std::string got;
            if (ff.inMemory()) {
              got = ff.data();
            } else {
              struct stat st{};
              seen.tempExisted = ::stat(ff.path().c_str(), &st) == 0 && st.st_size == static_cast<off_t>(ff.size());
              got.resize(ff.size());
              size_t off = 0;
              while (off < got.size()) {
                // pread at explicit offsets ignores the descriptor's position; short reads loop,
                // and an error or end stops early, leaving zeros that make contentOK false.
                const ssize_t n = ::pread(ff.fd(), got.data() + off, got.size() - off, static_cast<off_t>(off));
                if (n <= 0) break;
                off += static_cast<size_t>(n);
              }
            }
            seen.contentOK = got == makeContent(ff.size());
          }
          resp.json(200, {{"ok", true}});
        },
        api::BodyPolicy{api::BodyPolicy::Kind::kForm});
    return r;
  };
}

// Used by every part and the closing line; the wrong-boundary case declares a different one in
// Content-Type.
const std::string kBoundary = "----agentTestBoundary7MA4YWxk";

std::string textPart(const std::string& name, const std::string& value) {
  // Delimiter, headers, blank line, value, then CRLF before the next delimiter.
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string filePart(const std::string& name, const std::string& filename, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/gzip\r\n\r\n" + content + "\r\n";
}

// The final delimiter ends with --; a body without it is the truncated case.
std::string closing() { return "--" + kBoundary + "--\r\n"; }

// Defaults to multipart with kBoundary; the malformed cases pass other types.
apitest::HttpResponse postForm(uint16_t port, const std::string& body,
                               std::string contentType = "multipart/form-data; boundary=" + kBoundary) {
  return call(port, "POST", "/form", body, "Content-Type: " + contentType + "\r\n");
}

class FormTest : public ::testing::Test {
 protected:
  // Points TMPDIR at a fresh directory so spilled parts land where tmpEmpty() can see them;
  // TearDown restores or unsets the old value.
  void SetUp() override {
    char tmpl[] = "/tmp/agent-form-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(tmp_);
  }
  bool tmpEmpty() const { return std::filesystem::is_empty(tmp_); }

  std::string tmp_;
  std::optional<std::string> oldTmp_;
};

TEST_F(FormTest, TextFieldsFirstValueAndSmallFileInMemory) {
  Seen seen;
  TestServer ts(formRouter(seen));
  const std::string content = makeContent(5000);
  // Duplicate names: the first os_name and the first archive are what the handler gets, and a part
  // with an empty filename counts as a text field.
  const std::string body = textPart("os_name", "ubuntu") + textPart("os_name", "debian") +
                           filePart("other", "", "plain value") +  // empty filename: a text field
                           filePart("archive", "img.tar.gz", content) +
                           filePart("archive", "second.tar.gz", "zzz") + closing();
  auto r = postForm(ts.port, body);
  EXPECT_EQ(r.status, 200);
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.os_name, "ubuntu");
  EXPECT_EQ(seen.other, "plain value");
  EXPECT_EQ(seen.fileError, "");
  EXPECT_TRUE(seen.inMemory);
  EXPECT_EQ(seen.size, 5000u);
  EXPECT_EQ(seen.fileName, "img.tar.gz");
  EXPECT_TRUE(seen.contentOK);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(FormTest, FileOf32MiBStaysInMemoryOneByteMoreIsSpilledAndRemoved) {
  Seen seen;
  TestServer ts(formRouter(seen));
  // 32 MiB: a file of exactly this size stays in memory, anything larger is spilled.
  const uint64_t kLimit = 32ull * 1024 * 1024;

  auto r = postForm(ts.port, textPart("os_name", "x") + filePart("archive", "a.tgz", makeContent(kLimit)) + closing());
  EXPECT_EQ(r.status, 200);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.inMemory);
    EXPECT_EQ(seen.size, kLimit);
    EXPECT_TRUE(seen.contentOK);
  }
  EXPECT_TRUE(tmpEmpty());

  // One byte past the limit plus 3 MiB; the text field after the file shows fields following a
  // spilled part are still read.
  const uint64_t big = kLimit + 1 + 3 * 1024 * 1024;
  r = postForm(ts.port, filePart("archive", "a.tgz", makeContent(big)) + textPart("os_name", "late") + closing());
  EXPECT_EQ(r.status, 200);
  std::string path;
  {
    std::lock_guard lock(seen.mu);
    EXPECT_FALSE(seen.inMemory);
    EXPECT_EQ(seen.size, big);
    EXPECT_TRUE(seen.contentOK);
    EXPECT_TRUE(seen.tempExisted);
    EXPECT_EQ(seen.os_name, "late");
    path = seen.path;
  }
  // rfind at position 0 is a prefix test: the path must start with tmp_ and a slash.
  EXPECT_EQ(path.rfind(tmp_ + "/", 0), 0u) << path;
  // Removed once the answer has been sent.
  for (int i = 0; i < 100 && std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(FormTest, MalformedOrOtherBodies) {
  Seen seen;
  TestServer ts(formRouter(seen));
  struct Case {
    std::string name;
    std::string body;
    std::string contentType;
    std::string os_name;
    std::string fileError;
  };
  const std::string good = textPart("os_name", "ubuntu") + filePart("archive", "a.tgz", "abc");
  // Each case still gets 200: form problems reach the handler through value() and file(), not as
  // an HTTP error.
  const Case cases[] = {
      {"no archive", textPart("os_name", "ubuntu") + closing(), "multipart/form-data; boundary=" + kBoundary,
       "ubuntu", "http: no such file"},
      {"archive as text", textPart("os_name", "u") + textPart("archive", "abc") + closing(),
       "multipart/form-data; boundary=" + kBoundary, "u", "http: no such file"},
      {"truncated", good, "multipart/form-data; boundary=" + kBoundary, "<none>", "unexpected end of form body"},
      {"wrong boundary", good + closing(), "multipart/form-data; boundary=other", "<none>",
       "malformed form body"},
      {"no boundary", good + closing(), "multipart/form-data", "<none>",
       "no multipart boundary param in Content-Type"},
      {"url-encoded", "os_name=deb%20ian&other=1", "application/x-www-form-urlencoded", "deb ian",
       "request Content-Type isn't multipart/form-data"},
      {"json", R"({"os_name":"x"})", "application/json", "<none>",
       "request Content-Type isn't multipart/form-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = postForm(ts.port, c.body, c.contentType);
    EXPECT_EQ(r.status, 200);
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.os_name, c.os_name);
    EXPECT_EQ(seen.fileError, c.fileError);
  }
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(FormTest, MalformedAfterSpillLeavesNoTemporaryFile) {
  Seen seen;
  TestServer ts(formRouter(seen));
  // A spilled part whose body never ends properly.
  auto r = postForm(ts.port, textPart("os_name", "x") + filePart("archive", "a.tgz", makeContent(40u << 20)));
  EXPECT_EQ(r.status, 200);
  {
    std::lock_guard lock(seen.mu);
    // A failed form yields no values at all, even os_name, which came before the bad part.
    EXPECT_EQ(seen.os_name, "<none>");
  }
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
