// Reading the test guest's report from its disk with qemu-img, e2fsck and
// debugfs, without mounting anything.
#include "guest_disk.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "command.h"
#include "host.h"

namespace e2e {

namespace fs = std::filesystem;

// An unset or empty AGENT_E2E_GUEST_IMAGE gives nullopt, so the caller can tell "no guest
// configured" apart from a broken setup. A variable that is set but names a missing image, or an
// image with no root-offset file beside it, throws instead.
std::optional<GuestImage> guestImage() {
  const char* path = std::getenv("AGENT_E2E_GUEST_IMAGE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  GuestImage img;
  img.path = path;
  const std::string offsetFile = (fs::path(path).parent_path() / "root-offset").string();
  if (!fileExists(path) || !fileExists(offsetFile)) {
    throw std::runtime_error("guest image or its root-offset missing: " + img.path);
  }
  // stoull skips leading whitespace and stops at the first non-digit, so a trailing newline in
  // root-offset does no harm. Content that starts with no digit makes it throw
  // std::invalid_argument.
  img.rootOffset = std::stoull(readFile(offsetFile));
  return img;
}

std::string copyGuestDisk(const GuestImage& image, const std::string& dir, const std::string& name) {
  const std::string disk = dir + "/" + name + ".qcow2";
  // --sparse=always keeps the holes of the image as holes in the copy, so unallocated space costs
  // no disk. The 600 s limit bounds the copy of a large image.
  CommandOutput out = runCommand({"cp", "--sparse=always", image.path, disk}, std::chrono::seconds(600));
  if (out.status != 0) throw std::runtime_error("copying the guest image: " + out.output);
  return disk;
}

GuestFiles readGuestReport(const GuestImage& image, const std::string& disk, const std::string& scratchDir,
                           bool running) {
  // On any failing step, error holds the tool's name and output and the function returns at once,
  // with files left empty.
  GuestFiles result;
  const std::string raw = scratchDir + "/root.raw";
  const std::string dump = scratchDir + "/report";
  std::error_code ec;
  // Leftovers from an earlier call with the same scratchDir are cleared first. Errors go to ec and
  // are ignored, since the paths are normally absent.
  fs::remove(raw, ec);
  fs::remove_all(dump, ec);

  // The root partition alone, as a raw file.
  std::vector<std::string> convert{"qemu-img", "convert"};
  // -U lets qemu-img open the qcow2 without taking the image lock that a running QEMU holds.
  if (running) convert.push_back("-U");
  // A raw driver with an offset, layered over the qcow2 driver, exposes only the bytes from
  // rootOffset onward, so the output file is the ext4 file system itself. With rootOffset 1048576,
  // the output starts at byte 1048576 of the virtual disk.
  convert.insert(convert.end(),
                 {"--image-opts",
                  "driver=raw,offset=" + std::to_string(image.rootOffset) +
                      ",file.driver=qcow2,file.file.driver=file,file.file.filename=" + disk,
                  "-O", "raw", raw});
  CommandOutput out = runCommand(convert, std::chrono::seconds(300));
  if (out.status != 0) {
    result.error = "qemu-img convert: " + out.output;
    return result;
  }
  // A running guest's file system has committed changes in its journal only.
  out = runCommand({"e2fsck", "-y", "-E", "journal_only", raw}, std::chrono::seconds(300));
  // e2fsck exits with 0 when it finds nothing, 1 when it corrected errors and 2 when it corrected
  // errors and advises a reboot. All three leave a readable file system, so only other statuses
  // count as failure.
  if (out.status < 0 || out.status > 2) {
    result.error = "e2fsck: " + out.output;
    fs::remove(raw, ec);
    return result;
  }
  // rdump needs an existing destination directory and recreates agent-report inside it, which is
  // why dir below adds that name.
  fs::create_directories(dump);
  out = runCommand({"debugfs", "-R", "rdump /var/log/agent-report " + dump, raw}, std::chrono::seconds(120));
  // The raw copy can be as large as the root file system, so it is deleted as soon as debugfs has
  // run, whether or not debugfs succeeded.
  fs::remove(raw, ec);
  const std::string dir = dump + "/agent-report";
  if (out.status != 0 || !fs::is_directory(dir)) {
    result.error = "debugfs: " + out.output;
    return result;
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    // The keys are bare entry names such as "boots" or "boot-1.txt".
    result.files[e.path().filename().string()] = readFile(e.path().string());
  }
  fs::remove_all(dump, ec);
  return result;
}

// Lines before the first "== " heading are dropped. A repeated heading appends to the same entry.
// For example, "x\n== net\nup\n== disk\n" gives {disk: "", net: "up\n"}.
std::map<std::string, std::string> reportSections(const std::string& report) {
  std::map<std::string, std::string> sections;
  std::istringstream in(report);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("== ", 0) == 0) {
      current = line.substr(3);
      // This creates the entry even if no body line follows, so an empty section still appears.
      sections[current];
      continue;
    }
    // getline strips the newline, so it is added back to each body line.
    if (!current.empty()) sections[current] += line + "\n";
  }
  return sections;
}

}  // namespace e2e
