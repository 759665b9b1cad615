// Error texts of system calls and XML escaping.
#include <cerrno>

#include <gtest/gtest.h>

#include "util/syserror.h"
#include "util/xml_escape.h"

// pathError gives "op path: reason", where the reason is the system message for the errno in lower
// case, the same text errnoText returns.
TEST(SysError, LowerCaseReasonAfterOpAndPath) {
  EXPECT_EQ(util::pathError("remove", "/x", ENOENT).text(), "remove /x: no such file or directory");
  EXPECT_EQ(util::pathError("mkdir", "/ro/d", EROFS).text(), "mkdir /ro/d: read-only file system");
  EXPECT_EQ(util::errnoText(EACCES), "permission denied");
  EXPECT_EQ(util::errnoText(ENOTEMPTY), "directory not empty");
}

// Only the five markup characters are replaced; digits, "-", "_", ".", "/" and non-ASCII UTF-8
// bytes pass through unchanged.
TEST(XmlEscape, MarkupCharactersOnly) {
  EXPECT_EQ(util::xmlEscape("vm-01_a.b"), "vm-01_a.b");
  EXPECT_EQ(util::xmlEscape("a<b>&'\""), "a&lt;b&gt;&amp;&apos;&quot;");
  EXPECT_EQ(util::xmlEscape("/var/lib/libvirt/images/вм.qcow2"), "/var/lib/libvirt/images/вм.qcow2");
}
