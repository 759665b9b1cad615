// Lexical cleaning and joining of paths, and the plain-element rule.
#include "util/lexical_path.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(LexicalPath, Clean) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},           {"//", "/"},
      {"/var/tmp/", "/var/tmp"}, {"/var//tmp/./x", "/var/tmp/x"}, {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},     {"/a/../..", "/"},    {"a/../..", ".."},
      {"../../a/b/..", "../../a"}, {"./", "."}, {"a/./b/", "a/b"},
      {"abc/def/../../..", ".."}, {"x/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(LexicalPath, Join) {
  EXPECT_EQ(joinPath("/var/tmp/", "seed-vm1"), "/var/tmp/seed-vm1");
  EXPECT_EQ(joinPath("/tmp", "seed-vm1"), "/tmp/seed-vm1");
  EXPECT_EQ(joinPath("/x/./y/..//", "seed-a"), "/x/seed-a");
  EXPECT_EQ(joinPath("rel", "seed-a"), "rel/seed-a");
  EXPECT_EQ(joinPath("", "a/"), "a");
  EXPECT_EQ(joinPath("/a/", ""), "/a");
  EXPECT_EQ(joinPath("", ""), "");
}

TEST(LexicalPath, PlainElement) {
  for (const char* ok : {"vm1", "a.b", "...", ".x", "имя"}) EXPECT_TRUE(isPlainPathElement(ok)) << ok;
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(isPlainPathElement(bad)) << bad;
  }
}

}  // namespace
}  // namespace util
