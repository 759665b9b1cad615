// The task payload and how handlers read its keys.
//
// The payload is a JSON object; every JSON number in it is held as a double
// (the intake converts integers), so 2 arrives as 2.0.
//
//   std::string name = tasks::readString(p, "name");     // "" unless a string
//   double rx = tasks::f64(tasks::lookup(p, "net_rx_limit"));  // 0 unless a number
//   bool nested = tasks::readFlag(p, "nested_virt");      // only JSON true
//   LOGF("payload=%v", tasks::payloadText(p));            // map[cpu:2 name:vm1]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tasks {

using Payload = nlohmann::json;

// The value under `key`, or nullptr when the payload has no such key (or is
// not an object).
const nlohmann::json* lookup(const Payload& p, std::string_view key);

// The text when the value is a JSON string, else "".
std::string readString(const Payload& p, std::string_view key);

// The value when it is a JSON number, else 0.
double f64(const nlohmann::json* v);

// True only for the JSON literal true.
bool readFlag(const Payload& p, std::string_view key);

// Truncation toward zero into a signed 64-bit integer; nullopt when the value
// is not finite or does not fit.
std::optional<int64_t> truncToInt64(double d);

// The payload as the log shows it (Go's default form of a map): texts
// unquoted, numbers in shortest form, true/false, <nil>, [a b], and
// map[k:v ...] with keys in byte order.
std::string payloadText(const Payload& p);

}  // namespace tasks
