// Unpacking of gzip-compressed tar archives built by the tests themselves.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/targz.h"
#include "support/scoped_env.h"
#include "util/command.h"

namespace fs = std::filesystem;

namespace {

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  // mkdtemp fills in the template in place, and a failure throws because a constructor has no
  // status to return.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "targz-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first, so remove_all can enter a directory a test left
    // without them. The error_code forms keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a plain slash, for example tmp_ / "out/img".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using testsupport::Umask;

// Raw ustar headers with any type flag, so that each flag can be tested
// exactly as an old or foreign tar writer would emit it.
class TarBuilder {
 public:
  // Builds a 512-byte ustar header. The name is at offset 0, mode at 100, uid and gid at 108 and
  // 116, size at 124, mtime at 136, checksum at 148, type flag at 156, link name at 157, and the
  // magic and version at 257 and 263.
  TarBuilder& add(const std::string& name, char type, const std::string& data = "",
                  unsigned mode = 0644, const std::string& link = "") {
    std::string h(512, '\0');
    // put copies at most len bytes and never grows h. A shorter string leaves the rest of the
    // field as NUL.
    auto put = [&](size_t off, size_t len, const std::string& s) { h.replace(off, std::min(len, s.size()), s.substr(0, len)); };
    // Writes len-1 zero-padded octal digits and keeps the last byte NUL. For example, mode 0644 in
    // an 8-byte field becomes "0000644" followed by NUL.
    auto octal = [&](size_t off, size_t len, unsigned long long v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1), v);
      put(off, len - 1, buf);
    };
    put(0, 100, name);
    octal(100, 8, mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, data.size());
    // The mtime is fixed, so the same entries always give the same bytes.
    octal(136, 12, 1700000000);
    h[156] = type;
    put(157, 100, link);
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    // The checksum is the sum of all header bytes with its own 8-byte field counted as spaces.
    h.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    // Six octal digits and a NUL are stored, and byte 155 stays a space.
    h.replace(148, 7, std::string(chk, 6) + '\0');
    bytes_ += h;
    bytes_ += data;
    // Pads the data to a whole block: 7 bytes get 505 zeros, and 512 bytes get none.
    bytes_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  // The end-of-archive marker: two zero blocks.
  TarBuilder& end() {
    // Calling bytes() without end() gives an archive with no end marker, which some tests use on
    // purpose.
    bytes_.append(1024, '\0');
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string gzip(const std::string& data) {
  z_stream z{};
  // windowBits 15 + 16 makes zlib write a gzip header and trailer instead of a zlib wrapper.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound plus slack is large enough for one deflate call with Z_FINISH to reach
  // Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat is used so that a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns 0 for a missing path, so both S_ISREG and S_ISDIR are false for it.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Archives written by libarchive's own writer, for the formats with
// extended headers (pax, GNU long names, sparse files).
class ArchiveWriter {
 public:
  // The archive is gzip-compressed in the named libarchive format and written straight to `path`.
  ArchiveWriter(const std::string& path, const char* format) : a_(archive_write_new()) {
    archive_write_set_format_by_name(a_, format);
    archive_write_add_filter_gzip(a_);
    if (archive_write_open_filename(a_, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a_));
  }
  // Closing writes the end of the archive and flushes gzip. Tests therefore scope the writer in a
  // block that ends before they extract.
  ~ArchiveWriter() {
    archive_write_close(a_);
    archive_write_free(a_);
  }
  void dir(const std::string& name, unsigned mode = 0755) { add(name, AE_IFDIR, mode, ""); }
  void file(const std::string& name, const std::string& data, unsigned mode = 0644) { add(name, AE_IFREG, mode, data); }
  void symlink(const std::string& name, const std::string& target) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, target.c_str());
    archive_write_header(a_, e);
    archive_entry_free(e);
  }
  // A file of `size` bytes whose data lies in `regions` (offset, bytes); the rest are holes.
  void sparse(const std::string& name, int64_t size, const std::vector<std::pair<int64_t, std::string>>& regions) {
    // Each region is registered as sparse data. The holes between regions and after the last one
    // are zeros in `whole`, which the test also builds as its expected content.
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    std::string whole(size, '\0');
    for (const auto& [off, data] : regions) {
      archive_entry_sparse_add_entry(e, off, static_cast<int64_t>(data.size()));
      whole.replace(off, data.size(), data);
    }
    if (archive_write_header(a_, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a_));
    archive_write_data(a_, whole.data(), whole.size());
    archive_entry_free(e);
  }

 private:
  // The data is written only when there is some, since directories and empty files have none.
  void add(const std::string& name, int type, unsigned mode, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, mode);
    archive_entry_set_size(e, static_cast<int64_t>(data.size()));
    if (archive_write_header(a_, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a_));
    if (!data.empty()) archive_write_data(a_, data.data(), data.size());
    archive_entry_free(e);
  }
  archive* a_;
};

