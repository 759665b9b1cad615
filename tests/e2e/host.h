// What the suite knows about the host: the libvirt daemons started by
// scripts/libvirt-start.sh, the suite's names and temporary directory, and
// the checks an operator would make with virsh and ls.
//
//   std::string name = suiteName("create");        // "agente2e-<pid>-create"
//   virsh({"domstate", name}).output               // "running\n\n"
//   stopLibvirtd(); startLibvirtd();               // the daemon the script started
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command.h"

namespace e2e {

inline constexpr const char* kLocalURI = "qemu:///system";
// Domains of the suite carry this prefix; scripts/libvirt-stop.sh removes
// leftovers with it.
inline constexpr const char* kDomainPrefix = "agente2e-";

// "agente2e-<pid>-<what>": unique per run, one plain path element.
std::string suiteName(const std::string& what);

// The suite's temporary directory (mode 0711, so that QEMU can reach disks in
// it), made by the test environment and removed at its end.
const std::string& suiteDir();
void setSuiteDir(std::string dir);

// virsh against `uri` (the local daemon by default).
CommandOutput virsh(const std::vector<std::string>& args, const std::string& uri = kLocalURI);

// "running", "shut off", ... or "" when the domain does not exist.
std::string domainState(const std::string& name, const std::string& uri = kLocalURI);

// The domain's XML with secrets (VNC password) as libvirt holds it.
std::string domainXML(const std::string& name, const std::string& uri = kLocalURI);

// Names of the snapshots of a domain.
std::vector<std::string> snapshotNames(const std::string& name, const std::string& uri = kLocalURI);

// Domains of this run (prefix and pid) still defined on `uri`.
std::vector<std::string> suiteDomains(const std::string& uri = kLocalURI);

// Destroys and undefines a domain with its snapshot metadata; no error if absent.
void removeDomain(const std::string& name, const std::string& uri = kLocalURI);

// PIDs of QEMU processes whose guest name is one of this run's.
std::vector<int> suiteQemuProcesses();

// An empty qcow2 disk of 1 GiB made with qemu-img; returns its path.
std::string makeEmptyDisk(const std::string& dir, const std::string& name);

// The state directory of scripts/libvirt-start.sh (AGENT_E2E_STATE or
// /run/agent-e2e), and what it recorded.
std::string stateDir();
// The PID of the libvirtd the script started, when it started one.
std::optional<int> startedLibvirtdPid();
// URI of the migration peer and the shared directory, when the script made them.
std::optional<std::string> peerURI();
std::optional<std::string> sharedDir();

// Stops the libvirtd that the start script started (SIGTERM, waits until it
// has ended) and starts it again with the start script.
bool stopLibvirtd();
bool startLibvirtd();

bool fileExists(const std::string& path);
// Permission bits of a file, or -1 when it does not exist.
int fileMode(const std::string& path);
std::string readFile(const std::string& path);

}  // namespace e2e
