// Streaming gzip decompression of a file with ISA-L's inflate.
//
//   auto gz = images::GzipStream::open("/tmp/a.tar.gz");   // checks the gzip header
//   if (!gz) return gz.error();
//   for (;;) {
//     auto n = gz->read(buf, sizeof buf);                 // fills buf whole but at the end
//     if (!n) return n.error();                           // "gzip: ..." or "read <path>: ..."
//     if (*n == 0) break;                                 // end of the last member
//     use(buf, *n);
//   }
//
// Concatenated gzip members read as one stream; each member's CRC-32 and
// length are checked. Zero bytes after the last member are padding and end
// the stream; any other bytes there fail as an invalid header. Input is read
// through a fixed buffer, so memory stays bounded whatever the size of the
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"
#include "util/unique_fd.h"

struct inflate_state;

namespace images {

class GzipStream {
 public:
  static constexpr size_t kDefaultInputBuffer = 1 << 20;

  // Opens `path` and reads and checks the first member's gzip header. An
  // empty file or one that is not gzip fails here. `inputBuffer` is the size
  // of the reads from the file.
  [[nodiscard]] static util::Result<GzipStream> open(const std::string& path,
                                               size_t inputBuffer = kDefaultInputBuffer);

  GzipStream(GzipStream&&) noexcept;
  GzipStream& operator=(GzipStream&&) noexcept;
  ~GzipStream();

  // Decompresses into `out`, filling all `cap` bytes unless the stream ends
  // or fails first. Returns the number of bytes written; 0 means the end of
  // the last member. An error comes once every byte before it has been
  // returned (a call that made output returns the output, the next call the
  // error); from then on every call returns the same error.
  [[nodiscard]] util::Result<size_t> read(uint8_t* out, size_t cap);

 private:
  GzipStream(std::string path, util::UniqueFd fd, size_t inputBuffer);
  [[nodiscard]] util::Status fill();
  // Reads a member's gzip header; false when the input ends cleanly before a
  // later member (`first` false).
  [[nodiscard]] util::Result<bool> readHeader(bool first);
  // Consumes zero bytes up to the end of the file; anything else fails.
  [[nodiscard]] util::Status skipZeroPadding();
  void startNextMember();

  std::string path_;
  util::UniqueFd fd_;
  std::unique_ptr<inflate_state> state_;
  std::unique_ptr<uint8_t[]> in_;
  size_t inCap_ = 0;
  unsigned magicSeen_ = 0;  // bytes of the current header's magic checked
  bool eof_ = false;        // the file has no more bytes
  bool done_ = false;       // the last member has ended
  std::optional<util::Error> failed_;  // the error that ended the stream
};

}  // namespace images
