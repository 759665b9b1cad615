// The compact JSON text of an answer object.
//
//   api::jsonText({{"status", "pong"}}) == R"({"status":"pong"})"
//
// No spaces or line breaks, keys in byte order, strings escaped by
// util::appendJSONString (so <, >, &, U+2028, U+2029 come out as \u003c,
// \u003e, \u0026, \u2028, \u2029 and invalid UTF-8 as \ufffd), integers in
// decimal, other numbers in their shortest form (1e+21, 1e-7 past the usual
// range), NaN and infinities as null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace api {

void appendJSONText(std::string& out, const nlohmann::json& value);
std::string jsonText(const nlohmann::json& value);

}  // namespace api