class ExtractTest : public ::testing::Test {
 protected:
  // Writes `tar` gzip-compressed to a file and unpacks it into dest().
  util::Status extractTar(const std::string& tar) {
    // Every call rewrites the same archive file, so the latest call decides the content.
    writeFile(archive(), gzip(tar));
    return images::ExtractTarGz(archive(), dest());
  }
  std::string archive() const { return tmp_ / "a.tar.gz"; }
  // dest lies two levels below tmp_, so a test can check whether "out" was created at all.
  std::string dest() const { return tmp_ / "out/img"; }
  std::string at(const std::string& rel) const { return dest() + "/" + rel; }

  TempDir tmp_;
  // Members are built in declaration order, so the umask is set after the temporary directory
  // exists. The expected modes below assume 022 unless a test narrows it.
  Umask umask_{022};
};

// Turning success into "<ok>" lets ASSERT_EQ print the real error text when an extraction fails.
std::string errorOf(const util::Status& st) { return st ? std::string("<ok>") : st.error().text(); }

// --- entry types -----------------------------------------------------------

struct TypeCase {
  // The flag is the raw ustar type byte.
  char flag;
  const char* what;  // "file", "dir" or "nothing"
};

class TypeFlagTest : public ExtractTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(TypeFlagTest, CreatesOnlyFilesAndDirectoriesAndGoesOn) {
  const TypeCase c = GetParam();
  // Only '0', NUL and '7' carry data. Every other type gets size 0, so the next header follows it
  // directly.
  const bool hasData = c.flag == '0' || c.flag == '\0' || c.flag == '7';
  TarBuilder t;
  t.add("d/", '5', "", 0755);
  // Hard links ('1') and symbolic links ('2') get the link name "d/target".
  t.add("d/entry", c.flag, hasData ? "payload" : "", 0644, c.flag == '1' || c.flag == '2' ? "d/target" : "");
  t.add("d/after", '0', "still here");
  ASSERT_EQ(errorOf(extractTar(t.end().bytes())), "<ok>");

  const std::string entry = at("d/entry");
  if (std::string(c.what) == "file") {
    EXPECT_TRUE(S_ISREG(modeOf(entry)));
    EXPECT_EQ(readFile(entry), "payload");
  } else if (std::string(c.what) == "dir") {
    EXPECT_TRUE(S_ISDIR(modeOf(entry)));
  } else {
    EXPECT_FALSE(exists(entry)) << "type " << c.flag << " left something behind";
  }
  // An entry that is skipped must not stop the extraction, so the entry after it is still written.
  EXPECT_EQ(readFile(at("d/after")), "still here");
}

INSTANTIATE_TEST_SUITE_P(AllFlags, TypeFlagTest,
                         ::testing::Values(TypeCase{'0', "file"}, TypeCase{'\0', "file"},
                                           TypeCase{'1', "nothing"}, TypeCase{'2', "nothing"},
                                           TypeCase{'3', "nothing"}, TypeCase{'4', "nothing"},
                                           TypeCase{'5', "dir"}, TypeCase{'6', "nothing"},
                                           // a contiguous file reads as a regular file
                                           TypeCase{'7', "file"}),
                         [](const auto& info) {
                           // A NUL byte cannot appear in a test name, so that case is named "NUL".
                           char f = info.param.flag;
                           return f == '\0' ? std::string("NUL") : std::string("flag_") + f;
                         });

TEST_F(ExtractTest, NulFlagWithTrailingSlashIsDirectory) {
  TarBuilder t;
  // A NUL flag with a trailing slash makes a directory. It gets 0700, because 0700 less the 022
  // umask is still 0700.
  t.add("boot/", '\0', "", 0700);
  t.add("boot/vmlinuz", '\0', "kernel");
  ASSERT_EQ(errorOf(extractTar(t.end().bytes())), "<ok>");
  EXPECT_TRUE(S_ISDIR(modeOf(at("boot"))));
  EXPECT_EQ(modeOf(at("boot")) & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(modeOf(at("boot/vmlinuz"))));
  EXPECT_EQ(readFile(at("boot/vmlinuz")), "kernel");
}

TEST_F(ExtractTest, PaxGlobalHeaderLeavesNothing) {
  // A pax record's length counts the whole record: "20" (2) + space (1) + "comment=whatever" (16)
  // + newline (1) = 20.
  std::string record = "20 comment=whatever\n";
  TarBuilder t;
  t.add("pax_global_header", 'g', record);
  t.add("f", '0', "x");
  ASSERT_EQ(errorOf(extractTar(t.end().bytes())), "<ok>");
  EXPECT_FALSE(exists(at("pax_global_header")));
  EXPECT_EQ(readFile(at("f")), "x");
}

