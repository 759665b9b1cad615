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
// was written before it stays. Decompression runs on a second thread while
// the calling thread parses the tar stream and writes files, through a few
// fixed-size buffers: neither the archive nor an entry is held in memory.
#pragma once

#include <string>

#include "util/result.h"

namespace images {

// Unpacks the gzip-compressed tar archive `src` into the directory `dest`,
// which is created with its missing parents (mode 0755) once the gzip header
// has been checked. Concatenated gzip members form one stream, zero bytes
// after the last one are padding; an empty decompressed stream is an empty
// archive.
[[nodiscard]] util::Status ExtractTarGz(const std::string& src, const std::string& dest);

}  // namespace images
