// Unpacking of gzip-compressed tar archives: ISA-L inflates on a second
// thread, libarchive parses the inflated stream and this thread writes files.
#include "images/targz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "images/block_ring.h"
#include "util/c_handle.h"
#include "images/inflate_stream.h"
#include "util/lexical_path.h"
#include "util/make_dirs.h"
#include "util/syserror.h"
#include "util/unique_fd.h"
#include "util/write_all.h"

namespace images {

using util::Error;
using util::pathError;
using util::Status;
using util::UniqueFd;
namespace {

// Inflated data travels in blocks of 1 MiB; four of them let inflating run
// ahead of writing while memory stays at a few MiB.
constexpr size_t kBlockSize = 1 << 20;
constexpr size_t kBlockCount = 4;

// Runs a GzipStream on a thread of its own and hands its output over through
// a BlockRing. The destructor stops the thread and waits for it, so no path
// out of the extraction leaves it running.
class BackgroundInflater {
 public:
  explicit BackgroundInflater(GzipStream gz)
      : ring_(kBlockCount, kBlockSize), gz_(std::move(gz)), thread_([this] { run(); }) {}
  ~BackgroundInflater() {
    ring_.cancel();
    thread_.join();
  }
  BackgroundInflater(const BackgroundInflater&) = delete;
  BackgroundInflater& operator=(const BackgroundInflater&) = delete;

  BlockRing& ring() { return ring_; }

 private:
  void run() {
    while (uint8_t* block = ring_.acquire()) {
      auto n = gz_.read(block, ring_.blockSize());
      if (!n) {
        ring_.finish(std::move(n).error());
        return;
      }
      if (*n == 0) break;
      ring_.publish(*n);
    }
    ring_.finish({});
  }

  BlockRing ring_;
  GzipStream gz_;      // used by the thread only
  std::thread thread_;  // last: starts once the members above exist
};

// What libarchive reads from: the inflated blocks of the ring. `first` is a
// block taken before libarchive was started.
struct TarSource {
  BlockRing* ring;
  BlockRing::Chunk first;
  bool hasFirst = false;
  bool failed = false;  // the inflater reported an error; see ring->status()
};

la_ssize_t readInflated(archive* a, void* ctx, const void** buf) {
  auto* src = static_cast<TarSource*>(ctx);
  BlockRing::Chunk chunk;
  if (src->hasFirst) {
    chunk = src->first;
    src->hasFirst = false;
  } else {
    chunk = src->ring->next();  // libarchive is done with the previous block
  }
  if (chunk.size == 0) {
    if (src->ring->status()) return 0;
    src->failed = true;
    archive_set_error(a, EIO, "%s", src->ring->status().error().text().c_str());
    return ARCHIVE_FATAL;
  }
  *buf = chunk.data;
  return static_cast<la_ssize_t>(chunk.size);
}

using ArchivePtr = util::CHandle<archive, archive_read_free>;

// The error of a failed libarchive call: the inflater's own when the tar
// reader failed for want of data, else the tar reader's text.
Error tarError(archive* a, const TarSource& src) {
  if (src.failed) return src.ring->status().error();
  const char* text = archive_error_string(a);
  return Error(std::string("tar: ") + (text ? text : "unknown error"));
}

// Writes the current entry's data to a new or truncated regular file. Data
// blocks come with their offsets, so the holes of sparse entries stay holes
// (reading as zeros) and the file is extended to the entry's full size.
// A file whose parent directories are missing gets them (mode 0755 less the
// umask): archives need not list every directory before the files in it.
// `path` lies inside the destination, so its parents do too.
Status writeFile(archive* a, const TarSource& src, archive_entry* entry, const std::string& path) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags, 0666));
  if (!fd && errno == ENOENT) {
    if (auto s = util::makeDirs(path.substr(0, path.rfind('/')), 0755); !s) return s;
    fd = UniqueFd(::open(path.c_str(), kFlags, 0666));
  }
  if (!fd) return pathError("open", path, errno);
  int64_t end = 0;  // the file position: where the data written so far ends
  for (;;) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return tarError(a, src);  // RETRY, FAILED, FATAL
    if (offset != end) {  // past a hole of a sparse entry
      if (::lseek(fd.get(), offset, SEEK_SET) < 0) return pathError("seek", path, errno);
    }
    if (auto s = util::writeAll(fd.get(), std::string_view(static_cast<const char*>(buf), size), path); !s) return s;
    end = offset + static_cast<int64_t>(size);
  }
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end) {
    if (::ftruncate(fd.get(), archive_entry_size(entry)) != 0) return pathError("truncate", path, errno);
  }
  (void)fd.close();  // a failing close changes nothing for the caller
  return {};
}

}  // namespace

Status ExtractTarGz(const std::string& src, const std::string& dest) {
  auto gz = GzipStream::open(src);
  if (!gz) return std::move(gz).error();
  BackgroundInflater inflater(std::move(*gz));
  BlockRing& ring = inflater.ring();

  if (auto s = util::makeDirs(dest, 0755); !s) return s;

  TarSource source{&ring};
  source.first = ring.next();
  if (source.first.size == 0) return ring.status();  // nothing inflated: an empty archive, or the error
  source.hasFirst = true;

  ArchivePtr a(archive_read_new());
  if (!a) return Error("tar: out of memory");
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &source, nullptr, readInflated, nullptr) != ARCHIVE_OK) {
    return tarError(a.get(), source);
  }

  const std::string root = util::cleanPath(dest);
  const std::string prefix = root + "/";
  for (;;) {
    archive_entry* entry;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return tarError(a.get(), source);  // RETRY, FAILED, FATAL

    const char* name = archive_entry_pathname(entry);
    std::string target = util::joinPath(root, name ? name : "");
    const bool isDir = archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry);
    if (target == root && isDir) continue;  // "./", "." or "": the destination itself, already there
    if (target.compare(0, prefix.size(), prefix) != 0) {
      return Error("недопустимый путь в архиве: " + target);
    }
    if (archive_entry_hardlink(entry)) continue;  // a hard link, whatever its file type
    Status st;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        st = writeFile(a.get(), source, entry, target);
        break;
      case AE_IFDIR:
        st = util::makeDirs(target, archive_entry_perm(entry) & 0777);
        break;
      default:  // symbolic links, devices, FIFOs, sockets: skipped with their data
        break;
    }
    if (!st) return st;
  }

  // The tar stream has ended; the rest of the gzip stream (padding, the last
  // member's checksum) must still be sound.
  while (ring.next().size != 0) {
  }
  return ring.status();
}

}  // namespace images
