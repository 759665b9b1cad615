// The test guest of scripts/guest-image.sh, and reading back from its disk
// what it saw: the suite never reaches a guest over the network.
//
//   std::optional<GuestImage> img = guestImage();     // from AGENT_E2E_GUEST_IMAGE
//   std::string disk = copyGuestDisk(*img, suiteDir(), name);
//   GuestFiles f = readGuestReport(*img, disk, dir, /*running=*/true);
//   f.files["boot-1.txt"]                             // the report of the first boot
//
// The guest's report unit writes /var/log/agent-report/boot-N.txt and one boot
// id per boot to /var/log/agent-report/boots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace e2e {

struct GuestImage {
  std::string path;        // the cached qcow2 image
  uint64_t rootOffset = 0;  // byte offset of its ext4 root file system
};

// The image named by AGENT_E2E_GUEST_IMAGE (scripts/test.sh sets it), with
// the "root-offset" file next to it; nullopt when the variable is unset.
std::optional<GuestImage> guestImage();

// A copy of the image at <dir>/<name>.qcow2; throws on failure.
std::string copyGuestDisk(const GuestImage& image, const std::string& dir, const std::string& name);

struct GuestFiles {
  std::string error;                         // why nothing could be read; empty on success
  std::map<std::string, std::string> files;  // file name in /var/log/agent-report -> content
};

// Copies the root file system out of `disk` into a scratch file under
// `scratchDir` (sharing the image with a QEMU that still runs, when
// `running`), replays its journal there and dumps /var/log/agent-report.
// Nothing of `disk` is changed.
GuestFiles readGuestReport(const GuestImage& image, const std::string& disk, const std::string& scratchDir,
                           bool running);

// The sections of a report ("== name" lines) by name.
std::map<std::string, std::string> reportSections(const std::string& report);

}  // namespace e2e
