// Reading payload keys the way every task handler does.
#include "tasks/payload.h"

#include <cmath>

namespace tasks {

const nlohmann::json* Lookup(const Payload& p, std::string_view key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

std::string ReadString(const Payload& p, std::string_view key) {
  const nlohmann::json* v = Lookup(p, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

double F64(const nlohmann::json* v) { return v && v->is_number() ? v->get<double>() : 0.0; }

bool ReadFlag(const Payload& p, std::string_view key) {
  const nlohmann::json* v = Lookup(p, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<int64_t> TruncToInt64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // 2^63 is exactly representable; every double below it fits.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace tasks
