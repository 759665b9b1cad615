// Unpacking of gzip-compressed tar archives (OS images) into a directory.
//
//   util::Status st = images::ExtractTarGz("/tmp/os-123.tar.gz", "/var/lib/olvane/os-images/debian");
//   if (!st) reply("ошибка распаковки: " + st.error().text());
//
// Creates regular files (mode 0666 less the umask, never executable; missing
// parents 0755) and directories (the entry's permission bits) only; links,
// devices, FIFOs and other entry types are skipped. Every entry's path must
// stay inside `dest`; a directory entry naming `dest` itself ("./", as
// `tar -C rootfs .` writes first) is `dest` and changes nothing.
// The first failure ends the extraction and is returned unchanged; whatever
// was written before it stays. Limits (ExtractLimits) bound the number of
// entries, the size of the files and the free space left on the file system
// of `dest`; their texts name the setting that stopped the extraction. Decompression runs on a second thread while
// the calling thread parses the tar stream and writes files, through a few
// fixed-size buffers: neither the archive nor an entry is held in memory.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "util/disk_space.h"
#include "util/result.h"

namespace images {

struct ExtractLimits {
  // Entries of every type read from the archive, and the sum of the sizes
  // of its regular files (holes of sparse files included).
  uint64_t maxEntries = std::numeric_limits<uint64_t>::max();
  uint64_t maxBytes = std::numeric_limits<uint64_t>::max();
  // Free space that must stay on the file system of `dest`; checked as the
  // files are written (a block per new file or directory, and the data).
  std::optional<util::DiskReserve> reserve;
  // The directory that entry names are resolved against and contained in,
  // and that error texts name, when it is not `dest`: files land at the same
  // relative paths under `dest` (a staging directory, say).
  std::string shownDest;
};

// The texts of the limits, after "ошибка распаковки: ".
std::string tooManyEntriesText(uint64_t maxEntries);
std::string tooLargeText(uint64_t maxBytes);
std::string belowReserveText(uint64_t reserveBytes);

// Unpacks the gzip-compressed tar archive `src` into the directory `dest`,
// which is created with its missing parents (mode 0755) once the gzip header
// has been checked. Concatenated gzip members form one stream, zero bytes
// after the last one are padding; an empty decompressed stream is an empty
// archive. `written`, when given, grows by the sizes of the regular files
// unpacked (holes of sparse files included), also on a failure part-way.
[[nodiscard]] util::Status ExtractTarGz(const std::string& src, const std::string& dest,
                                        const ExtractLimits& limits = {}, uint64_t* written = nullptr);

}  // namespace images