// --- containment -------------------------------------------------------------

struct EscapeCase {
  // The name is the raw path stored in the entry header.
  const char* name;
  char flag;
  const char* resolved;  // relative to the test's temp dir; "" means dest itself
};

class ContainmentTest : public ExtractTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(ContainmentTest, RejectsEntriesOutsideDest) {
  const EscapeCase c = GetParam();
  TarBuilder t;
  t.add("first", '0', "1");
  // A symbolic link entry points at an absolute path outside dest. It must be rejected by its name
  // before anything is created.
  t.add(c.name, c.flag, "", c.flag == '5' ? 0755 : 0644, c.flag == '2' ? "/etc/passwd" : "");
  t.add("never", '0', "2");
  // The error names the resolved path. With dest at tmp_/out/img, "../x" resolves to tmp_/out/x
  // and "../../x" to tmp_/x.
  const std::string want =
      std::string("недопустимый путь в архиве: ") + (*c.resolved ? tmp_ / c.resolved : dest());
  EXPECT_EQ(errorOf(extractTar(t.end().bytes())), want);
  // Entries written before the bad one stay, and extraction stops at it.
  EXPECT_EQ(readFile(at("first")), "1");  // nothing undone
  EXPECT_FALSE(exists(at("never")));      // nothing after the failure
  EXPECT_FALSE(exists(tmp_ / "out/x"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ContainmentTest,
    ::testing::Values(EscapeCase{"../x", '0', "out/x"}, EscapeCase{"a/../../x", '0', "out/x"},
                      EscapeCase{"../../x", '5', "x"}, EscapeCase{"../x/", '5', "out/x"},
                      // a file under directories that would have to be made outside
                      EscapeCase{"../x/y/f", '0', "out/x/y/f"},
                      // only a directory entry may name dest itself
                      EscapeCase{"", '0', ""}, EscapeCase{".", '0', ""}, EscapeCase{"./", '2', ""},
                      // skipped types are checked too
                      EscapeCase{"../x", '2', "out/x"}, EscapeCase{"../x", '3', "out/x"}));

// "./" first is how `tar -C rootfs .` starts an archive: the directory entry
// is dest itself, which exists already and keeps its mode.
TEST_F(ExtractTest, DirectoryEntryNamingDestIsDestItself) {
  struct Case {
    const char* name;
    char flag;
  } cases[] = {{"./", '5'}, {".", '5'}, {"", '5'}, {"a/..", '5'}, {"././/", '5'}, {"./", '\0'}, {"/", '5'}};
  // Every name resolves to dest. An absolute "/" stays inside dest, like other absolute names.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("name \"") + c.name + "\"");
    // dest is removed so that each case creates it afresh. It comes out as 0755, which is 0777
    // less the 022 umask, and the 0700 on the entry is not applied.
    fs::remove_all(dest());
    TarBuilder t;
    t.add(c.name, c.flag, "", 0700);
    t.add("./etc/", '5', "", 0755);
    t.add("./etc/hostname", '0', "vm\n");
    ASSERT_EQ(errorOf(extractTar(t.end().bytes())), "<ok>");
    EXPECT_EQ(modeOf(dest()) & 07777, 0755u);
    EXPECT_EQ(readFile(at("etc/hostname")), "vm\n");
  }
}

TEST_F(ExtractTest, DotDotInsideDestAndAbsoluteNamesStayInside) {
  TarBuilder t;
  // "a/../b" resolves to "b", and no "a" directory is made along the way.
  t.add("a/../b", '0', "bee");
  t.add("etc/", '5');
  // Leading slashes are dropped, so "/etc/hosts" lands at dest/etc/hosts.
  t.add("/etc/hosts", '0', "127.0.0.1 localhost\n");
  t.add("//etc/./hostname", '0', "host\n");
  ASSERT_EQ(errorOf(extractTar(t.end().bytes())), "<ok>");
  EXPECT_EQ(readFile(at("b")), "bee");
  EXPECT_FALSE(exists(at("a")));
  EXPECT_EQ(readFile(at("etc/hosts")), "127.0.0.1 localhost\n");
  EXPECT_EQ(readFile(at("etc/hostname")), "host\n");
}

// --- files, directories and modes --------------------------------------------

TEST_F(ExtractTest, FileUnderMissingDirectoriesGetsThem) {
  // With umask 027, directories made for missing parents get 0755 & ~027 = 0750.
  Umask narrow(027);
  fs::create_directories(at("have"));
  ::chmod(at("have").c_str(), 0700);
  TarBuilder t;
  t.add("top", '0', "t");
  t.add("a/b/c/deep", '0', "d");
  t.add("a/b/second", '0', "s");  // the parents exist by now
  t.add("have/new/f", '0', "h");
  // This entry comes after "a" already exists, so its 0711 is not applied.
  t.add("a/", '5', "", 0711);  // listed late: an existing directory keeps its mode
  ASSERT_EQ(errorOf(extractTar(t.end().bytes())), "<ok>");
  EXPECT_EQ(readFile(at("top")), "t");
  EXPECT_EQ(readFile(at("a/b/c/deep")), "d");
  EXPECT_EQ(readFile(at("a/b/second")), "s");
  EXPECT_EQ(readFile(at("have/new/f")), "h");
  for (const char* dir : {"a", "a/b", "a/b/c", "have/new"}) {
    EXPECT_TRUE(S_ISDIR(modeOf(at(dir)))) << dir;
    EXPECT_EQ(modeOf(at(dir)) & 07777, 0750u) << dir;  // 0755 less the umask
  }
  // The directory that existed before extraction keeps its 0700.
  EXPECT_EQ(modeOf(at("have")) & 07777, 0700u);
}

TEST_F(ExtractTest, RegularFileInTheWayOfAFilesParentFails) {
  TarBuilder t;
  t.add("x", '0', "file");
  t.add("x/y/f", '0', "never");
  // The failing open names the file's full path and reports ENOTDIR. The existing file "x" is left
  // as it is.
  EXPECT_EQ(errorOf(extractTar(t.end().bytes())), "open " + at("x/y/f") + ": not a directory");
  EXPECT_EQ(readFile(at("x")), "file");
}

TEST_F(ExtractTest, RegularFileInTheWayOfDirectoryFails) {
  TarBuilder t;
  t.add("x", '0', "file");
  // mkdir of "x" fails because "x" is a file, so that path is the one reported rather than "x/y".
  t.add("x/y/", '5');
  // The parent that cannot be a directory is the one named.
  EXPECT_EQ(errorOf(extractTar(t.end().bytes())), "mkdir " + at("x") + ": not a directory");
}

TEST_F(ExtractTest, ModesFollowTheRulesWithUmask) {
  TarBuilder t;
  t.add("exec", '0', "#!/bin/sh\n", 0755);
  // 0666 less the 022 umask is 0644, whatever mode the entry carries.
  t.add("private", '0', "", 0600);  // the entry's file mode is ignored: 0666 less umask
  t.add("d750/", '5', "", 0750);
  // 07777 is masked to 0777 and then the umask applies, giving 0755.
  t.add("all/", '5', "", 07777);  // set-id and sticky bits drop
  t.add("p/q/r/", '5', "", 0711);  // parents take the entry's mode
  ASSERT_EQ(errorOf(extractTar(t.end().bytes())), "<ok>");
  // Both created parents of dest get 0755 from the umask.
  EXPECT_EQ(modeOf(tmp_ / "out") & 07777, 0755u);
  EXPECT_EQ(modeOf(dest()) & 07777, 0755u);
  EXPECT_EQ(modeOf(at("exec")) & 07777, 0644u);
  EXPECT_EQ(modeOf(at("private")) & 07777, 0644u);
  EXPECT_EQ(modeOf(at("d750")) & 07777, 0750u);
  EXPECT_EQ(modeOf(at("all")) & 07777, 0755u);
  // Parents made for a directory entry take the entry's mode. Here 0711 less 022 is still 0711.
  EXPECT_EQ(modeOf(at("p")) & 07777, 0711u);
  EXPECT_EQ(modeOf(at("p/q")) & 07777, 0711u);
  EXPECT_EQ(modeOf(at("p/q/r")) & 07777, 0711u);
}

TEST_F(ExtractTest, ExistingDirectoryKeepsModeAndContent) {
  fs::create_directories(at("keep"));
  ::chmod(at("keep").c_str(), 0700);
  writeFile(at("keep/old"), "old");
  TarBuilder t;
  t.add("keep/", '5', "", 0755);
  ASSERT_EQ(errorOf(extractTar(t.end().bytes())), "<ok>");
  // The existing directory keeps its 0700 and its file, even though the entry says 0755.
  EXPECT_EQ(modeOf(at("keep")) & 07777, 0700u);
  EXPECT_EQ(readFile(at("keep/old")), "old");
}

TEST_F(ExtractTest, SecondExtractionOverwritesAndKeepsOthers) {
  TarBuilder first;
  first.add("a", '0', std::string(5000, 'A')).add("b", '0', "bee");
  ASSERT_EQ(errorOf(extractTar(first.end().bytes())), "<ok>");
  TarBuilder second;
  second.add("a", '0', "short").add("c", '0', "");
  ASSERT_EQ(errorOf(extractTar(second.end().bytes())), "<ok>");
  // "a" shrinks from 5000 bytes to 5. Leftover bytes here would show a file overwritten in place
  // instead of truncated.
  EXPECT_EQ(readFile(at("a")), "short");  // truncated, not partly overwritten
  EXPECT_EQ(readFile(at("b")), "bee");
  EXPECT_TRUE(exists(at("c")));
  EXPECT_EQ(fs::file_size(at("c")), 0u);
}

TEST_F(ExtractTest, LargeFileCrossesManyBuffers) {
  // Larger than the inflater's blocks and not aligned to them.
  const std::string big = randomBytes(5 * 1024 * 1024 + 777, 1);
  TarBuilder t;
  t.add("small1", '0', "s1").add("big", '0', big).add("small2", '0', "s2");
  ASSERT_EQ(errorOf(extractTar(t.end().bytes())), "<ok>");
  EXPECT_TRUE(readFile(at("big")) == big);
  EXPECT_EQ(readFile(at("small2")), "s2");
}

// --- formats -------------------------------------------------------------------

class FormatTest : public ExtractTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FormatTest, ReadsDirectoriesFilesAndLongNames) {
  const std::string format = GetParam();
  // v7tar and ustar cannot hold the 134-byte last component. The whole path is 120 + 1 + 134 = 255
  // bytes, so those formats skip the long-name entries.
  const bool longNames = format != "v7tar" && format != "ustar";
  const std::string deep = std::string(120, 'd') + "/" + std::string(130, 'n') + ".txt";
  {
    ArchiveWriter w(archive(), GetParam());
    w.dir("etc", 0755);
    w.file("etc/os-release", "ID=debian\n");
    w.symlink("etc/link", "os-release");
    if (longNames) {
      // The long directory is written as its own entry before the file inside it.
      w.dir(std::string(120, 'd'));
      w.file(deep, "long");
    }
  }
  ASSERT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "<ok>");
  EXPECT_EQ(readFile(at("etc/os-release")), "ID=debian\n");
  // Symbolic links are skipped in every format.
  EXPECT_FALSE(exists(at("etc/link")));
  if (longNames) {
    EXPECT_EQ(readFile(at(deep)), "long");
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, FormatTest, ::testing::Values("v7tar", "ustar", "pax", "gnutar"));

