// The snapshot document handed to libvirt by the snapshot_vm task.
//
//   tasks::snapshotXML("nightly") ==
//     "\n<domainsnapshot>\n  <name>nightly</name>\n"
//     "  <description>Snapshot created by Olvane</description>\n</domainsnapshot>"
// The name is XML-escaped, so markup in it cannot change the document; names
// without &, <, >, ' or " come out byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tasks {

std::string snapshotXML(std::string_view snapshotName);

}  // namespace tasks
