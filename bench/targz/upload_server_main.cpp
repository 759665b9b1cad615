// The agent's router and HTTP server with the image store and the temporary
// archive directory moved under WORKDIR, for the upload benchmark.
//
//   targz_upload_server PORT WORKDIR      (serves 127.0.0.1:PORT until killed)
#include <cstdio>
#include <filesystem>
#include <string>

#include "api/routes.h"
#include "api/server.h"
#include "images/image_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT WORKDIR\n", argv[0]);
    return 2;
  }
  const std::string work = argv[2];
  std::filesystem::create_directories(work + "/tmp");
  auto store = std::make_shared<images::ImageStore>(
      images::StoreSettings{.root = work + "/store", .tempDir = work + "/tmp"});
  auto router = api::SetupRouter({.tasks = {}, .images = store});
  util::Status st = api::listenAndServe(std::string("127.0.0.1:") + argv[1], router);
  std::fprintf(stderr, "%s\n", st ? "stopped" : st.error().text().c_str());
  return 1;
}