TEST_F(ExtractTest, PaxSparseFileHolesReadAsZeros) {
  // Data lies at offset 0 (4096 bytes) and at 1 MiB (70000 bytes), and the 3 MiB + 100 size ends
  // inside a hole.
  const int64_t size = 3 * 1024 * 1024 + 100;  // ends in a hole
  const std::string head = randomBytes(4096, 2);
  const std::string middle = randomBytes(70000, 3);
  {
    ArchiveWriter w(archive(), "pax");
    w.sparse("disk.img", size, {{0, head}, {1024 * 1024, middle}});
    w.file("after", "a");
  }
  ASSERT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "<ok>");
  // The expected file is zeros with both regions copied in at their offsets.
  std::string want(size, '\0');
  want.replace(0, head.size(), head);
  want.replace(1024 * 1024, middle.size(), middle);
  const std::string got = readFile(at("disk.img"));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(readFile(at("after")), "a");
}

// --- the gzip side and the stream's end ------------------------------------------

TEST_F(ExtractTest, EmptyFileFailsBeforeDestExists) {
  writeFile(archive(), "");
  EXPECT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "gzip: empty file");
  // Failing on the empty file must not create dest or its parent "out".
  EXPECT_FALSE(exists(tmp_ / "out"));
}

TEST_F(ExtractTest, NotGzipFailsBeforeDestExists) {
  TarBuilder t;
  t.add("f", '0', "plain tar");
  // A plain tar without gzip is rejected by the gzip header check before dest exists.
  writeFile(archive(), t.end().bytes());
  EXPECT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "gzip: invalid header");
  EXPECT_FALSE(exists(tmp_ / "out"));
}

