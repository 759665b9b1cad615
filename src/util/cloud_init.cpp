// Writing the cloud-init data and building the seed image with cloud-localds.
#include "util/cloud_init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "logger/format.h"
#include "util/command.h"
#include "util/json_text.h"
#include "util/lexical_path.h"
#include "util/password.h"
#include "util/syserror.h"
#include "util/unique_fd.h"

namespace util {

namespace {

constexpr std::string_view kSeedImageDir = "/var/lib/libvirt/images";

std::mutex seedDirMu;
std::string seedDirOverride;  // guarded by seedDirMu; tests only

// Runs `fn` when the scope ends, however it ends.
template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

// mkdir -p with `mode` for every directory it creates; an existing directory
// is accepted. The error names the directory that could not be made.
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (Status s = mkdirAll(path.substr(0, parentEnd), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  return {};
}

// A scratch directory that already exists is reused only when it is a real
// directory of this process's user: the name is predictable, and the base is
// often a world-writable /tmp where anyone could have made it first.
Status checkOwnDirectory(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return PathError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return PathError("mkdir", path, EEXIST);
  return {};
}

// Creates or truncates `path` with mode 0600 and writes `data` to it. A
// symbolic link in its place is refused, not followed.
Status writeFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return PathError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (!fd.close()) return PathError("close", path, errno);
  return {};
}

}  // namespace

std::optional<std::string> GatewayFor(std::string_view ip) {
  std::string_view parts[4];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = ip.find('.', start);
    if (count == 4) return std::nullopt;
    parts[count++] = ip.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) return std::nullopt;
  std::string gw;
  gw.append(parts[0]).append(".").append(parts[1]).append(".").append(parts[2]).append(".1");
  return gw;
}

std::string UserData(std::string_view rootPassword, std::string_view ip, std::string_view gateway,
                     std::string_view dnsListCSV) {
  std::string u;
  u.append("#cloud-config\n");
  u.append("ssh_pwauth: true\n");
  u.append("chpasswd:\n");
  u.append("  list: |\n");
  u.append("    root:").append(rootPassword).append("\n");
  u.append("  expire: False\n");
  u.append("\n");
  u.append("network:\n");
  u.append("  version: 2\n");
  u.append("  ethernets:\n");
  u.append("    eth0:\n");
  u.append("      dhcp4: false\n");
  u.append("      addresses: [").append(ip).append("/24]\n");
  u.append("      gateway4: ").append(gateway).append("\n");
  u.append("      nameservers:\n");
  u.append("        addresses: [").append(dnsListCSV).append("]\n");
  u.append("\n");
  u.append("package_update: true\n");
  u.append("packages:\n");
  u.append("  - qemu-guest-agent\n");
  // Root password log-in over SSH.
  u.append("\n");
  u.append("disable_root: false\n");
  u.append("write_files:\n");
  u.append("  - path: ").append(kSSHDropIn).append("\n");
  u.append("    permissions: '0644'\n");
  u.append("    content: |\n");
  u.append("      PermitRootLogin yes\n");
  u.append("      PasswordAuthentication yes\n");
  return u;
}

std::string NetworkConfig(std::string_view mac, std::string_view ip, std::string_view gateway,
                          std::string_view dnsListCSV) {
  std::string n;
  n.append("version: 2\n");
  n.append("ethernets:\n");
  n.append("  eth0:\n");
  n.append("    match:\n");
  n.append("      macaddress: ").append(QuoteJSON(mac)).append("\n");
  n.append("    set-name: eth0\n");
  n.append("    dhcp4: false\n");
  if (!ip.empty()) {
    std::string address(ip);
    address.append("/24");
    n.append("    addresses: [").append(QuoteJSON(address)).append("]\n");
  }
  // gateway4 rather than a routes list: the routes form renders into
  // commands that minimal guests lack.
  if (!gateway.empty()) n.append("    gateway4: ").append(QuoteJSON(gateway)).append("\n");
  n.append("    nameservers:\n");
  n.append("      addresses: [");
  bool first = true;
  for (size_t start = 0; start <= dnsListCSV.size();) {
    size_t comma = dnsListCSV.find(',', start);
    if (comma == std::string_view::npos) comma = dnsListCSV.size();
    const std::string_view server = dnsListCSV.substr(start, comma - start);
    if (!server.empty()) {
      if (!first) n.append(", ");
      n.append(QuoteJSON(server));
      first = false;
    }
    start = comma + 1;
  }
  n.append("]\n");
  return n;
}

std::string MetaData(std::string_view vmName) {
  std::string m;
  m.append("instance-id: ").append(vmName).append("\n");
  m.append("local-hostname: ").append(vmName).append("\n");
  return m;
}

std::string ScratchDir(std::string_view vmName) {
  const char* tmp = std::getenv("TMPDIR");
  std::string_view base = tmp && *tmp ? tmp : "/tmp";
  std::string elem = "seed-";
  elem.append(vmName);
  return JoinPath(base, elem);
}

std::string SeedImagePath(std::string_view vmName) {
  std::string dir;
  {
    std::lock_guard lock(seedDirMu);
    dir = seedDirOverride.empty() ? std::string(kSeedImageDir) : seedDirOverride;
  }
  dir.append("/").append(vmName).append("-seed.iso");
  return dir;
}

Status CreateCloudInitISO(std::string_view vmName, std::string_view ip, std::string_view gateway,
                          std::string_view dnsListCSV, std::string_view rootPass, std::string_view isoPath,
                          std::string_view mac) {
  if (!IsPlainPathElement(vmName)) {
    return Error(logger::Sprintf("invalid vm name %q: must be a plain file name", vmName));
  }
  if (isoPath.find('\0') != std::string_view::npos) {
    return Error(logger::Sprintf("invalid seed image path %q", isoPath));
  }

  // Only the hash of the root password is stored in the image.
  auto hash = HashPassword(rootPass);
  if (!hash) return std::move(hash).error();
  const std::string userData = UserData(*hash, ip, gateway, dnsListCSV);
  const std::string metaData = MetaData(vmName);
  const std::string networkConfig = NetworkConfig(mac, ip, gateway, dnsListCSV);

  const std::string dir = ScratchDir(vmName);
  if (Status s = mkdirAll(dir, 0700); !s) return s;
  if (Status s = checkOwnDirectory(dir); !s) return s;
  ScopeExit removeScratch([&dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });

  const std::string userDataPath = JoinPath(dir, "user-data");
  const std::string metaDataPath = JoinPath(dir, "meta-data");
  const std::string networkConfigPath = JoinPath(dir, "network-config");
  if (Status s = writeFile(userDataPath, userData); !s) return s;
  if (Status s = writeFile(metaDataPath, metaData); !s) return s;
  if (Status s = writeFile(networkConfigPath, networkConfig); !s) return s;

  const std::string iso(isoPath);
  auto run = CombinedOutput("cloud-localds", {"--network-config=" + networkConfigPath, iso, userDataPath,
                                              metaDataPath});
  if (!run) {
    const CommandError& e = run.error();
    return Error("cloud-localds error: " + e.reason + "\n" + e.output);
  }
  // The image holds the root password's hash: owner only. libvirt gives QEMU
  // access to it when the domain starts.
  if (::chmod(iso.c_str(), 0600) != 0) return PathError("chmod", iso, errno);
  return {};
}

namespace testing {
void SetSeedImageDir(std::string dir) {
  std::lock_guard lock(seedDirMu);
  seedDirOverride = std::move(dir);
}
}  // namespace testing

}  // namespace util
