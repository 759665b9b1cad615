// Go-style verbs of the log formats.
#include "logger/format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/result.h"

namespace {

using logger::FormatDouble;
using logger::Quote;
using logger::Sprintf;

// The table pins where the shortest form turns to exponent notation: 123456 stays plain but
// 1234567 and 1e6 do not, and 0.0001 stays plain while 0.00001 becomes 1e-05. The exponent always
// has a sign and at least two digits, and negative zero keeps its sign.
TEST(FormatDouble, ShortestFormLikeThePanelSeesIt) {
  const std::pair<double, const char*> cases[] = {
      {2, "2"},           {2048, "2048"},         {1e6, "1e+06"},   {123456, "123456"},
      {1234567, "1.234567e+06"}, {0.5, "0.5"},    {1024.7, "1024.7"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-2.9, "-2.9"},         {0, "0"},         {1e21, "1e+21"},
      {1.5e300, "1.5e+300"}, {100, "100"},        {-0.0, "-0"},
  };
  // Streaming d into the failure adds the input value to the message, so a failing row can be
  // found in the table.
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDouble(d), want) << d;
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
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("[%s] retrieved VNC port %d", "t1", 5900), "[t1] retrieved VNC port 5900");
  EXPECT_EQ(Sprintf("%q", std::string("a b")), "\"a b\"");
  EXPECT_EQ(Sprintf("100%% %d", -7), "100% -7");
  // The 0 flag pads with zeros to the width, so 3 becomes 03.
  EXPECT_EQ(Sprintf("Error #%02d: %s", 3, "x"), "Error #03: x");
  // A width right-aligns by default, and the minus flag pads on the right instead.
  EXPECT_EQ(Sprintf("%3d|%-3d|", 5, 5), "  5|5  |");
  EXPECT_EQ(Sprintf("%v %v", util::Error("boom"), true), "boom true");
  // The largest uint64 prints unsigned, not wrapped to a negative value.
  EXPECT_EQ(Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615");
  // A verb with no argument left prints a marker instead of failing.
  EXPECT_EQ(Sprintf("%s"), "%!s(MISSING)");
  // An unused argument is appended with its type and value.
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA int=1)");
}

TEST(FormatValue, PayloadLikeGoMaps) {
  auto p = nlohmann::json::parse(
      R"({"ram":2048.0,"name":"vm1","cpu":2.0,"big":1000000.0,"flag":true,"none":null,
          "list":[1.0,"a",[2.0]],"obj":{"b":1.5,"a":"x"}})");
  // Object keys come out sorted (big before cpu before flag), not in parse order. Whole floats
  // such as 2048.0 drop the fraction, null prints as <nil>, and nested arrays and objects recurse.
  EXPECT_EQ(Sprintf("payload=%v", p),
            "payload=map[big:1e+06 cpu:2 flag:true list:[1 a [2]] name:vm1 none:<nil> "
            "obj:map[a:x b:1.5] ram:2048]");
  EXPECT_EQ(Sprintf("%v", nlohmann::json::object()), "map[]");
}

}  // namespace

namespace {
// Like the hypervisor error: its text is built on every call.
struct TextByValue {
  std::string text() const { return std::string(64, 'x') + " built on demand"; }
};
}  // namespace

TEST(Sprintf, ValueWhoseTextIsATemporary) {
  // The result must hold the whole text. The formatter therefore has to use each string that
  // text() returns before that temporary is destroyed.
  EXPECT_EQ(Sprintf("err: %v", TextByValue{}), "err: " + std::string(64, 'x') + " built on demand");
}