TEST_F(ExtractTest, ShortGzipHeaderFails) {
  // Three bytes are too few for a gzip header, so the stream ends before the header does.
  writeFile(archive(), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "gzip: unexpected end of file");
  EXPECT_FALSE(exists(tmp_ / "out"));
}

TEST_F(ExtractTest, MissingArchiveFailsWithOpenError) {
  EXPECT_EQ(errorOf(images::ExtractTarGz(tmp_ / "nope.tar.gz", dest())),
            "open " + (tmp_ / "nope.tar.gz") + ": no such file or directory");
}

// Text that decompresses fine but is not a tar archive fails in the tar reader. By then dest has
// been created.
TEST_F(ExtractTest, GzipOfNonTarCreatesDestThenFails) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "this is not a tar archive\n";
  std::string err = errorOf(extractTar(text));
  EXPECT_EQ(err.rfind("tar: ", 0), 0u) << err;
  EXPECT_TRUE(S_ISDIR(modeOf(dest())));
}

TEST_F(ExtractTest, GzipOfNothingIsEmptyArchive) {
  // Zero bytes of decompressed data count as an empty archive and succeed, leaving an empty dest.
  EXPECT_EQ(errorOf(extractTar("")), "<ok>");
  EXPECT_TRUE(S_ISDIR(modeOf(dest())));
  EXPECT_TRUE(fs::is_empty(dest()));
}

