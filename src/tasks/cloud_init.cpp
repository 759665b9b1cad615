// Writing the cloud-init data and building the seed image with cloud-localds.
#include "tasks/cloud_init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "util/command.h"
#include "util/format.h"
#include "util/json_text.h"
#include "util/lexical_path.h"
#include "util/make_dirs.h"
#include "util/password.h"
#include "util/scope_exit.h"
#include "util/syserror.h"
#include "util/unique_fd.h"
#include "util/write_all.h"

namespace tasks {

using util::Error;
using util::pathError;
using util::Status;

namespace {

// A scratch directory that already exists is reused only when it is a real
// directory of this process's user: the name is predictable, and the base is
// often a world-writable /tmp where anyone could have made it first.
Status checkOwnDirectory(const std::string& path) {
  struct stat st{};
  // lstat rather than stat, so a symbolic link with this name is judged as a link and fails the
  // S_ISDIR test instead of passing as its target.
  if (::lstat(path.c_str(), &st) != 0) return pathError("mkdir", path, errno);
  // A wrong type or a foreign owner is reported as EEXIST from "mkdir".
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return pathError("mkdir", path, EEXIST);
  return {};
}

// Creates or truncates `path` with mode 0600 and writes `data` to it. A
// symbolic link in its place is refused, not followed.
Status writeFile(const std::string& path, std::string_view data) {
  // O_NOFOLLOW makes open fail on a symbolic link in the last path element. O_TRUNC empties a file
  // left by an earlier run. Mode 0600 applies only when the file is created.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return pathError("open", path, errno);
  if (Status s = util::writeAll(fd.get(), data, path); !s) return s;
  // The close result is checked because some write errors are reported only at close.
  if (!fd.close()) return pathError("close", path, errno);
  return {};
}

}  // namespace

std::optional<std::string> gatewayFor(std::string_view ip) {
  std::string_view parts[4];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = ip.find('.', start);
    // This test sits before storing a piece, so a fifth piece fails. "1.2.3.4.5" stores four
    // pieces with a dot still ahead, then returns nullopt here.
    if (count == 4) return std::nullopt;
    // Pieces may be empty: "10..0.5" gives "10", "", "0", "5" and the gateway "10..0.1".
    parts[count++] = ip.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Fewer than four pieces, as in "10.0.0", end with count 3 and fail here.
  if (count != 4) return std::nullopt;
  std::string gw;
  gw.append(parts[0]).append(".").append(parts[1]).append(".").append(parts[2]).append(".1");
  return gw;
}

std::string userData(std::string_view rootPassword, std::string_view ip, std::string_view gateway,
                     std::string_view dnsListCSV) {
  std::string u;
  u.append("#cloud-config\n"
           "ssh_pwauth: true\n"
           "chpasswd:\n"
           "  list: |\n"
           "    root:").append(rootPassword).append("\n"
           "  expire: False\n"
           "\n"
           "network:\n"
           "  version: 2\n"
           "  ethernets:\n"
           "    eth0:\n"
           "      dhcp4: false\n"
           "      addresses: [").append(ip).append("/24]\n"
           "      gateway4: ").append(gateway).append("\n"
           "      nameservers:\n"
           "        addresses: [").append(dnsListCSV).append("]\n"
           "\n"
           "package_update: true\n"
           "packages:\n"
           "  - qemu-guest-agent\n");
  // Root password log-in over SSH.
  u.append("\n"
           "disable_root: false\n"
           "write_files:\n"
           "  - path: ").append(kSSHDropIn).append("\n"
           "    permissions: '0644'\n"
           "    content: |\n"
           "      PermitRootLogin yes\n"
           "      PasswordAuthentication yes\n");
  return u;
}

std::string networkConfig(std::string_view mac, std::string_view ip, std::string_view gateway,
                          std::string_view dnsListCSV) {
  std::string n;
  n.append("version: 2\n"
           "ethernets:\n"
           "  eth0:\n"
           "    match:\n"
           "      macaddress: ").append(util::quoteJSON(mac)).append("\n"
           "    set-name: eth0\n"
           "    dhcp4: false\n");
  if (!ip.empty()) {
    std::string address(ip);
    address.append("/24");
    n.append("    addresses: [").append(util::quoteJSON(address)).append("]\n");
  }
  // gateway4 rather than a routes list: the routes form renders into
  // commands that minimal guests lack.
  if (!gateway.empty()) n.append("    gateway4: ").append(util::quoteJSON(gateway)).append("\n");
  n.append("    nameservers:\n");
  n.append("      addresses: [");
  bool first = true;
  for (size_t start = 0; start <= dnsListCSV.size();) {
    size_t comma = dnsListCSV.find(',', start);
    // With no further comma, the rest of the text is the last piece, and start then becomes size +
    // 1, which ends the loop.
    if (comma == std::string_view::npos) comma = dnsListCSV.size();
    const std::string_view server = dnsListCSV.substr(start, comma - start);
    if (!server.empty()) {
      if (!first) n.append(", ");
      n.append(util::quoteJSON(server));
      first = false;
    }
    start = comma + 1;
  }
  n.append("]\n");
  return n;
}

std::string metaData(std::string_view vmName) {
  std::string m;
  m.append("instance-id: ").append(vmName).append("\n");
  m.append("local-hostname: ").append(vmName).append("\n");
  return m;
}

std::string scratchDir(std::string_view vmName) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string_view base = tmp && *tmp ? tmp : "/tmp";
  std::string elem = "seed-";
  elem.append(vmName);
  return util::joinPath(base, elem);
}

