// The cloud-init seed image of a new machine, and the values it is made of.
//
//   auto gw = tasks::gatewayFor("10.0.0.15");         // "10.0.0.1"; nullopt for "10.0.0"
//   std::string iso = tasks::seedImagePath(env.seedImageDir, "vm1");  // <dir>/vm1-seed.iso
//   util::Status s = tasks::CreateCloudInitISO("vm1", "10.0.0.15", *gw, tasks::kDNSServers,
//                                              rootPass, iso, "52:54:00:3f:a1:07");
//   // s.error().text(): "cloud-localds error: exit status 1\n<its output>", ...
//
// CreateCloudInitISO writes "user-data", "meta-data" and "network-config" into
// the scratch directory $TMPDIR/seed-<name> (or /tmp/seed-<name>), runs
// `cloud-localds --network-config=...` from PATH to build the image, and
// removes the scratch directory on every way out. An existing scratch
// directory is reused only when it is a real directory of the agent's own
// user, and symbolic links in place of the files are not followed. The root
// password is stored in user-data only as its SHA-512 crypt hash, and the
// finished image is made readable by its owner alone.
//
// cloud-init's NoCloud source takes the network only from network-config and
// ignores the network block of user-data (kept there as the panel knows the
// file). network-config finds the card by the MAC address that the domain
// document gives it and names it eth0, whatever the guest's own naming scheme
// would call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tasks {

// The DNS servers given to every new machine.
inline constexpr std::string_view kDNSServers = "8.8.8.8,8.8.4.4";

// The address with its last of four "."-separated pieces replaced by 1; the
// pieces need not be numbers. nullopt unless there are exactly four pieces.
std::optional<std::string> gatewayFor(std::string_view ip);

// The user-data text; `rootPassword` goes into chpasswd's list as it is
// given (a crypt hash there). After the twenty lines that the panel knows
// come the lines that let root log in over SSH with that password on stock
// cloud images (Debian's sshd refuses root password log-ins by default): root
// stays enabled, and an sshd drop-in that sorts before the images' own allows
// root and password log-ins (ssh_pwauth restarts sshd).
std::string userData(std::string_view rootPassword, std::string_view ip, std::string_view gateway,
                     std::string_view dnsListCSV);

// Where userData puts its sshd drop-in in the guest.
inline constexpr std::string_view kSSHDropIn = "/etc/ssh/sshd_config.d/00-root-password-login.conf";

// The network-config text (network configuration version 2): the card with
// `mac` is renamed eth0 and gets `ip`/24, `gateway` as its default route and
// the servers of `dnsListCSV`. Values are written as quoted YAML strings; an
// empty `ip` leaves out the address and an empty `gateway` the route.
std::string networkConfig(std::string_view mac, std::string_view ip, std::string_view gateway,
                          std::string_view dnsListCSV);

// The meta-data text.
std::string metaData(std::string_view vmName);

// $TMPDIR (when set and non-empty, else /tmp) joined with "seed-<vmName>".
std::string scratchDir(std::string_view vmName);

// Where the seed image of `vmName` goes: "<seedImageDir>/<vmName>-seed.iso".
std::string seedImagePath(std::string_view seedImageDir, std::string_view vmName);

// Builds the seed image at `isoPath`; `mac` is the address of the machine's
// network card. Fails without touching anything when `vmName` is not one
// plain path element.
[[nodiscard]] util::Status CreateCloudInitISO(std::string_view vmName, std::string_view ip, std::string_view gateway,
                                              std::string_view dnsListCSV, std::string_view rootPass,
                                              std::string_view isoPath, std::string_view mac);

}  // namespace tasks