TEST_F(ExtractTest, EndOfStreamAtBlockBoundaryWithoutMarker) {
  TarBuilder t;
  // end() is not called, so the stream stops right after the last data block.
  t.add("d/", '5').add("d/f", '0', "no end marker");
  ASSERT_EQ(errorOf(extractTar(t.bytes())), "<ok>");
  EXPECT_EQ(readFile(at("d/f")), "no end marker");
}

TEST_F(ExtractTest, TarEndingInsideAnEntryFails) {
  TarBuilder t;
  t.add("whole", '0', "w").add("cut", '0', std::string(3000, 'c'));
  // The layout is header (512), "w" padded (512), header (512), then 3000 bytes padded to 3072,
  // for 4608 bytes in all. Cutting 1024 leaves 3584, which is 2048 bytes into the "cut" data.
  std::string tar = t.bytes().substr(0, t.bytes().size() - 1024);
  std::string err = errorOf(extractTar(tar));
  EXPECT_EQ(err.rfind("tar: ", 0), 0u) << err;
  EXPECT_EQ(readFile(at("whole")), "w");
}

TEST_F(ExtractTest, TarEndingInsideAHeaderFails) {
  TarBuilder t;
  t.add("whole", '0', "w").add("next", '0', "n");
  // This keeps the first entry whole and only 100 bytes of the second header.
  std::string tar = t.bytes().substr(0, 1024 + 100);
  std::string err = errorOf(extractTar(tar));
  EXPECT_EQ(err.rfind("tar: ", 0), 0u) << err;
}

TEST_F(ExtractTest, DamagedHeaderFails) {
  TarBuilder t;
  t.add("whole", '0', "w").add("next", '0', "n");
  std::string tar = t.end().bytes();
  // Byte 10 of the second header lies in its name field, so the stored checksum no longer matches.
  // The first entry stays written and the second never appears.
  tar[1024 + 10] ^= 0x55;  // breaks the second header's checksum
  std::string err = errorOf(extractTar(tar));
  EXPECT_EQ(err.rfind("tar: ", 0), 0u) << err;
  EXPECT_EQ(readFile(at("whole")), "w");
  EXPECT_FALSE(exists(at("next")));
}

TEST_F(ExtractTest, TruncatedGzipFails) {
  TarBuilder t;
  t.add("big", '0', randomBytes(600000, 4));
  std::string gz = gzip(t.end().bytes());
  // Half the compressed bytes ends inside the deflate data. By then dest exists.
  writeFile(archive(), gz.substr(0, gz.size() / 2));
  EXPECT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "gzip: unexpected end of file");
  EXPECT_TRUE(S_ISDIR(modeOf(dest())));
}

TEST_F(ExtractTest, CorruptChecksumFailsEvenAfterTheTarEnd) {
  TarBuilder t;
  t.add("f", '0', "content");
  std::string gz = gzip(t.end().bytes());
  // The trailer is the last 8 bytes, with the CRC-32 first, so size-6 is its third byte. The test
  // expects the check to fail even though the tar end marker decompressed before it.
  gz[gz.size() - 6] ^= 0x01;  // inside the CRC-32 of the trailer
  writeFile(archive(), gz);
  EXPECT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "gzip: checksum error");
}

TEST_F(ExtractTest, CorruptDeflateDataFails) {
  TarBuilder t;
  t.add("f", '0', randomBytes(100000, 5));
  std::string gz = gzip(t.end().bytes());
  // Bytes 20..59 follow the 10-byte gzip header zlib writes here, so the damage lands in the
  // deflate data. Only the "gzip: " prefix is checked.
  for (size_t i = 20; i < 60; ++i) gz[i] = static_cast<char>(0xff);
  writeFile(archive(), gz);
  std::string err = errorOf(images::ExtractTarGz(archive(), dest()));
  EXPECT_EQ(err.rfind("gzip: ", 0), 0u) << err;
}

TEST_F(ExtractTest, ConcatenatedMembersReadAsOneStream) {
  TarBuilder t;
  t.add("d/", '5').add("d/one", '0', randomBytes(3000, 6)).add("d/two", '0', "second");
  const std::string tar = t.end().bytes();
  // Cut inside the first file's data and inside the second header.
  std::string gz = gzip(tar.substr(0, 1500)) + gzip(tar.substr(1500, 2600)) + gzip("") + gzip(tar.substr(4100));
  // The layout is "d/" header 0..511, "d/one" header 512..1023, its data 1024..4095, and the
  // "d/two" header 4096..4607. The cut at 1500 falls in the data and the cut at 4100 falls in the
  // next header, with an empty member between them.
  writeFile(archive(), gz);
  ASSERT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "<ok>");
  EXPECT_EQ(readFile(at("d/one")), randomBytes(3000, 6));
  EXPECT_EQ(readFile(at("d/two")), "second");
}

