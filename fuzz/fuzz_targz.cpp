// Fuzzes ExtractTarGz on arbitrary bytes and checks that nothing is ever
// written outside the destination directory.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "images/targz.h"

namespace {

std::string g_root;  // private scratch area: <root>/in.tar.gz and <root>/box/dest
std::string g_box;
std::string g_dest;
// Set by either walk when a path falls outside the allowed set, and checked only after both walks,
// so every stray path is printed before the abort.
bool g_escaped = false;

// Accepts the box itself, dest itself and anything under dest plus a slash; the slash keeps a
// sibling such as box/dest2 from passing the prefix test.
int checkInside(const char* path, const struct stat*, int, struct FTW*) {
  std::string p(path);
  if (p != g_box && p != g_dest && p.rfind(g_dest + "/", 0) != 0) {
    std::fprintf(stderr, "written outside dest: %s\n", path);
    g_escaped = true;
  }
  return 0;
}

// The caller walks with FTW_DEPTH, so each directory is visited after its contents; std::remove
// deletes files and empty directories alike.
int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  ::chmod(path, 0700);
  std::remove(path);
  return 0;
}

void init() {
  char tmpl[] = "/tmp/fuzz-targz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_root = tmpl;
  g_box = g_root + "/box";
  g_dest = g_box + "/dest";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The scratch area is created on the first input and reused for every later one.
  if (g_root.empty()) init();
  const std::string src = g_root + "/in.tar.gz";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
  }
  ::mkdir(g_box.c_str(), 0700);
  (void)images::ExtractTarGz(src, g_dest);
  ::nftw(g_box.c_str(), checkInside, 16, FTW_PHYS);
  // Nothing may appear beside the box either.
  ::nftw(g_root.c_str(), [](const char* path, const struct stat*, int, struct FTW*) {
    std::string p(path);
    // Under the root, only the root itself, the input archive and the box subtree may exist.
    if (p != g_root && p != g_root + "/in.tar.gz" && p != g_box && p.rfind(g_box + "/", 0) != 0) {
      std::fprintf(stderr, "written outside dest: %s\n", path);
      g_escaped = true;
    }
    return 0;
  }, 16, FTW_PHYS);
  if (g_escaped) std::abort();
  ::nftw(g_box.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