namespace {

// The logger's fast path: the same text as Sprintf, or a refusal.
template <class... A>
std::optional<std::string> plain(const logger::Format& f, size_t room, const A&... args) {
  std::string buf(room, '\0');
  char* p = buf.data();
  // TryFormatPlain moves p forward as it writes and returns false when it declines.
  if (!logger::TryFormatPlain(p, buf.data() + room, f,
                              std::initializer_list<logger::Arg>{logger::Arg(logger::ArgSource(args))...})) {
    return std::nullopt;
  }
  // Only the bytes from the start up to the advanced p are the output; the rest of the zero-filled
  // room is dropped.
  return std::string(buf.data(), p);
}

TEST(TryFormatPlain, SameTextAsSprintfOrDeclines) {
  static constexpr logger::Format kTask("[%s] задача принята: type=%q vm_id=%d");
  // The fast path is checked against Sprintf rather than a fixed string. Non-ASCII literal text in
  // the format and a %q on plain ASCII are both accepted.
  EXPECT_EQ(plain(kTask, 256, "t1", "create_vm", 7), Sprintf(kTask.text(), "t1", "create_vm", 7));
  EXPECT_EQ(plain(kTask, 256, std::string("t2"), std::string_view("x y"), -42),
            Sprintf(kTask.text(), "t2", "x y", -42));

  static constexpr logger::Format kNums("%d|%d|%v|%d|%v|");
  // These are the widest signed and unsigned values and a uint8. %v prints integers like %d.
  EXPECT_EQ(plain(kNums, 256, 0, INT64_MIN, INT64_MAX, UINT64_MAX, uint8_t{9}),
            "0|-9223372036854775808|9223372036854775807|18446744073709551615|9|");
  EXPECT_EQ(plain(logger::Format("%v: %s"), 64, util::Error("boom"), "x"), "boom: x");
  EXPECT_EQ(plain(logger::Format("no verbs, только текст"), 64), "no verbs, только текст");
  EXPECT_EQ(plain(logger::Format(""), 1), "");

  // Everything else is left to the general formatter.
  static constexpr logger::Format kQ("%q");
  // %q is taken only when no byte needs an escape, so each of these is refused.
  for (const char* text : {"адрес", "a\"b", "a\\b", "tab\there"}) EXPECT_EQ(plain(kQ, 64, text), std::nullopt) << text;
  EXPECT_EQ(plain(logger::Format("%d"), 64, "text"), std::nullopt);
  EXPECT_EQ(plain(logger::Format("%s"), 64, 5), std::nullopt);
  EXPECT_EQ(plain(logger::Format("%q"), 64, 5), std::nullopt);
  // Floats, bools and JSON go through the general formatter even under %v.
  EXPECT_EQ(plain(logger::Format("%v"), 64, 1.5), std::nullopt);
  EXPECT_EQ(plain(logger::Format("%v"), 64, true), std::nullopt);
  EXPECT_EQ(plain(logger::Format("%v"), 64, nlohmann::json::object()), std::nullopt);
  EXPECT_EQ(plain(logger::Format("%s %s"), 64, "one"), std::nullopt);  // missing
  EXPECT_EQ(plain(logger::Format("%s"), 64, "one", 2), std::nullopt);  // extra
  EXPECT_EQ(plain(logger::Format("100%%"), 64), std::nullopt);
  EXPECT_EQ(plain(logger::Format("%5d"), 64, 1), std::nullopt);
  EXPECT_EQ(plain(logger::Format("%s %s %s %s %s %s %s %s"), 64, "1", "2", "3", "4", "5", "6", "7", "8"),
            std::nullopt);  // more verbs than a Format splits
  // Text that does not fit the room given.
  EXPECT_EQ(plain(logger::Format("%s!"), 3, "abc"), std::nullopt);
  EXPECT_EQ(plain(logger::Format("%s!"), 3, "ab"), "ab!");
  // One byte would hold "1", yet 8 bytes of room is still refused.
  EXPECT_EQ(plain(logger::Format("%d"), 8, 1), std::nullopt);  // room for the longest number is asked
}

// Every digit count, at both of its ends.
TEST(PutDecimal, EveryDigitCount) {
  std::vector<uint64_t> values = {0, UINT64_MAX};
  // The bound p <= UINT64_MAX / 10 keeps p *= 10 from overflowing. The last p is 1e18, which adds
  // 1e19 - 1 and 1e19, so with 0 and UINT64_MAX every length from 1 to 20 digits is covered.
  for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    values.push_back(p * 10 - 1);
    values.push_back(p * 10);
  }
  for (const uint64_t v : values) {
    char buf[logger::kMaxDecimal + 1];
    char* const end = logger::PutDecimal(buf, v);
    EXPECT_EQ(std::string(buf, end), std::to_string(v));
  }
}

// Every byte value at every place of a word and of the tail after it: taken
// as it is exactly when it is printable ASCII other than '"' and '\\'.
TEST(PutPlainQuoted, DeclinesEveryByteThatNeedsEscape) {
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    const bool plain = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    for (size_t at = 0; at < 11; ++at) {
      std::string text(11, 'a');
      text[at] = static_cast<char>(c);
      char buf[32];
      char* w = buf;
      const bool taken = logger::PutPlainQuoted(w, buf + sizeof buf, text);
      // ASSERT stops at the first wrong byte instead of repeating the failure across all 2816
      // cases.
      ASSERT_EQ(taken, plain) << "byte " << b << " at " << at;
      if (taken) {
        // When the fast path takes a text, its output must match the general Quote exactly.
        EXPECT_EQ(std::string(buf, w), logger::Quote(text));
      }
    }
  }
}

}  // namespace