TEST_F(ExtractTest, TrailingGarbageAfterLastMemberFails) {
  TarBuilder t;
  t.add("f", '0', "x");
  // Bytes after the last member that are not zeros are read as a new gzip header and fail.
  writeFile(archive(), gzip(t.end().bytes()) + "garbage-after-the-member");
  EXPECT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "gzip: invalid header");
}

// --- archives made by GNU tar ------------------------------------------------------

// A small root file system on disk, archived by the real `tar` the way images
// are usually made.
class GnuTarTest : public ExtractTest {
 protected:
  // The tree holds nested and empty directories, an executable, a 2.5 MB file and a symbolic link.
  void SetUp() override {
    const std::string r = rootfs();
    fs::create_directories(r + "/etc/ssh/sshd_config.d");
    fs::create_directories(r + "/usr/bin");
    fs::create_directories(r + "/boot");
    fs::create_directories(r + "/var/empty");
    writeFile(r + "/etc/hostname", "vm\n");
    writeFile(r + "/usr/bin/tool", randomBytes(200000, 11));
    ::chmod((r + "/usr/bin/tool").c_str(), 0755);
    // Larger than the inflater's blocks: a lost last block shows as a short file.
    writeFile(r + "/boot/vmlinuz", randomBytes(2500000, 12));
    // The link's target is an absolute path outside the tree. Extraction skips links, so it is
    // never resolved.
    fs::create_symlink("/usr/share/zoneinfo/UTC", r + "/etc/localtime");
    ::chmod(r.c_str(), 0700);  // the mode that "./" carries
  }

  std::string rootfs() const { return tmp_ / "rootfs"; }

  // `tar -czf <archive> -C rootfs <members...>`, then `trailer` appended.
  void gnuTar(const std::vector<std::string>& members, const std::string& trailer = "") {
    // `-C rootfs` makes member names relative to the tree, so "." yields "./" and "./etc/...".
    std::vector<std::string> args = {"-czf", archive(), "-C", rootfs()};
    args.insert(args.end(), members.begin(), members.end());
    auto out = util::combinedOutput("tar", args);
    ASSERT_TRUE(out.status) << out.status.error().text() << ": " << out.output;
    // The trailer is appended after tar's own output, so the gzip data stays as tar wrote it.
    std::ofstream(archive(), std::ios::binary | std::ios::app) << trailer;
  }

