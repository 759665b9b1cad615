// Test helpers for OS-image archives: tar.gz files written with libarchive,
// gzip bombs that cost nothing to make, and snapshots of directory trees.
//
//   testsupport::makeArchive(path, {{"etc/", ""}, {"etc/hostname", "vm\n"}});
//   testsupport::writeZeroBomb(path, "disk.raw", 1ull << 30);   // ~1 MiB for 1 GiB of zeros
//   auto before = testsupport::treeOf(dir);  ...  EXPECT_EQ(testsupport::treeOf(dir), before);
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A .tar.gz written with libarchive: entries in order; a name ending in "/"
// is a directory.
inline std::string makeArchive(const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool dir = !name.empty() && name.back() == '/';
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_size(e, dir ? 0 : static_cast<int64_t>(data.size()));
    archive_write_header(a, e);
    if (!dir && !data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

// One gzip member holding `data`; with `fullHeader` the header also carries
// a name, a comment, an extra field and a header CRC, which a reader must
// step over.
inline std::string gzipMember(const std::string& data, bool fullHeader = false) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  gz_header h{};
  std::string name = "image.tar", comment = "made by a test", extra = "XYxy";
  if (fullHeader) {
    h.name = reinterpret_cast<Bytef*>(name.data());
    h.comment = reinterpret_cast<Bytef*>(comment.data());
    h.extra = reinterpret_cast<Bytef*>(extra.data());
    h.extra_len = static_cast<uInt>(extra.size());
    h.hcrc = 1;
    deflateSetHeader(&z, &h);
  }
  std::string out(deflateBound(&z, data.size()) + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A ustar header of a regular file.
inline std::string tarHeader(const std::string& name, unsigned long long size) {
  std::string h(512, '\0');
  auto put = [&](size_t off, const std::string& s) { h.replace(off, s.size(), s); };
  auto octal = [&](size_t off, size_t len, unsigned long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1), v);
    put(off, buf);
  };
  put(0, name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  h[156] = '0';
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  h.replace(148, 7, chk, 7);
  return h;
}

// A tar.gz whose one file `name` holds `size` zero bytes (a multiple of
// 1 MiB), made of concatenated gzip members: about 1 KiB per MiB.
inline void writeZeroBomb(const std::string& path, const std::string& name, unsigned long long size) {
  std::ofstream out(path, std::ios::binary);
  out << gzipMember(tarHeader(name, size));
  const std::string mib = gzipMember(std::string(1 << 20, '\0'));
  for (unsigned long long i = 0; i < size >> 20; ++i) out << mib;
  out << gzipMember(std::string(1024, '\0'));
}

// Many small files: `count` entries "f<N>" of one byte each.
inline void writeManyFiles(const std::string& path, unsigned count) {
  std::string tar;
  for (unsigned i = 0; i < count; ++i) {
    tar += tarHeader("f" + std::to_string(i), 1);
    tar += std::string(1, 'x') + std::string(511, '\0');
  }
  tar += std::string(1024, '\0');
  std::ofstream(path, std::ios::binary) << gzipMember(tar);
}

// Every entry under `dir` (relative path) with its type, permission bits and,
// for files, content; "" for a missing directory.
inline std::map<std::string, std::string> treeOf(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string what = (S_ISDIR(st.st_mode) ? "dir " : S_ISREG(st.st_mode) ? "file " : "other ") +
                       std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      what += " " + data.str();
    }
    tree[fs::relative(it->path(), dir).string()] = what;
  }
  return tree;
}

}  // namespace testsupport
