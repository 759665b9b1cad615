// The server's one check before any route runs: the bearer token, and the
// log of refused requests.
//
//   if (!api::bearerMatches(req.header("Authorization"), token)) answer401();
//   refusals.note(clientIP, "POST", "/task", "wrong bearer token");
//
// The token is compared in constant time (util::constantTimeEquals). The log
// names the client, the request and why, never what was presented, and
// writes at most one line per interval: the refusals in between are counted
// and the next line says how many there were.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace api {

// Why a request that lacks a token or a client certificate is refused.
enum class Refusal {
  kNone,
  kNoToken,      // no "Authorization: Bearer ..." header
  kWrongToken,   // a bearer token, but not the right one
  kClientCert,   // mutual TLS: no acceptable client certificate
};

// Whether an Authorization header value (nullopt: no header) carries
// `token`: the scheme "Bearer" in any case, blanks, the token exactly.
Refusal checkBearer(std::optional<std::string_view> authorization, std::string_view token);

// Rate-limited log lines of refused requests.
class RefusalLog {
 public:
  explicit RefusalLog(std::chrono::seconds interval = std::chrono::seconds(10)) : interval_(interval) {}

  // Logs "access refused: <client> <method> "<path>": <why>" (with
  // "; N more refused since the last line" when some went unlogged), or
  // only counts the refusal when a line was written less than an interval ago.
  void note(std::string_view client, std::string_view method, std::string_view path, std::string_view why);

 private:
  const std::chrono::seconds interval_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by mu_
  uint64_t unlogged_ = 0;                                      // guarded by mu_
};

}  // namespace api
