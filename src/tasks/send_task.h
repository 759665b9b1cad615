// Posting the outcome of a create_vm task to the panel.
//
//   tasks::sendTask(env.panel, taskID, "success", "root=... vnc_pass=... vnc_port=5900");
//
// One POST of {"task_id":..,"status":..,"message":..} (compact JSON, the
// panel's escapes) to the panel's URL + "/agent/result". The panel's answer
// is not looked at; a failure is logged, and the caller learns whether the
// request certainly did not reach the panel (then it may be tried again).
// The request follows up to nine redirects, gives up connecting after 30 s
// and the whole exchange after the settings' time-out (60 s), verifies TLS
// certificates, and takes proxies from the usual environment variables.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tasks {

// Where and how results are posted.
struct PanelSettings {
  std::string url;                             // "panel_url" of the configuration
  std::chrono::milliseconds timeout{60'000};   // the whole exchange
};

// The request body.
std::string resultBody(std::string_view id, std::string_view status, std::string_view msg);

// What became of a post.
enum class Sent {
  kAnswered,  // the panel answered, whatever the status
  kNotSent,   // nothing reached the panel: connection refused, name
              // resolution or TLS failure, connect time-out
  kUnsure,    // anything else: the panel may have seen the request
};

// Posts the result and logs "sendTask done: task_id=%s status=%s", or
// "sendTask http error: task_id=%s: %v" when no answer came.
Sent sendTask(const PanelSettings& panel, const std::string& id, const std::string& status,
              const std::string& msg);

}  // namespace tasks
