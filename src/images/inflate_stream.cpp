// Streaming gzip decompression of a file with ISA-L's inflate.
#include "images/inflate_stream.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "util/syserror.h"

namespace images {

using util::Error;
using util::pathError;
using util::Result;
using util::Status;
using util::UniqueFd;
namespace {

Error inflateError(int ret) {
  switch (ret) {
    case ISAL_INVALID_WRAPPER:
      return Error("gzip: invalid header");
    case ISAL_UNSUPPORTED_METHOD:
      return Error("gzip: unsupported compression method");
    case ISAL_INCORRECT_CHECKSUM:
      return Error("gzip: checksum error");
    default:  // invalid block, symbol or look-back distance
      return Error("gzip: invalid compressed data");
  }
}

Error truncated() { return Error("gzip: unexpected end of file"); }

}  // namespace

GzipStream::GzipStream(std::string path, UniqueFd fd, size_t inputBuffer)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      state_(std::make_unique<inflate_state>()),
      in_(std::make_unique_for_overwrite<uint8_t[]>(inputBuffer)),
      inCap_(std::min<size_t>(inputBuffer, UINT32_MAX)) {
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_GZIP;
  state_->next_in = in_.get();
  state_->avail_in = 0;
}

GzipStream::GzipStream(GzipStream&&) noexcept = default;
GzipStream& GzipStream::operator=(GzipStream&&) noexcept = default;
GzipStream::~GzipStream() = default;

Result<GzipStream> GzipStream::open(const std::string& path, size_t inputBuffer) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathError("open", path, errno);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  GzipStream gz(path, std::move(fd), std::max<size_t>(inputBuffer, 1));
  if (auto hdr = gz.readHeader(true); !hdr) return std::move(hdr).error();
  return gz;
}

Status GzipStream::fill() {
  for (;;) {
    ssize_t n = ::read(fd_.get(), in_.get(), inCap_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path_, errno);
    if (n == 0) eof_ = true;
    state_->next_in = in_.get();
    state_->avail_in = static_cast<uint32_t>(n);
    return {};
  }
}

Result<bool> GzipStream::readHeader(bool first) {
  // isal_read_gzip_header copes with a header split across reads;
  // isal_inflate's own header parsing checks a split header CRC wrongly.
  isal_gzip_header header;
  isal_gzip_header_init(&header);  // no buffers: name, comment and extra are skipped
  bool sawInput = state_->avail_in > 0;
  for (;;) {
    if (state_->avail_in == 0) {
      if (auto st = fill(); !st) return std::move(st).error();
      if (eof_) {
        if (sawInput) return truncated();
        if (first) return Error("gzip: empty file");
        return false;  // the input ended cleanly after the previous member
      }
    }
    sawInput = true;
    // GNU gzip and tar take zero bytes after the last member for padding
    // (tapes, "dd conv=sync"); a member never begins with one.
    if (!first && magicSeen_ == 0 && state_->next_in[0] == 0) {
      if (auto st = skipZeroPadding(); !st) return std::move(st).error();
      return false;
    }
    // ISA-L wants ten bytes before it looks at the magic; a short file that
    // is not gzip at all is told apart here.
    for (uint32_t i = 0; magicSeen_ < 2 && i < state_->avail_in; ++i, ++magicSeen_) {
      if (state_->next_in[i] != (magicSeen_ == 0 ? 0x1f : 0x8b)) return inflateError(ISAL_INVALID_WRAPPER);
    }
    int ret = isal_read_gzip_header(state_.get(), &header);
    if (ret == ISAL_DECOMP_OK) {
      magicSeen_ = 0;
      return true;
    }
    if (ret != ISAL_END_INPUT) return inflateError(ret < 0 ? ret : ISAL_INVALID_WRAPPER);
  }
}

Status GzipStream::skipZeroPadding() {
  for (;;) {
    const uint8_t* p = state_->next_in;
    const uint8_t* end = p + state_->avail_in;
    if (std::find_if(p, end, [](uint8_t b) { return b != 0; }) != end) return inflateError(ISAL_INVALID_WRAPPER);
    state_->next_in += state_->avail_in;
    state_->avail_in = 0;
    if (eof_) return {};
    if (auto st = fill(); !st) return st;
  }
}

void GzipStream::startNextMember() {
  // Reset clears the block state and checksums; keep the buffers in place.
  uint8_t* nextIn = state_->next_in;
  uint32_t availIn = state_->avail_in;
  uint8_t* nextOut = state_->next_out;
  uint32_t availOut = state_->avail_out;
  isal_inflate_reset(state_.get());
  state_->crc_flag = ISAL_GZIP;  // checks the member's CRC-32 and length
  state_->next_in = nextIn;
  state_->avail_in = availIn;
  state_->next_out = nextOut;
  state_->avail_out = availOut;
}

Result<size_t> GzipStream::read(uint8_t* out, size_t cap) {
  if (failed_) return *failed_;
  if (done_) return size_t{0};
  cap = std::min<size_t>(cap, UINT32_MAX);
  state_->next_out = out;
  state_->avail_out = static_cast<uint32_t>(cap);
  // An error found after some output of this call was made is kept for the
  // next call: the bytes before it are handed out whole first, so a reader
  // never loses data that decompressed correctly.
  auto fail = [&](Error e) -> Result<size_t> {
    failed_ = std::move(e);
    size_t produced = cap - state_->avail_out;
    if (produced > 0) return produced;
    return *failed_;
  };
  while (state_->avail_out > 0) {
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      // The member is complete; another one follows unless the file ends here.
      startNextMember();
      auto more = readHeader(false);
      if (!more) return fail(std::move(more).error());
      if (!*more) {
        done_ = true;
        break;
      }
    }
    if (state_->avail_in == 0 && !eof_) {
      if (auto st = fill(); !st) return fail(std::move(st).error());
    }
    uint32_t inBefore = state_->avail_in;
    uint32_t outBefore = state_->avail_out;
    int ret = isal_inflate(state_.get());
    if (ret < 0) return fail(inflateError(ret));
    bool progress = state_->avail_in != inBefore || state_->avail_out != outBefore;
    if (!progress && state_->block_state != ISAL_BLOCK_FINISH) {
      // Nothing moved: the input ended inside a member, or the decoder is stuck.
      if (eof_ && state_->avail_in == 0) return fail(truncated());
      if (state_->avail_in != 0) return fail(inflateError(ISAL_INVALID_BLOCK));
    }
  }
  return cap - state_->avail_out;
}

}  // namespace images
