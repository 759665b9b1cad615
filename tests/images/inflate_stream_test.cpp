// Streaming gzip decompression, fed through input buffers of every awkward size.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/inflate_stream.h"
#include "support/archives.h"

namespace fs = std::filesystem;

namespace {

using testsupport::gzipMember;

// The data comes in 4096-byte blocks that alternate. Even blocks repeat "tar-data", and odd blocks
// are random. For example, i = 5000 gives 5000 / 4096 = 1, which is odd, so that byte is random.
std::string sample(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Half compressible text, half noise, so both literal and match paths run.
  for (size_t i = 0; i < n; ++i) s[i] = (i / 4096) % 2 ? static_cast<char>(gen()) : "tar-data"[i % 8];
  // Every call with the same n and seed returns the same string.
  return s;
}

// The test parameter is the input buffer size that GzipStream::open receives.
class GzipStreamTest : public ::testing::TestWithParam<size_t> {
 protected:
  // The process id in the file name keeps test processes that run at the same time from sharing a
  // file.
  GzipStreamTest() : path_((fs::temp_directory_path() / ("gzs-" + std::to_string(::getpid()) + ".gz")).string()) {}
  ~GzipStreamTest() override { fs::remove(path_); }

  // Decompresses `gz` reading the file `GetParam()` bytes at a time and
  // handing out output in odd-sized pieces.
  util::Result<std::string> inflateAll(const std::string& gz) {
    // The ofstream truncates, so each call decompresses exactly `gz`.
    std::ofstream(path_, std::ios::binary) << gz;
    auto s = images::GzipStream::open(path_, GetParam());
    if (!s) return s.error();
    std::string out;
    // 70001 is odd and not aligned to any input buffer size in the parameter list, so output
    // chunks and input chunks end at different points.
    char buf[70001];
    for (;;) {
      // A zero count means the stream has ended cleanly, and an error Result ends the loop with
      // that error.
      auto n = s->read(reinterpret_cast<uint8_t*>(buf), sizeof buf);
      if (!n) return n.error();
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }

  std::string path_;
};

TEST_P(GzipStreamTest, ConcatenatedMembersWithFullHeaders) {
  const std::string a = sample(200000, 1), b = sample(5, 2), c = sample(90000, 3);
  // The member holding an empty string must add nothing and must not end the stream early.
  const std::string gz = gzipMember(a, true) + gzipMember("", false) + gzipMember(b, true) + gzipMember(c, false);
  auto got = inflateAll(gz);
  ASSERT_TRUE(got) << got.error().text();
  // A bool EXPECT is used instead of comparing the strings, so a failure prints sizes rather than
  // hundreds of kilobytes.
  EXPECT_TRUE(*got == a + b + c) << "sizes " << got->size() << " vs " << (a + b + c).size();
}

TEST_P(GzipStreamTest, ErrorsAtAnyBufferSize) {
  const std::string gz = gzipMember(sample(50000, 4), true);
  struct Case {
    std::string bytes;
    const char* want;
  } cases[] = {
      {"", "gzip: empty file"},
      {"\x1f\x8b", "gzip: unexpected end of file"},
      {"PK\x03\x04 not gzip at all", "gzip: invalid header"},
      {"text", "gzip: invalid header"},  // shorter than a gzip header
      {std::string("\x1f\x00", 2), "gzip: invalid header"},
      {gz.substr(0, gz.size() - 3), "gzip: unexpected end of file"},
      {gz + "\x1f", "gzip: unexpected end of file"},
      {gz + "junk after the member", "gzip: invalid header"},
      // zeros are padding only after a member, and only up to the end
      {std::string(20, '\0'), "gzip: invalid header"},
      {gz + std::string(5000, '\0') + "x", "gzip: invalid header"},
      {gz + std::string("\0\x1f\x8b", 3), "gzip: invalid header"},
      {gz + std::string(3, '\0') + gz, "gzip: invalid header"},
  };
  // Every case must fail with its exact error text, at every buffer size in the parameter list.
  for (const auto& c : cases) {
    auto got = inflateAll(c.bytes);
    ASSERT_FALSE(got) << "accepted case expecting " << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  std::string badCrc = gz;
  // A gzip member ends with an 8-byte trailer whose first four bytes are the CRC-32. Flipping one
  // bit at size-8 leaves the data intact and breaks only the check.
  badCrc[badCrc.size() - 8] ^= 0x40;
  auto got = inflateAll(badCrc);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "gzip: checksum error");
}

TEST_P(GzipStreamTest, ZeroPaddingAfterTheLastMemberEndsTheStream) {
  const std::string a = sample(30000, 5), b = sample(777, 6);
  const std::string gz = gzipMember(a, true) + gzipMember(b, false);
  // 70001 zeros is more than one output read and more than most of the input buffer sizes.
  for (size_t zeros : {size_t{1}, size_t{512}, size_t{10240}, size_t{70001}}) {
    auto got = inflateAll(gz + std::string(zeros, '\0'));
    ASSERT_TRUE(got) << zeros << " zeros: " << got.error().text();
    EXPECT_TRUE(*got == a + b) << zeros << " zeros: " << got->size() << " bytes";
  }
}

// Whatever decompressed before an error is handed out whole, then the error,
// and the same error on every later call.
TEST_P(GzipStreamTest, DataBeforeAnErrorComesFirst) {
  const std::string data = sample(40000, 7);
  const std::string gz = gzipMember(data, false);
  std::string badCrc = gz;
  badCrc[badCrc.size() - 8] ^= 0x40;
  struct Case {
    std::string bytes;
    const char* want;
  } cases[] = {
      {gz + "junk", "gzip: invalid header"},
      {gz + std::string(100, '\0') + "junk", "gzip: invalid header"},
      {gz + "\x1f", "gzip: unexpected end of file"},
      {badCrc, "gzip: checksum error"},
  };
  for (const auto& c : cases) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.bytes;
    auto s = images::GzipStream::open(path_, GetParam());
    ASSERT_TRUE(s) << s.error().text();
    std::string out;
    // A 65536-byte buffer could return all 40000 bytes in one read. The test still expects that
    // data to arrive before the error, never combined with it.
    std::vector<uint8_t> buf(65536);  // room for everything in one call
    // The initial value is a success with zero bytes, so if no read happened the ASSERT below
    // would report it.
    util::Result<size_t> n = size_t{0};
    while ((n = s->read(buf.data(), buf.size())) && *n > 0) out.append(reinterpret_cast<char*>(buf.data()), *n);
    ASSERT_FALSE(n) << c.want << ": the stream ended without an error";
    EXPECT_EQ(n.error().text(), c.want);
    EXPECT_TRUE(out == data) << c.want << ": " << out.size() << " of " << data.size() << " bytes";
    // Once a stream has failed, it keeps returning the same error rather than ending.
    auto again = s->read(buf.data(), buf.size());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), c.want);
  }
}

// Buffer sizes 1, 2, 3 and 7 split gzip headers and trailers across reads, and 1 << 20 takes most
// inputs in one read.
INSTANTIATE_TEST_SUITE_P(InputBuffers, GzipStreamTest, ::testing::Values(1, 2, 3, 7, 64, 4096, 1 << 20));

}  // namespace
