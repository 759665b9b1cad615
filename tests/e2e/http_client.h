// HTTP requests to the agent, the way the panel sends them (libcurl). Every
// answer is also held against docs/openapi.yaml (api_contract.h): a status,
// Content-Type or JSON shape that the description does not list fails the
// test.
//
//   HttpAnswer a = httpRequest("GET", base + "/ping");
//   HttpAnswer q = postTask(base, {{"task_id","t1"},{"type","create_vm"},{"payload",{...}}});
//   HttpAnswer u = uploadOS(base, "debian", "/tmp/x/debian.tar.gz");
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace e2e {

struct HttpAnswer {
  long status = 0;        // 0 when no answer arrived (error holds why)
  std::string body;
  std::string contentType;  // as the answer says; "" without one
  std::string error;      // libcurl's text when the request failed
  std::chrono::microseconds elapsed{0};
};

// One request; `limit` bounds the whole exchange.
HttpAnswer httpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// POST /task with a JSON body.
HttpAnswer postTask(const std::string& base, const nlohmann::json& task,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// POST /upload_os: multipart form with the text field "os_name" and the file
// field "archive".
HttpAnswer uploadOS(const std::string& base, const std::string& osName, const std::string& archivePath,
                    std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace e2e
