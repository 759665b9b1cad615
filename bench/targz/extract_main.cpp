// Command-line wrapper around ExtractTarGz for the extraction benchmark.
//
//   targz_extract ARCHIVE.tar.gz DEST
#include <cstdio>

#include "images/targz.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE.tar.gz DEST\n", argv[0]);
    return 2;
  }
  util::Status st = images::ExtractTarGz(argv[1], argv[2]);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
