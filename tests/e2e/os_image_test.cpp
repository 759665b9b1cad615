// OS images over HTTP: a real tar.gz uploaded into the image store, then deleted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "agent_process.h"
#include "host.h"
#include "http_client.h"
#include "recording_panel.h"
#include "suite_environment.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Parent directories are made first, so nested paths need no separate mkdir. A file left over from
// an earlier run is overwritten.
void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(OsImages, UploadedArchiveIsUnpackedAndDeleted) {
  RecordingPanel panel;
  AgentProcess agent = AgentProcess::start({.workers = 1, .panelURL = panel.url()}, newWorkDir("os-images"));

  // A small root file system: text, a binary of 3 MiB, nested directories.
  const fs::path tree = fs::path(suiteDir()) / "os-tree";
  // 3 << 20 is 3,145,728 bytes. The fixed seed gives the same bytes every run, and random bytes
  // hardly compress, so the archive stays near 3 MiB.
  std::string binary(3 << 20, '\0');
  std::mt19937 rng(42);
  for (char& c : binary) c = static_cast<char>(rng());
  writeFile(tree / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  writeFile(tree / "boot/vmlinuz", binary);
  writeFile(tree / "usr/share/doc/readme.txt", "end-to-end\n");
  fs::create_directories(tree / "var/empty");
  // Made the usual way: the directory's contents, so "./" is the first entry.
  const std::string archive = suiteDir() + "/os-image.tar.gz";
  CommandOutput tar = runCommand({"tar", "-czf", archive, "-C", tree.string(), "."});
  ASSERT_EQ(tar.status, 0) << tar.output;

  const std::string name = suiteName("os");
  // The agent unpacks into a directory named after the OS name given in the upload.
  const fs::path dir = fs::path("/var/lib/olvane/os-images") / name;
  HttpAnswer up = uploadOS(agent.base(), name, archive);
  ASSERT_EQ(up.status, 200) << up.error << up.body;
  EXPECT_EQ(up.body, R"({"message":"ОС загружена"})");
  EXPECT_EQ(readFile((dir / "etc/os-release").string()), "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(readFile((dir / "boot/vmlinuz").string()), binary);
  EXPECT_EQ(readFile((dir / "usr/share/doc/readme.txt").string()), "end-to-end\n");
  EXPECT_TRUE(fs::is_directory(dir / "var/empty"));
  // The log line gets up to 2 s to appear.
  EXPECT_TRUE(agent.waitForLog("[upload_os] ОС " + name + " успешно загружена и установлена",
                               std::chrono::seconds(2)));

  HttpAnswer del = httpRequest("DELETE", agent.base() + "/delete_os/" + name);
  EXPECT_EQ(del.status, 200) << del.error << del.body;
  EXPECT_EQ(del.body, R"({"message":"ОС удалена"})");
  EXPECT_FALSE(fs::exists(dir));

  // The agent is stopped before the temp-file check, so the check sees what it left behind.
  agent.stop();
  expectNoTempFiles(agent);
  // Reached only when no ASSERT failed above; a failed assertion leaves the tree and the archive
  // in the suite directory.
  fs::remove_all(tree);
  fs::remove(archive);
}

}  // namespace
}  // namespace e2e
