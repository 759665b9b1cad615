// Access line formatting.
#include "api/access_log.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "util/format.h"

namespace api {
namespace {

constexpr const char* kReset = "\033[0m";

// The 200-299 test comes first, so the 100-399 test only catches 1xx and 3xx codes. Codes below
// 100, and codes of 500 and above, fall through to the last colour.
const char* statusColor(int code) {
  if (code >= 200 && code < 300) return "\033[97;42m";  // green
  if (code >= 100 && code < 400) return "\033[90;47m";  // white
  if (code >= 400 && code < 500) return "\033[90;43m";  // yellow
  return "\033[97;41m";                                 // red
}

// Methods are compared case-sensitively. A method not in this list gets kReset, so with colour on
// it shows in the terminal's default colours.
const char* methodColor(std::string_view m) {
  if (m == "GET") return "\033[97;44m";      // blue
  if (m == "POST") return "\033[97;46m";     // cyan
  if (m == "PUT") return "\033[90;43m";      // yellow
  if (m == "DELETE") return "\033[97;41m";   // red
  if (m == "PATCH") return "\033[97;42m";    // green
  if (m == "HEAD") return "\033[97;45m";     // magenta
  if (m == "OPTIONS") return "\033[90;47m";  // white
  return kReset;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points, so
// columns line up around "µs": "12.345µs" is 9 bytes but 8 runes.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Width is measured in runes. A longer `s` is appended whole, never cut, and pushes the rest of
// the line to the right.
void padLeft(std::string& out, std::string_view s, size_t width) {
  for (size_t n = runeCount(s); n < width; ++n) out += ' ';
  out += s;
}

void padRight(std::string& out, std::string_view s, size_t width) {
  out += s;
  for (size_t n = runeCount(s); n < width; ++n) out += ' ';
}

// The fraction v / 10^prec with trailing zeros dropped (".12"), or "" when
// it is zero; v becomes the integer part.
std::string fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  // Reads the low `prec` digits from the least significant upward and skips zeros until the first
  // nonzero digit, which drops trailing zeros. For v = 1500000 and prec = 6, five zeros are
  // skipped, then 5 is kept, leaving v = 1 and ".5".
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  return print ? "." + digits : "";
}

bool validIP(std::string_view s) {
  // The 64-byte cap keeps the text plus its terminator within buf. inet_pton needs a
  // NUL-terminated string, hence the copy.
  if (s.empty() || s.size() > 64) return false;
  char buf[72];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  unsigned char addr[16];
  return ::inet_pton(AF_INET, buf, addr) == 1 || ::inet_pton(AF_INET6, buf, addr) == 1;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string shortDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // The negation is done in unsigned arithmetic, so even the most negative count yields its
  // magnitude without signed overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    const char* unit;
    int prec;
    // prec is the number of decimal digits below the unit: 12345ns becomes 12.345µs.
    if (u < 1'000) {
      unit = "ns", prec = 0;
    } else if (u < 1'000'000) {
      unit = "µs", prec = 3;
    } else {
      unit = "ms", prec = 6;
    }
    const std::string frac = fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // For 7201s, u becomes 7201 and gives "1s", then 120 minutes gives "0m1s", then 2 hours gives
    // "2h0m1s". Minutes are printed whenever hours are, even when zero.
    const std::string frac = fraction(u, 9);  // u is now whole seconds
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// The first entry of a proxy header when every entry is an IP address.
static std::optional<std::string> firstIfAllIPs(std::optional<std::string_view> header) {
  if (!header || header->empty()) return std::nullopt;
  std::string_view rest = *header;
  std::string_view first;
  // Each comma-separated item is trimmed and checked. One that is not an address rejects the whole
  // header, and the first item is returned only after the last item has passed.
  for (bool isFirst = true;; isFirst = false) {
    const size_t comma = rest.find(',');
    const std::string_view item = trimSpace(rest.substr(0, comma));
    // An empty item, such as one left by a trailing comma, fails validIP, so the whole header is
    // ignored.
    if (!validIP(item)) return std::nullopt;
    if (isFirst) first = item;
    if (comma == std::string_view::npos) return std::string(first);
    rest.remove_prefix(comma + 1);
  }
}

// X-Forwarded-For is tried before X-Real-IP, and either is used only when all its entries parse,
// so X-Real-IP may also hold a list. The socket peer is the fallback.
std::string clientIP(const Request& req, std::string_view peer) {
  if (auto ip = firstIfAllIPs(req.header("X-Forwarded-For"))) return *ip;
  if (auto ip = firstIfAllIPs(req.header("X-Real-IP"))) return *ip;
  return std::string(peer);
}

std::string formatAccessLine(const AccessRecord& rec, bool color) {
  std::string out;
  out.reserve(128);
  out += "[AGENT] ";

  const std::time_t t = std::chrono::system_clock::to_time_t(rec.end);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d - %02d:%02d:%02d |", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<size_t>(n));

  if (color) out += statusColor(rec.status);
  // %3d keeps the status three columns wide, so 200 is written as " 200 ".
  n = std::snprintf(buf, sizeof buf, " %3d ", rec.status);
  out.append(buf, static_cast<size_t>(n));
  if (color) out += kReset;
  out += "| ";

  auto latency = rec.latency;
  // duration_cast truncates, so a latency of 61.5s prints as "1m1s", not "1m1.5s".
  if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  padLeft(out, shortDuration(latency), 13);
  out += " | ";
  // 15 columns fit the longest IPv4 text. IPv6 addresses run past it and get no padding.
  padLeft(out, rec.clientIP, 15);
  out += " |";

  // The colour covers the spaces on both sides of the method, so the coloured block is nine
  // columns for any method of up to seven letters.
  if (color) out += methodColor(rec.method);
  out += ' ';
  padRight(out, rec.method, 7);
  out += ' ';
  if (color) out += kReset;
  out += ' ';
  // The path and query are joined with '?' only when a query exists, so a bare path has no
  // trailing '?'.
  out += util::quote(rec.rawQuery.empty() ? rec.path : rec.path + "?" + rec.rawQuery);
  out += '\n';

  for (size_t i = 0; i < rec.errors.size(); ++i) {
    // %02zu pads the number to two digits. A tenth error prints #10, and a hundredth widens the
    // field to three digits.
    n = std::snprintf(buf, sizeof buf, "Error #%02zu: ", i + 1);
    out.append(buf, static_cast<size_t>(n));
    out += rec.errors[i];
    out += '\n';
  }
  return out;
}

}  // namespace api
