// The checker that holds the suite's answers against docs/openapi.yaml: what
// it accepts and, so that its silence means something, what it refuses.
#include "api_contract.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";

// One recorded answer: `what` labels the case in failure messages, and the other fields are passed
// unchanged to checkAnswer.
struct Answer {
  const char* what;
  const char* method;
  const char* path;
  long status;
  const char* contentType;
  const char* body;
};

// Every entry must give an empty problem list. Besides statuses listed per route, it covers the
// router-wide answers: the plain-text 404 for an unknown path and for a known path with an
// unlisted method (PUT /task), and trailing-slash redirects, 301 with an HTML body on GET and 307
// with no content type and no body on POST.
TEST(ApiContract, AcceptsTheAgentsAnswers) {
  const Answer answers[] = {
      {"ping", "GET", "/ping", 200, kJSON, R"({"status":"pong"})"},
      {"queued", "POST", "/task", 202, kJSON, R"({"status":"queued"})"},
      {"bad json", "POST", "/task", 400, kJSON, R"({"error":"неверный JSON"})"},
      {"too large", "POST", "/task", 413, kJSON, R"({"error":"слишком большое тело запроса"})"},
      {"stopping", "POST", "/task", 503, kJSON, R"({"error":"агент останавливается"})"},
      {"uploaded", "POST", "/upload_os", 200, kJSON, R"({"message":"ОС загружена"})"},
      {"busy", "DELETE", "/delete_os/debian12", 409, kJSON, R"({"error":"ОС debian12 уже загружается"})"},
      {"deleted", "DELETE", "/delete_os/x", 200, kJSON, R"({"message":"ОС удалена"})"},
      {"metrics", "GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "agent_workers 2\n"},
      {"task state", "GET", "/tasks/t-1", 200, kJSON,
       R"({"accepted_at":"2025-03-07T08:05:09Z","finished_at":"","message":"","outcome":"","state":"queued","task_id":"t-1","type":"reboot_vm"})"},
      {"unknown task", "GET", "/tasks/t-2", 404, kJSON, R"({"error":"задача не найдена"})"},
      {"unknown path", "GET", "/nothing", 404, "text/plain", "404 page not found"},
      {"wrong method", "PUT", "/task", 404, "text/plain", "404 page not found"},
      {"slash on GET", "GET", "/ping/", 301, "text/html; charset=utf-8", "<a href=\"/ping\">Moved Permanently</a>.\n\n"},
      {"slash on POST", "POST", "/task/", 307, "", ""},
  };
  // Get() loads the description once, so every test here shares the same parsed document.
  const ApiContract& api = ApiContract::Get();
  for (const Answer& a : answers) {
    EXPECT_EQ(api.checkAnswer(a.method, a.path, a.status, a.contentType, a.body), std::vector<std::string>{})
        << a.what;
  }
}

// The mirror of the test above. Each entry differs from an accepted answer in exactly one respect:
// status, enum value, extra or missing key, value type, body that is not JSON, media type, missing
// version parameter, missing required field, router body, redirect status, or a path whose name
// segment is empty and so matches no template. A non-empty result shows the checker can fail for
// that one reason.
TEST(ApiContract, RefusesAnswersTheDescriptionDoesNotHave) {
  const Answer answers[] = {
      {"status not listed", "GET", "/ping", 201, kJSON, R"({"status":"pong"})"},
      {"value outside the enum", "GET", "/ping", 200, kJSON, R"({"status":"pang"})"},
      {"extra key", "POST", "/task", 202, kJSON, R"({"status":"queued","id":1})"},
      {"missing key", "POST", "/task", 400, kJSON, R"({})"},
      {"wrong type", "POST", "/upload_os", 500, kJSON, R"({"error":5})"},
      {"not JSON", "POST", "/task", 202, kJSON, "queued"},
      {"wrong content type", "POST", "/task", 202, "text/plain", R"({"status":"queued"})"},
      {"metrics without the version", "GET", "/metrics", 200, "text/plain", "x 1\n"},
      {"task state without finished_at", "GET", "/tasks/t", 200, kJSON,
       R"({"accepted_at":"","message":"","outcome":"","state":"queued","task_id":"t","type":"x"})"},
      {"unknown task state", "GET", "/tasks/t", 200, kJSON,
       R"({"accepted_at":"","finished_at":"","message":"","outcome":"","state":"lost","task_id":"t","type":"x"})"},
      {"unknown path answered", "GET", "/nothing", 200, kJSON, R"({"status":"pong"})"},
      {"404 with another body", "GET", "/nothing", 404, "text/plain", "not here"},
      {"redirect with the wrong status", "POST", "/task/", 301, "", ""},
      {"empty name segment", "DELETE", "/delete_os/", 200, kJSON, R"({"message":"ОС удалена"})"},
  };
  const ApiContract& api = ApiContract::Get();
  // Only the presence of some problem is checked, not its wording, so rephrasing the checker's
  // messages does not break this test.
  for (const Answer& a : answers) {
    EXPECT_FALSE(api.checkAnswer(a.method, a.path, a.status, a.contentType, a.body).empty()) << a.what;
  }
}

// Result posts are held against the callback schema: "success" and "error" are accepted statuses,
// an empty task_id passes, and an unknown status, a missing message or an extra key each produce a
// problem.
TEST(ApiContract, ResultPosts) {
  const ApiContract& api = ApiContract::Get();
  EXPECT_TRUE(api.checkResultPost(R"({"task_id":"t","status":"success","message":"root=a vnc_pass=b vnc_port=5900"})")
                  .empty());
  EXPECT_TRUE(api.checkResultPost(R"({"task_id":"","status":"error","message":"x"})").empty());
  EXPECT_FALSE(api.checkResultPost(R"({"task_id":"t","status":"done","message":""})").empty());
  EXPECT_FALSE(api.checkResultPost(R"({"task_id":"t","status":"error"})").empty());
  EXPECT_FALSE(api.checkResultPost(R"({"task_id":"t","status":"error","message":"","extra":1})").empty());
}

}  // namespace
}  // namespace e2e
