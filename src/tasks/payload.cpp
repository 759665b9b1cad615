// Reading payload keys the way every task handler does.
#include "tasks/payload.h"

#include <cmath>

#include "util/format.h"

namespace tasks {

// Arrays, null and scalar payloads are treated as having no keys at all, so readString and
// readFlag fall back to their defaults for them just as for a missing key.
const nlohmann::json* lookup(const Payload& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

std::string readString(const Payload& p, std::string_view key) {
  const nlohmann::json* v = lookup(p, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Takes lookup's result directly, so a missing key (nullptr) and a non-number value both give 0.0.
double f64(const nlohmann::json* v) { return v && v->is_number() ? v->get<double>() : 0.0; }

bool readFlag(const Payload& p, std::string_view key) {
  const nlohmann::json* v = lookup(p, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<int64_t> truncToInt64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  // Truncating before the range check makes -0.9 give 0 and 3.7 give 3; exactly 2^63 is refused
  // while -2^63 is accepted.
  const double t = std::trunc(d);
  // 2^63 is exactly representable; every double below it fits.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

// Recurses into arrays and objects, putting one space between elements and none at the ends. Keys
// and strings are written as they are, with no quotes or escapes.
std::string payloadText(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::boolean: return j.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_float: return util::formatDouble(j.get<double>());
    case nlohmann::json::value_t::number_integer: return std::to_string(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(j.get<uint64_t>());
    case nlohmann::json::value_t::string: return j.get_ref<const std::string&>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ' ';
        first = false;
        out += payloadText(v);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // items() walks nlohmann::json's default sorted map, which is what gives the byte order of
      // keys.
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += payloadText(v);
      }
      return out + "]";
    }
    // Any remaining JSON type prints as "?".
    default: return "?";
  }
}

}  // namespace tasks
