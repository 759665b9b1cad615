// Reading the VNC port from a running domain's live description.
//
//   tasks::vncPortFromXML("<domain><devices><graphics type='vnc' port='5901'/>...")  // 5901
//
// The port is the attribute "port" of <graphics> inside <devices> inside the
// root element, read as a decimal integer (blanks around it allowed). A
// document that does not parse, a missing element or attribute, or a value
// that is not an integer all give 0.
#pragma once

#include <cstdint>
#include <string_view>

namespace tasks {

int64_t vncPortFromXML(std::string_view xml);

}  // namespace tasks
