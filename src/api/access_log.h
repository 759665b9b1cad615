// The access line written for each request, and the helpers that build it.
//
//   [AGENT] 2025/03/07 - 11:05:09 | 200 |      12.345µs |       127.0.0.1 | GET      "/ping"
//
// Fields: local end time, status (3 columns), time taken as a short duration
// (13 columns; cut to whole seconds past a minute), client address (15
// columns), method (7 columns, left), then path and query Go-quoted. Each
// recorded error follows on a line "Error #01: ...". With `color`, status and
// method are wrapped in ANSI colours chosen by status class and method.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <vector>

#include "api/http.h"

namespace api {

// What the server knows of a finished request.
struct AccessRecord {
  std::chrono::system_clock::time_point end;  // when handling finished
  std::chrono::nanoseconds latency{0};
  int status = 0;
  std::string clientIP;
  std::string method;
  std::string path;      // decoded
  std::string rawQuery;  // without '?'
  std::vector<std::string> errors;
};

std::string formatAccessLine(const AccessRecord& rec, bool color);

// A duration in the short notation "0s", "850ns", "12.345µs", "1.5ms",
// "2.000001s", "1m30s", "2h0m1s".
std::string shortDuration(std::chrono::nanoseconds d);

// The client's address: the first entry of X-Forwarded-For when every entry
// is an IP address, else X-Real-IP when it is one, else `peer`.
std::string clientIP(const Request& req, std::string_view peer);

}  // namespace api
