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
// What a new file or directory costs its file system beyond its data.
constexpr uint64_t kEntryCost = 4096;

// Counts `bytes` against the free-space budget, when there is one.
Status spend(util::SpaceBudget* budget, uint64_t bytes) {
  if (!budget) return {};
  Status s = budget->take(bytes);
  if (!s && s.error().code() == ENOSPC) return Error(ENOSPC, belowReserveText(budget->reserveBytes()));
  return s;
}

Status writeFile(archive* a, const TarSource& src, archive_entry* entry, const std::string& path,
                 util::SpaceBudget* budget) {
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
    if (auto s = spend(budget, size); !s) return s;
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

// `st` with every mention of `from` (a directory path) in its text replaced
// by `to`.
Status renamed(Status st, const std::string& from, const std::string& to) {
  if (st || from == to) return st;
  std::string text = st.error().text();
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return Error(st.error().code(), std::move(text));
}

Status extract(const std::string& src, const std::string& dest, const std::string& shown,
               const ExtractLimits& limits, uint64_t& bytes);

}  // namespace

std::string tooManyEntriesText(uint64_t maxEntries) {
  return "в архиве больше " + std::to_string(maxEntries) + " записей (image_max_entries)";
}

std::string tooLargeText(uint64_t maxBytes) {
  return "файлы образа больше " + std::to_string(maxBytes) + " байт (image_max_bytes)";
}

std::string belowReserveText(uint64_t reserveBytes) {
  return "на файловой системе хранилища должно оставаться не меньше " + std::to_string(reserveBytes) +
         " байт свободного места (store_min_free)";
}

Status ExtractTarGz(const std::string& src, const std::string& dest, const ExtractLimits& limits,
                    uint64_t* written) {
  const std::string shown = util::cleanPath(limits.shownDest.empty() ? dest : limits.shownDest);
  uint64_t bytes = 0;
  Status st = renamed(extract(src, dest, shown, limits, bytes), util::cleanPath(dest), shown);
  if (written) *written += bytes;
  return st;
}

namespace {

Status extract(const std::string& src, const std::string& dest, const std::string& shown,
               const ExtractLimits& limits, uint64_t& bytes) {
  auto gz = GzipStream::open(src);
  if (!gz) return std::move(gz).error();
  BackgroundInflater inflater(std::move(*gz));
  BlockRing& ring = inflater.ring();

  if (auto s = util::makeDirs(dest, 0755); !s) return s;
  std::optional<util::SpaceBudget> budget;
  UniqueFd destFd;
  if (limits.reserve) {
    destFd = UniqueFd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destFd) return pathError("open", dest, errno);
    budget.emplace(destFd.get(), *limits.reserve);
  }
  util::SpaceBudget* space = budget ? &*budget : nullptr;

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

  // Names resolve against `shown`; what they name is written under `dest`.
  const std::string root = shown;
  const std::string prefix = root + "/";
  const std::string writeRoot = util::cleanPath(dest);
  uint64_t entries = 0;
  for (;;) {
    archive_entry* entry;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return tarError(a.get(), source);  // RETRY, FAILED, FATAL
    if (++entries > limits.maxEntries) return Error(tooManyEntriesText(limits.maxEntries));

    const char* name = archive_entry_pathname(entry);
    std::string target = util::joinPath(root, name ? name : "");
    const bool isDir = archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry);
    if (target == root && isDir) continue;  // "./", "." or "": the destination itself, already there
    if (target.compare(0, prefix.size(), prefix) != 0) {
      return Error("недопустимый путь в архиве: " + target);
    }
    if (archive_entry_hardlink(entry)) continue;  // a hard link, whatever its file type
    target = writeRoot + target.substr(root.size());
    Status st;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: {
        const uint64_t size = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                                  ? static_cast<uint64_t>(archive_entry_size(entry))
                                  : 0;
        if (size > limits.maxBytes - bytes) return Error(tooLargeText(limits.maxBytes));
        bytes += size;
        st = spend(space, kEntryCost);
        if (st) st = writeFile(a.get(), source, entry, target, space);
        break;
      }
      case AE_IFDIR:
        st = spend(space, kEntryCost);
        if (st) st = util::makeDirs(target, archive_entry_perm(entry) & 0777);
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

}  // namespace
}  // namespace images
