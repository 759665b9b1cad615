// The VNC port out of live domain descriptions.
#include "tasks/vnc_port.h"

#include <gtest/gtest.h>

namespace tasks {
namespace {

TEST(VncPort, FromDescription) {
  struct {
    const char* xml;
    int64_t want;
  } cases[] = {
      {"<domain><devices><graphics type='vnc' port='5901' autoport='yes'/></devices></domain>", 5901},
      {"<domain type='kvm' id='3'><name>x</name><devices><disk/><graphics type='vnc' port=' 5902\n'/>"
       "</devices></domain>",
       5902},
      {"<domain><devices><graphics type='vnc' port='-1'/></devices></domain>", -1},
      {"<domain><devices><graphics type='vnc' port='+5903'/></devices></domain>", 5903},
      {"<domain><devices><graphics type='vnc' autoport='yes'/></devices></domain>", 0},
      {"<domain><devices><graphics type='vnc' port='59x'/></devices></domain>", 0},
      {"<domain><devices><graphics type='vnc' port=''/></devices></domain>", 0},
      {"<domain><devices><graphics type='vnc' port='99999999999999999999'/></devices></domain>", 0},
      {"<domain><graphics type='vnc' port='5904'/></domain>", 0},  // not inside <devices>
      {"<domain><devices><graphics type='vnc' port='5905'/></devices>", 0},  // does not parse
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vncPortFromXML(c.xml), c.want) << c.xml;
}

}  // namespace
}  // namespace tasks
