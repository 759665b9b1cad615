// The snapshot document handed to libvirt.
#include "tasks/snapshot_xml.h"

#include "util/xml_escape.h"

namespace tasks {

std::string snapshotXML(std::string_view snapshotName) {
  // Starts with a line feed and has none after the closing tag.
  std::string xml = "\n<domainsnapshot>\n  <name>";
  xml += util::xmlEscape(snapshotName);
  xml += "</name>\n  <description>Snapshot created by Olvane</description>\n</domainsnapshot>";
  return xml;
}

}  // namespace tasks
