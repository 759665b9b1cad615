// The cloud-init seed image of a new machine, and the values it is made of.
//
//   auto gw = tasks::gatewayFor("10.0.0.15");         // "10.0.0.1"; nullopt for "10.0.0"
//   std::string iso = tasks::seedImagePath(env.seedImageDir, "vm1");  // <dir>/vm1-seed.iso
//   util::Status s = tasks::CreateCloudInitISO("vm1", "10.0.0.15", *gw, tasks::kDNSServers,
//                                              rootPass, iso);
//   // s.error().text(): "cloud-localds error: exit status 1\n<its output>", ...
//
// CreateCloudInitISO writes "user-data" and "meta-data" into the scratch
// directory $TMPDIR/seed-<name> (or /tmp/seed-<name>), runs `cloud-localds`
// from PATH to build the image, and removes the scratch directory on every
// way out. An existing scratch directory is reused only when it is a real
// directory of the agent's own user, and symbolic links in place of the two
// files are not followed. The root password is stored in user-data only as
// its SHA-512 crypt hash, and the finished image is made readable by its
// owner alone.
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
// given (a crypt hash there).
std::string userData(std::string_view rootPassword, std::string_view ip, std::string_view gateway,
                     std::string_view dnsListCSV);

// The meta-data text.
std::string metaData(std::string_view vmName);

// $TMPDIR (when set and non-empty, else /tmp) joined with "seed-<vmName>".
std::string scratchDir(std::string_view vmName);

// Where the seed image of `vmName` goes: "<seedImageDir>/<vmName>-seed.iso".
std::string seedImagePath(std::string_view seedImageDir, std::string_view vmName);

// Builds the seed image at `isoPath`. Fails without touching anything when
// `vmName` is not one plain path element.
[[nodiscard]] util::Status CreateCloudInitISO(std::string_view vmName, std::string_view ip, std::string_view gateway,
                                              std::string_view dnsListCSV, std::string_view rootPass,
                                              std::string_view isoPath);

}  // namespace tasks
