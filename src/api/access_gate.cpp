// Bearer token check and the rate-limited refusal log.
#include "api/access_gate.h"

#include <strings.h>

#include "logger/logger.h"
#include "util/constant_time.h"

namespace api {

Refusal checkBearer(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization) return Refusal::kNoToken;
  std::string_view v = *authorization;
  constexpr std::string_view kScheme = "Bearer";
  // The scheme must be followed by at least one space or tab, so a bare "Bearer" or "BearerX"
  // counts as no token.
  if (v.size() <= kScheme.size() || ::strncasecmp(v.data(), kScheme.data(), kScheme.size()) != 0 ||
      (v[kScheme.size()] != ' ' && v[kScheme.size()] != '\t')) {
    return Refusal::kNoToken;
  }
  v.remove_prefix(kScheme.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // A header with only blanks after the scheme is also no token, not a wrong one.
  if (v.empty()) return Refusal::kNoToken;
  return util::constantTimeEquals(v, token) ? Refusal::kNone : Refusal::kWrongToken;
}

void RefusalLog::note(std::string_view client, std::string_view method, std::string_view path,
                      std::string_view why) {
  const auto now = std::chrono::steady_clock::now();
  uint64_t unlogged = 0;
  {
    std::lock_guard lock(mu_);
    // Within the interval the refusal is only counted; the first refusal always logs, because
    // last_ starts empty.
    if (last_ && now - *last_ < interval_) {
      ++unlogged_;
      return;
    }
    last_ = now;
    // The count is taken and reset under the lock, and the line is written after the lock is
    // released, so the mutex is not held during the log write.
    unlogged = unlogged_;
    unlogged_ = 0;
  }
  if (unlogged == 0) {
    LOGF("access refused: %s %s %q: %s", client, method, path, why);
  } else {
    LOGF("access refused: %s %s %q: %s; %d more refused since the last line", client, method, path, why,
         unlogged);
  }
}

}  // namespace api
