// Go-style printf formatting for log lines and error texts.
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/utf8.h"

namespace util {
namespace {

// Printable in the sense of Go's strconv.IsPrint, for the characters that
// matter in practice: controls, format characters, separators other than the
// plain space, private use.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Everything from 0xF0000 up is unprintable, which covers the supplementary private use planes.
  if (r >= 0xF0000) return false;
  return true;
}

// Writes exactly `digits` lowercase hex digits, most significant first, e.g. 0x1F600 with 8 gives
// "0001f600".
void appendHex(std::string& out, unsigned v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

// Counts bytes that are not UTF-8 continuation bytes, so "héllo" (6 bytes) counts 5 and widths are
// in characters.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A width of -1 means none was given.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false;
  int width = -1;
  char verb = 'v';
};

// The minus flag wins over zero, and zero padding applies only to numeric bodies. With width 5 and
// zero set, "-42" becomes "-0042".
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  if (sp.width < 0) {
    out += body;
    return;
  }
  const size_t len = runeCount(body);
  if (len >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width) - len;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body, 0, signLen);
    out.append(fill, '0');
    out.append(body, signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// A negative sign wins over plus, and plus wins over space.
std::string signed_(const Spec& sp, std::string digits, bool negative) {
  if (negative) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string kindName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kText: return "string";
    case Arg::Kind::kInt: return "int";
    case Arg::Kind::kUint: return "uint";
    case Arg::Kind::kDouble: return "float64";
    case Arg::Kind::kBool: return "bool";
  }
  return "?";
}

std::string defaultForm(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kText: return std::string(a.text());
    case Arg::Kind::kInt: return std::to_string(a.i());
    case Arg::Kind::kUint: return std::to_string(a.u());
    case Arg::Kind::kDouble: return formatDouble(a.d());
    case Arg::Kind::kBool: return a.b() ? "true" : "false";
  }
  return {};
}

void formatOne(std::string& out, const Spec& sp, const Arg& a) {
  switch (sp.verb) {
    case 'd': {
      if (a.kind() == Arg::Kind::kInt) {
        const int64_t v = a.i();
        // Negating in unsigned arithmetic also handles the most negative int64, whose magnitude
        // has no positive int64.
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        pad(out, signed_(sp, std::to_string(mag), v < 0), sp, true);
      } else if (a.kind() == Arg::Kind::kUint) {
        pad(out, signed_(sp, std::to_string(a.u()), false), sp, true);
      } else {
        // A wrong kind gives Go-style text such as %!d(string=abc) and still uses up the argument.
        out += "%!d(" + kindName(a) + "=" + defaultForm(a) + ")";
      }
      return;
    }
    case 'q':
      // Any kind is quoted through its default form, so an int 5 gives "5" in quotes. The zero
      // flag is ignored because the body is not numeric.
      pad(out, quote(defaultForm(a)), sp, false);
      return;
    case 's':
    case 'v':
      if (a.kind() == Arg::Kind::kText) {
        pad(out, a.text(), sp, false);  // no copy for the common case
      } else {
        // Non-text values are padded as numeric, so %05v of true gives "0true".
        pad(out, defaultForm(a), sp, true);
      }
      return;
    default:
      // An unknown verb such as %x gives %!x(int=5) and uses up the argument.
      out += std::string("%!") + sp.verb + "(" + kindName(a) + "=" + defaultForm(a) + ")";
  }
}

}  // namespace

std::string formatArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  appendFormat(out, format, args);
  return out;
}

void appendFormat(std::string& out, std::string_view format, std::span<const Arg> args) {
  const char* p = format.data();
  const char* const end = p + format.size();
  size_t next = 0;
  while (p != end) {
    // Literal text up to the next verb, in one piece.
    const char* pct = static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
    if (pct == nullptr) {
      out.append(p, static_cast<size_t>(end - p));
      break;
    }
    if (pct != p) out.append(p, static_cast<size_t>(pct - p));
    p = pct + 1;
    // A lone trailing '%' gives %!(NOVERB).
    if (p == end) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and may repeat; '#' is accepted and has no effect. Because a
    // leading '0' is read here, "%05d" means the zero flag plus width 5.
    for (; p != end; ++p) {
      const char f = *p;
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else if (f == '#') continue;
      else break;
    }
    while (p != end && *p >= '0' && *p <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (*p - '0');
      ++p;
    }
    if (p == end) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = *p++;
    // "%%" writes one '%' without using an argument, and any flags or width before it are dropped.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // The verb is still consumed, so later verbs report MISSING too.
    if (next >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    formatOne(out, sp, args[next++]);
  }
  // Leftover arguments are listed, e.g. format "x" with 1 and "a" gives x%!(EXTRA int=1,
  // string=a).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += kindName(args[k]) + "=" + defaultForm(args[k]);
    }
    out += ")";
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Plain printable ASCII is copied in runs.
    size_t end = i;
    while (end < s.size()) {
      const auto c = static_cast<unsigned char>(s[end]);
      // The unsigned wrap makes one comparison accept only 0x20..0x7E. The run also stops at a
      // quote or backslash, which need escaping.
      if (c - 0x20u >= 0x5Fu || c == '"' || c == '\\') break;
      ++end;
    }
    if (end > i) {
      out.append(s, i, end - i);
      i = end;
      if (i == s.size()) break;
    }
    char32_t r = 0;
    const size_t n = decodeUTF8(s, i, r);
    // A length of 0 is treated as an invalid byte: it is written as \xNN and skipped one byte at a
    // time.
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
}

std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = negative ? "-" : "";
  // An exponent below -4 or at least 6 keeps the exponential form with at least two exponent
  // digits, e.g. 1e6 gives "1e+06" and 1.5e-7 gives "1.5e-07".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
  }
  if (exp >= 0) {
    // 1234.5 (digits "12345", exponent 3) splits after 4 digits into "1234.5". 120 (digits "12",
    // exponent 2) is filled with zeros to "120". Zero comes through here as "0", and -0.0 as "-0".
    const size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen);
    }
    return out;
  }
  // 0.00123 (digits "123", exponent -3) becomes "0." plus 2 zeros plus "123".
  out += "0.";
  out.append(static_cast<size_t>(-exp - 1), '0');
  out += digits;
  return out;
}

}  // namespace util
