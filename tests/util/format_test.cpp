// Go-style verbs of the log formats and error texts.
#include "util/format.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/result.h"

namespace {

using util::formatDouble;
using util::quote;
using util::format;

TEST(FormatDouble, ShortestFormLikeThePanelSeesIt) {
  const std::pair<double, const char*> cases[] = {
      {2, "2"},           {2048, "2048"},         {1e6, "1e+06"},   {123456, "123456"},
      {1234567, "1.234567e+06"}, {0.5, "0.5"},    {1024.7, "1024.7"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-2.9, "-2.9"},         {0, "0"},         {1e21, "1e+21"},
      {1.5e300, "1.5e+300"}, {100, "100"},        {-0.0, "-0"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDouble(d), want) << d;
}

TEST(Quote, GoStyleEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "\"\""},
      {"10.0.0", "\"10.0.0\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"адрес", "\"адрес\""},
      {"\u00a0\u2028", "\"\\u00a0\\u2028\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(Format, Verbs) {
  EXPECT_EQ(format("[%s] retrieved VNC port %d", "t1", 5900), "[t1] retrieved VNC port 5900");
  EXPECT_EQ(format("%q", std::string("a b")), "\"a b\"");
  EXPECT_EQ(format("100%% %d", -7), "100% -7");
  EXPECT_EQ(format("Error #%02d: %s", 3, "x"), "Error #03: x");
  EXPECT_EQ(format("%3d|%-3d|", 5, 5), "  5|5  |");
  EXPECT_EQ(format("%v %v", util::Error("boom"), true), "boom true");
  EXPECT_EQ(format("%d", uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(format("%s"), "%!s(MISSING)");
  EXPECT_EQ(format("x", 1), "x%!(EXTRA int=1)");
  EXPECT_EQ(format("%d|%d|%v|%d|%v|", 0, INT64_MIN, INT64_MAX, UINT64_MAX, uint8_t{9}),
            "0|-9223372036854775808|9223372036854775807|18446744073709551615|9|");
  EXPECT_EQ(format("%d %s %q %v", "text", 5, 5, 1.5), "%!d(string=text) 5 \"5\" 1.5");
}

}  // namespace

namespace {
// Like the hypervisor error: its text is built on every call.
struct TextByValue {
  std::string text() const { return std::string(64, 'x') + " built on demand"; }
};
}  // namespace

TEST(Format, ValueWhoseTextIsATemporary) {
  EXPECT_EQ(format("err: %v", TextByValue{}), "err: " + std::string(64, 'x') + " built on demand");
}
