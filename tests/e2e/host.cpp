// Host checks and daemon control for the end-to-end suite.
#include "host.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// Empty until setSuiteDir is called; suiteDir returns whatever was last set.
std::string gSuiteDir;

// Strips spaces, tabs, CR and LF from both ends. Empty or all-whitespace input gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Trims each line and drops blank ones, so the trailing empty lines that virsh prints yield no
// entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Reads a value recorded in stateDir(). A missing file and a file holding only whitespace both
// give nullopt.
std::optional<std::string> stateFile(const std::string& name) {
  std::string path = stateDir() + "/" + name;
  if (!fileExists(path)) return std::nullopt;
  std::string v = trim(readFile(path));
  if (v.empty()) return std::nullopt;
  return v;
}

// Includes this process's pid, so concurrent runs get different prefixes. For example, pid 4242
// gives "agente2e-4242-".
std::string runPrefix() { return std::string(kDomainPrefix) + std::to_string(getpid()) + "-"; }

}  // namespace

std::string suiteName(const std::string& what) { return runPrefix() + what; }

const std::string& suiteDir() { return gSuiteDir; }
void setSuiteDir(std::string dir) { gSuiteDir = std::move(dir); }

CommandOutput virsh(const std::vector<std::string>& args, const std::string& uri) {
  std::vector<std::string> argv{"virsh", "-c", uri};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each virsh call is bounded at 60 s, so a hung daemon ends the call instead of blocking the
  // test.
  return runCommand(argv, std::chrono::seconds(60));
}

std::string domainState(const std::string& name, const std::string& uri) {
  CommandOutput out = virsh({"domstate", name}, uri);
  // A non-zero status, as for an unknown domain, is reported as "".
  if (out.status != 0) return "";
  return trim(out.output);
}

std::string domainXML(const std::string& name, const std::string& uri) {
  // Only the output is returned; the exit status is not looked at.
  return virsh({"dumpxml", "--security-info", name}, uri).output;
}

std::vector<std::string> snapshotNames(const std::string& name, const std::string& uri) {
  CommandOutput out = virsh({"snapshot-list", "--name", name}, uri);
  if (out.status != 0) return {};
  return lines(out.output);
}

std::vector<std::string> suiteDomains(const std::string& uri) {
  std::vector<std::string> mine;
  for (const std::string& n : lines(virsh({"list", "--all", "--name"}, uri).output)) {
    // Keeps only names that start with this run's prefix, so domains of other runs on the same
    // daemon are left out.
    if (n.rfind(runPrefix(), 0) == 0) mine.push_back(n);
  }
  return mine;
}

void removeDomain(const std::string& name, const std::string& uri) {
  // Both results are ignored: destroy fails on a stopped domain, and both calls fail on an absent
  // one. The flags also drop snapshot metadata and any managed save image, which would otherwise
  // stop undefine.
  virsh({"destroy", name}, uri);
  virsh({"undefine", name, "--snapshots-metadata", "--managed-save"}, uri);
}

std::vector<int> suiteQemuProcesses() {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  // Matches this run's prefix after "guest=", the form in which QEMU's -name argument carries the
  // domain name.
  const std::string marker = "guest=" + runPrefix();
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Only all-digit names in /proc are processes. Entries such as "self" leave end on a non-digit
    // and are skipped.
    if (*end != '\0' || pid <= 0) continue;
    // Arguments in cmdline are separated by NUL bytes. Turning them into spaces lets find search
    // the whole command line. A process that ended meanwhile reads as empty and does not match.
    std::string cmdline = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find("qemu-system") != std::string::npos && cmdline.find(marker) != std::string::npos) {
      pids.push_back(static_cast<int>(pid));
    }
  }
  closedir(proc);
  return pids;
}

std::string makeEmptyDisk(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name + ".qcow2";
  // qcow2 allocates on write, so 1G is a virtual size, not space taken at once.
  CommandOutput out = runCommand({"qemu-img", "create", "-q", "-f", "qcow2", path, "1G"});
  if (out.status != 0) throw std::runtime_error("qemu-img: " + out.output);
  return path;
}

std::string stateDir() {
  const char* s = std::getenv("AGENT_E2E_STATE");
  // An empty variable is treated as unset.
  return (s != nullptr && *s != '\0') ? s : "/run/agent-e2e";
}

std::optional<int> startedLibvirtdPid() {
  std::optional<std::string> v = stateFile("libvirtd.pid");
  if (!v) return std::nullopt;
  // atoi gives 0 for non-numeric content, which is rejected below. kill with signal 0 sends
  // nothing; it only checks that the pid can be signalled, so a stale pid of an ended daemon gives
  // nullopt.
  int pid = std::atoi(v->c_str());
  if (pid <= 0 || kill(pid, 0) != 0) return std::nullopt;
  return pid;
}

std::optional<std::string> peerURI() { return stateFile("peer-uri"); }
std::optional<std::string> sharedDir() { return stateFile("shared-dir"); }

bool stopLibvirtd() {
  std::optional<int> pid = startedLibvirtdPid();
  if (!pid) return false;
  kill(*pid, SIGTERM);
  // Polls up to 300 times at 50 ms, about 15 s in all, before falling back to SIGKILL, a 200 ms
  // wait and a last check.
  for (int i = 0; i < 300; ++i) {
    if (kill(*pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(*pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return kill(*pid, 0) != 0;
}

bool startLibvirtd() {
  // AGENT_SOURCE_DIR is a macro fixed at build time. The script gets up to 150 s.
  CommandOutput out = runCommand({"bash", std::string(AGENT_SOURCE_DIR) + "/scripts/libvirt-start.sh"},
                                 std::chrono::seconds(150));
  return out.status == 0;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a dangling link counts as absent.
  return stat(path.c_str(), &st) == 0;
}

int fileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  // For example, st_mode 0100644 gives 0644.
  return static_cast<int>(st.st_mode & 07777);
}

std::string readFile(const std::string& path) {
  // Reads the whole file as bytes. A missing or unreadable file yields "".
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace e2e

