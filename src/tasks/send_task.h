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
// certificates (against the system's CAs, or the settings' own CA file), and
// takes proxies from the usual environment variables (proxy_env.h). With a
// token it sends "Authorization: Bearer <token>" (not to another host after
// a redirect); with a client certificate it authenticates itself over TLS.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/shared_value.h"

namespace tasks {

// Where and how results are posted.
struct PanelSettings {
  std::string url;                             // "panel_url" of the configuration
  std::chrono::milliseconds timeout{60'000};   // the whole exchange
  // The bearer token ("" or null: none); main replaces it on SIGHUP.
  std::shared_ptr<const util::SharedValue<std::string>> token;
  std::string caFile;          // "panel_ca_file": the panel's CA instead of the system's
  std::string clientCertFile;  // "panel_client_cert_file" (PEM), read at every post
  std::string clientKeyFile;   // "panel_client_key_file" (PEM)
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
