// The exact bytes of JSON answers and of escaped JSON strings.
#include <string>

#include <gtest/gtest.h>

#include "api/json_answer.h"
#include "util/json_text.h"

namespace {

using nlohmann::json;

TEST(JSONString, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"pong", R"("pong")"},
      {"", R"("")"},
      {"неверный JSON", R"("неверный JSON")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\u0008\u000c")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours stay as they are
      {"\xF0\x9F\x98\x80 \xE2\x82\xAC", "\"\xF0\x9F\x98\x80 \xE2\x82\xAC\""},
      // Invalid UTF-8: each bad byte is one U+FFFD.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},          // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  // The input is printed beside a failure, so the failing case is visible among all the others.
  for (const auto& [in, want] : cases) EXPECT_EQ(util::quoteJSON(in), want) << in;
}

TEST(JSONString, ShortBackspaceAndFormFeedWhenAsked) {
  EXPECT_EQ(util::quoteJSON("\b\f\x01<", {.shortBackspaceFormFeed = true}), R"("\b\f\u0001\u003c")");
  std::string out = "x=";
  // appendJSONString adds the quoted value after what `out` already holds instead of replacing it.
  util::appendJSONString(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

TEST(JSONAnswer, CompactObjectsWithKeysInByteOrder) {
  // jsonText renders without any whitespace and sorts keys by raw byte value. 'B' (0x42) comes
  // before '_' (0x5F), which comes before lowercase letters, and "é" comes last because its UTF-8
  // lead byte is above 0x7F.
  const std::pair<json, std::string> cases[] = {
      {json{{"status", "pong"}}, R"({"status":"pong"})"},
      {json{{"status", "queued"}}, R"({"status":"queued"})"},
      {json{{"error", "неподдерживаемый тип задачи"}}, R"({"error":"неподдерживаемый тип задачи"})"},
      {json::object(), "{}"},
      {json{{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}, {"_", 5}}, R"({"B":3,"_":5,"a":2,"b":1,"é":4})"},
      {json{{"k<", json::array({true, false, nullptr, "x&"})}}, R"({"k\u003c":[true,false,null,"x\u0026"]})"},
      {json{{"n", json{{"i", -7}, {"u", 18446744073709551615ull}}}}, R"({"n":{"i":-7,"u":18446744073709551615}})"},
      {json{{"d", json::array({2.0, 0.5, -1.25, 1e20, 1e21, 1e-6, 1e-7, 1.5e-7, 123456789.0, 0.0})}},
       R"({"d":[2,0.5,-1.25,100000000000000000000,1e+21,0.000001,1e-7,1.5e-7,123456789,0]})"},
  };
  // The doubles show where the notation switches. Integral values drop the decimal point, 1e20 is
  // written out in full but 1e21 uses an exponent, and 1e-6 stays fixed while 1e-7 does not. The
  // largest uint64 also prints exactly.
  for (const auto& [value, want] : cases) EXPECT_EQ(api::jsonText(value), want);
}

}  // namespace
