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
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(LexicalPath, Join) {
  EXPECT_EQ(JoinPath("/var/tmp/", "seed-vm1"), "/var/tmp/seed-vm1");
  EXPECT_EQ(JoinPath("/tmp", "seed-vm1"), "/tmp/seed-vm1");
  EXPECT_EQ(JoinPath("/x/./y/..//", "seed-a"), "/x/seed-a");
  EXPECT_EQ(JoinPath("rel", "seed-a"), "rel/seed-a");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("/a/", ""), "/a");
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(LexicalPath, PlainElement) {
  for (const char* ok : {"vm1", "a.b", "...", ".x", "имя"}) EXPECT_TRUE(IsPlainPathElement(ok)) << ok;
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsPlainPathElement(bad)) << bad;
  }
}

}  // namespace
}  // namespace util