  // dest holds every directory and regular file of rootfs with the same
  // content, and nothing else (the symbolic link is skipped).
  void expectSameTree() {
    // `want` lists every path under rootfs except links, and `got` lists every path under dest.
    // Sorting both makes the comparison ignore traversal order.
    std::vector<std::string> want, got;
    for (const auto& e : fs::recursive_directory_iterator(rootfs())) {
      const std::string rel = fs::relative(e.path(), rootfs()).string();
      if (e.is_symlink()) continue;
      want.push_back(rel);
      if (e.is_regular_file()) {
        EXPECT_TRUE(readFile(e.path().string()) == readFile(at(rel))) << rel << " differs";
      } else {
        EXPECT_TRUE(S_ISDIR(modeOf(at(rel)))) << rel;
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(dest())) got.push_back(fs::relative(e.path(), dest()).string());
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
};

TEST_F(GnuTarTest, DirectoryContentsWithAndWithoutZeroPadding) {
  struct Case {
    const char* what;
    std::string trailer;
  } cases[] = {
      {"no padding", ""},
      {"one zero byte", std::string(1, '\0')},
      {"10 KiB of zeros", std::string(10240, '\0')},
      {"more zeros than an input buffer", std::string((1 << 20) + 3, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing "out" means each case checks a freshly created dest.
    fs::remove_all(tmp_ / "out");
    gnuTar({"."}, c.trailer);
    ASSERT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "<ok>");
    expectSameTree();
    // dest gets 0755 from the umask, not the 0700 carried by the "./" entry.
    EXPECT_EQ(modeOf(dest()) & 07777, 0755u);  // "./" does not change dest
  }
}

TEST_F(GnuTarTest, FilesListedWithoutTheirDirectories) {
  gnuTar({"etc/hostname", "usr/bin/tool", "boot/vmlinuz"});
  auto listing = util::combinedOutput("tar", {"-tzf", archive()});
  ASSERT_TRUE(listing.status) << listing.output;
  // The listing confirms that tar wrote no directory entries, so the directories below come only
  // from creating missing parents.
  EXPECT_EQ(listing.output, "etc/hostname\nusr/bin/tool\nboot/vmlinuz\n");  // no directory entries
  ASSERT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "<ok>");
  EXPECT_EQ(readFile(at("etc/hostname")), "vm\n");
  EXPECT_TRUE(readFile(at("usr/bin/tool")) == randomBytes(200000, 11));
  EXPECT_TRUE(readFile(at("boot/vmlinuz")) == randomBytes(2500000, 12));
  // Implicit parents get 0777 less 022, which is 0755. The executable's 0755 becomes 0644, because
  // file modes are ignored.
  for (const char* dir : {"etc", "usr", "usr/bin", "boot"}) EXPECT_EQ(modeOf(at(dir)) & 07777, 0755u) << dir;
  EXPECT_EQ(modeOf(at("usr/bin/tool")) & 07777, 0644u);
}

// `tar -S` in the GNU format stores a sparse file as an old GNU sparse entry
// ("S"): it is extracted as the regular file it was, the holes reading as
// zeros, so a disk image archived that way keeps its content.
TEST_F(GnuTarTest, OldGnuSparseEntryIsARegularFile) {
  const std::string img = rootfs() + "/disk.img";
  const std::string head = randomBytes(4096, 13), middle = randomBytes(8192, 14);
  {
    std::ofstream out(img, std::ios::binary);
    out << head;
    // Seeking to 2 MiB leaves a gap after the head, and resizing to 4 MiB leaves the file ending
    // in a hole.
    out.seekp(2 << 20);
    out << middle;
  }
  fs::resize_file(img, 4 << 20);  // ends in a hole
  const std::string tarFile = tmp_ / "sparse.tar";
  auto out = util::combinedOutput("tar", {"--format=gnu", "-S", "-cf", tarFile, "-C", rootfs(), "disk.img"});
  ASSERT_TRUE(out.status) << out.output;
  const std::string tar = readFile(tarFile);
  ASSERT_GT(tar.size(), 512u);
  // Byte 156 is the type flag of the first header, and it must be GNU's old sparse type for the
  // test to cover it.
  ASSERT_EQ(tar[156], 'S') << "GNU tar wrote no old sparse entry";
  // extractTar gzips the plain tar written above.
  ASSERT_EQ(errorOf(extractTar(tar)), "<ok>");
  EXPECT_TRUE(readFile(at("disk.img")) == readFile(img));
  EXPECT_EQ(fs::file_size(at("disk.img")), 4u << 20);
}

// Bytes after the last member other than zeros fail the extraction, but only
// after every entry before them is written whole.
TEST_F(GnuTarTest, NonZeroTrailingBytesFailAfterCompleteFiles) {
  const std::string zeros(10240, '\0');
  // A complete gzip member holding "late" after zeros must still fail, and expectSameTree checks
  // that "late" is not written.
  const std::string anotherMember = gzip(TarBuilder().add("late", '0', "never").end().bytes());
  struct Case {
    const char* what;
    std::string trailer;
  } cases[] = {
      {"text", "garbage"},
      {"zeros, then a byte", zeros + "x"},
      {"a zero, then a gzip magic", std::string("\0\x1f\x8b", 3)},
      {"zeros, then another member", zeros + anotherMember},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp_ / "out");
    // Each case archives the whole tree again and appends its own trailer.
    gnuTar({"."}, c.trailer);
    EXPECT_EQ(errorOf(images::ExtractTarGz(archive(), dest())), "gzip: invalid header");
    // Every entry before the trailer must be complete even though the extraction reports an error.
    expectSameTree();
  }
}

TEST_F(ExtractTest, WriteFailureKeepsThePartlyWrittenFile) {
  TarBuilder t;
  t.add("first", '0', "1").add("big", '0', randomBytes(300000, 9)).add("never", '0', "n");
  // The archive is written before the file size limit is lowered, so only the extraction runs
  // under it.
  writeFile(archive(), gzip(t.end().bytes()));
  // A file size limit makes the write fail with EFBIG (the signal it would
  // raise is ignored).
  struct sigaction ignore {}, old {};
  // SIGXFSZ is ignored, so exceeding the limit makes write fail with EFBIG instead of ending the
  // process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  // The old limit and handler are saved so they can be restored right after the extraction, before
  // any assertion.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 100000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // "first" fits under the 100000-byte limit, and "big" (300000 bytes) hits the limit partway
  // through.
  util::Status st = images::ExtractTarGz(archive(), dest());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(errorOf(st), "write " + at("big") + ": file too large");
  EXPECT_EQ(readFile(at("first")), "1");
  // Exactly 100000 bytes of "big" remain, and nothing after it is extracted.
  EXPECT_EQ(fs::file_size(at("big")), 100000u);  // what was written stays
  EXPECT_FALSE(exists(at("never")));
}

}  // namespace