std::string seedImagePath(std::string_view seedImageDir, std::string_view vmName) {
  std::string path(seedImageDir);
  // vmName is not checked here; CreateCloudInitISO only receives the finished path.
  path.append("/").append(vmName).append("-seed.iso");
  return path;
}

Status CreateCloudInitISO(std::string_view vmName, std::string_view ip, std::string_view gateway,
                          std::string_view dnsListCSV, std::string_view rootPass, std::string_view isoPath,
                          std::string_view mac) {
  // The name becomes part of the scratch directory's name, so a name that is not one plain element
  // is refused before any file is touched.
  if (!util::isPlainPathElement(vmName)) {
    return Error(util::format("invalid vm name %q: must be a plain file name", vmName));
  }
  // An embedded NUL would cut the path short in C calls such as chmod.
  if (isoPath.find('\0') != std::string_view::npos) {
    return Error(util::format("invalid seed image path %q", isoPath));
  }

  // Only the hash of the root password is stored in the image.
  auto hash = util::hashPassword(rootPass);
  if (!hash) return std::move(hash).error();
  const std::string userDataText = userData(*hash, ip, gateway, dnsListCSV);
  const std::string metaDataText = metaData(vmName);
  const std::string networkConfigText = networkConfig(mac, ip, gateway, dnsListCSV);

  const std::string dir = scratchDir(vmName);
  if (Status s = util::makeDirs(dir, 0700); !s) return s;
  // An existing directory passes makeDirs; this check then decides whether it is used.
  if (Status s = checkOwnDirectory(dir); !s) return s;
  // The cleanup is armed only after the ownership check, so a directory of another user is never
  // removed. Removal errors are ignored.
  util::ScopeExit removeScratch([&dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });

  const std::string userDataPath = util::joinPath(dir, "user-data");
  const std::string metaDataPath = util::joinPath(dir, "meta-data");
  const std::string networkConfigPath = util::joinPath(dir, "network-config");
  // The files are written one by one, and the first failure returns. The scratch directory is
  // still removed.
  if (Status s = writeFile(userDataPath, userDataText); !s) return s;
  if (Status s = writeFile(metaDataPath, metaDataText); !s) return s;
  if (Status s = writeFile(networkConfigPath, networkConfigText); !s) return s;

  const std::string iso(isoPath);
  // cloud-localds takes the output image first, then user-data and meta-data. Its combined output
  // is kept so it can go into the error text.
  const util::CommandOutput run = util::combinedOutput(
      "cloud-localds", {"--network-config=" + networkConfigPath, iso, userDataPath, metaDataPath});
  if (!run.status) return Error("cloud-localds error: " + run.status.error().text() + "\n" + run.output);
  // The image holds the root password's hash: owner only. libvirt gives QEMU
  // access to it when the domain starts.
  if (::chmod(iso.c_str(), 0600) != 0) return pathError("chmod", iso, errno);
  // On success the scratch directory is removed as the function returns, and only the image at
  // isoPath remains.
  return {};
}

}  // namespace tasks
