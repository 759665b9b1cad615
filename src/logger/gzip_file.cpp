// Compression of rotated log files with zlib's gzip framing.
#include "logger/gzip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include <string_view>

#include "util/unique_fd.h"
#include "util/write_all.h"

namespace logger {
namespace {

constexpr int kLevel = 6;
// deflateInit2 reads window bits above 15 as a request to write the gzip header and trailer
// itself, so no framing is built here.
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip header and trailer
// This is the size of both the read buffer and the output buffer, so input and compressed output
// move in pieces of at most 128 KiB.
constexpr size_t kChunk = 128 * 1024;

// Owns one deflate stream.
class Deflater {
 public:
  // Memory level 8 and Z_DEFAULT_STRATEGY are zlib's usual settings. A failed init leaves ok_
  // false, and deflateFile then gives up before touching the stream.
  Deflater() { ok_ = deflateInit2(&zs_, kLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    // deflateEnd runs only after a successful init, because it frees state that only deflateInit2
    // allocates.
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// Streams the whole of `in` through deflate into `out`.
bool deflateFile(int in, int out) {
  Deflater d;
  if (!d.ok()) return false;
  z_stream& zs = d.stream();
  std::vector<unsigned char> inBuf(kChunk), outBuf(kChunk);
  int flush = Z_NO_FLUSH;
  // Each read feeds one block. A read of 0 bytes marks the end of input and switches to Z_FINISH,
  // which ends this loop once the trailer has been written.
  while (flush != Z_FINISH) {
    const ssize_t r = ::read(in, inBuf.data(), inBuf.size());
    if (r < 0) {
      // An interrupted read is retried. Any other read error fails the whole file.
      if (errno == EINTR) continue;
      return false;
    }
    flush = r == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = inBuf.data();
    zs.avail_in = static_cast<uInt>(r);
    // Deflate is called until it leaves room in the output buffer, because a full buffer
    // (avail_out 0) means more output may be pending. For example, 300 KiB of compressed output
    // takes three rounds of 128, 128 and 44 KiB.
    do {
      zs.next_out = outBuf.data();
      zs.avail_out = static_cast<uInt>(outBuf.size());
      const int rc = deflate(&zs, flush);
      // Only Z_STREAM_ERROR is fatal; Z_BUF_ERROR just means no progress was possible this round.
      if (rc == Z_STREAM_ERROR) return false;
      const std::string_view chunk(reinterpret_cast<const char*>(outBuf.data()), outBuf.size() - zs.avail_out);
      if (!util::writeAll(out, chunk)) return false;
    } while (zs.avail_out == 0);
  }
  return true;
}

}  // namespace

bool compressFile(const std::string& src, const std::string& dst) {
  util::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return false;

  // Masking with 07777 keeps the permission bits and drops the file-type bits of st_mode.
  util::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return false;
  // The steps stop at the first failure. Both descriptors are closed before src is unlinked, so an
  // error when closing out still keeps the original.
  const bool done = ::fchown(out.get(), st.st_uid, st.st_gid) == 0 && deflateFile(in.get(), out.get()) &&
                    out.close() && in.close() && ::unlink(src.c_str()) == 0;
  // On any failure the partial .gz is removed and src stays for a later pass.
  if (!done) ::unlink(dst.c_str());
  return done;
}

}  // namespace logger
