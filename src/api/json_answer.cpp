// Compact JSON text of answer objects.
#include "api/json_answer.h"

#include <charconv>
#include <cmath>

#include "util/json_text.h"

namespace api {
namespace {

void appendDouble(std::string& out, double d) {
  // JSON has no literal for NaN or the infinities.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const double a = std::fabs(d);
  // Zero always takes the fixed form. For example, 123.5 gives "123.5", 1e21 gives "1e+21", and
  // 5e-7 gives "5e-07", which is trimmed below. With no precision given, to_chars writes the
  // shortest text that reads back as the same double.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // e-07 -> e-7, as the panel's own writer prints it.
    const size_t n = t.size();
    // Only a single leading zero is dropped from a negative two-digit exponent: "5e-07" becomes
    // "5e-7", while "1e-100" stays as it is. Positive exponents here are at least 21, so they
    // never start with 0.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out += t[n - 1];
      return;
    }
  }
  out.append(t);
}

}  // namespace

void appendJSONText(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {  // std::map: byte order
        if (!first) out += ',';
        first = false;
        util::appendJSONString(out, k);
        out += ':';
        // Recurses once per nesting level, so the call depth follows the depth of the value.
        appendJSONText(out, item);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        appendJSONText(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      util::appendJSONString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      appendDouble(out, v.get<double>());
      return;
    default:  // null, discarded, binary
      out += "null";
      return;
  }
}

std::string jsonText(const nlohmann::json& value) {
  std::string out;
  appendJSONText(out, value);
  return out;
}

}  // namespace api
