// Which OS image names the store accepts.
#include "images/image_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ImageName, Rule) {
  const std::string longest(255, 'a');
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"debian12", true},
      {"ubuntu-22.04_minimal", true},
      {"Дебиан", true},
      {"a b", true},
      {"x.", true},
      {longest, true},
      {longest + "a", false},  // over 255 bytes: no file name can hold it
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},  // also every staging directory
      {".debian.staging-0123456789abcdef", false},
      {"-rf", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"img\n2025/03/07 11:05:09 x.cpp:1: forged", false},
      {"img\r", false},
      {"img\t", false},
      {"\x1b[31mred", false},
      {"del\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(images::isValidImageName(c.name), c.valid) << c.name;
}

}  // namespace
