// The result post: body bytes, request shape, and what is logged for each
// kind of panel answer or failure.
#include "tasks/send_task.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "tasks/panel_server.h"

namespace tasks {
namespace {

using namespace std::chrono_literals;

TEST(ResultBody, Bytes) {
  struct {
    std::string_view id, status, msg;
    const char* want;
  } cases[] = {
      {"t-1", "success", "root=AbC vnc_pass=xY1 vnc_port=5900",
       R"({"task_id":"t-1","status":"success","message":"root=AbC vnc_pass=xY1 vnc_port=5900"})"},
      {"", "", "", R"({"task_id":"","status":"","message":""})"},
      {"id", "error", "cloud-localds error: exit status 1\nline\ttab\r\n",
       R"({"task_id":"id","status":"error","message":"cloud-localds error: exit status 1\nline\ttab\r\n"})"},
      {"id", "error", "virError(Code=9, Domain=20, Message='a \"b\" c\\d')",
       R"j({"task_id":"id","status":"error","message":"virError(Code=9, Domain=20, Message='a \"b\" c\\d')"})j"},
      {"<&>", "error", "a<b>c&d \b\f\x01\x1f\x7f",
       R"({"task_id":"\u003c\u0026\u003e","status":"error","message":"a\u003cb\u003ec\u0026d \b\f\u0001\u001f)"
       "\x7f\"}"},
      {"id", "error", "ошибка \xe2\x80\xa8\xe2\x80\xa9 \xf0\x9f\x98\x80",
       R"({"task_id":"id","status":"error","message":"ошибка \u2028\u2029 )"
       "\xf0\x9f\x98\x80\"}"},
      {"id", "error", std::string_view("bad \xff\xfe|\xe2\x82|\xc0\x80|nul\0", 17),
       R"({"task_id":"id","status":"error","message":"bad \ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd|nul\u0000"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(resultBody(c.id, c.status, c.msg), c.want) << c.msg;
}

class SendTaskTest : public ::testing::Test {
 protected:
  PanelSettings settings_;  // as main builds them from the configuration
};

TEST_F(SendTaskTest, PostsTheBody) {
  tasktest::PanelServer panel;
  settings_.url = panel.url();
  testsupport::LogCapture log;
  sendTask(settings_, "t-7", "error", "line1\nx<y");

  auto reqs = panel.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string body = R"({"task_id":"t-7","status":"error","message":"line1\nx\u003cy"})";
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/agent/result");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(body.size()));
  EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"sendTask done: task_id=t-7 status=error"});
}

TEST_F(SendTaskTest, LargeBodyInOneGo) {
  tasktest::PanelServer panel;
  settings_.url = panel.url();
  testsupport::LogCapture log;
  const std::string msg(3 << 20, 'x');
  sendTask(settings_, "t-big", "error", msg);
  auto reqs = panel.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
  EXPECT_EQ(reqs[0].body, resultBody("t-big", "error", msg));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"sendTask done: task_id=t-big status=error"});
}

TEST_F(SendTaskTest, AnyAnswerCountsAsDone) {
  for (int status : {200, 204, 404, 500}) {
    tasktest::PanelServer panel;
    panel.setStatus(status);
    settings_.url = panel.url() + "/";  // doubled separator, as configured
    testsupport::LogCapture log;
    EXPECT_EQ(sendTask(settings_, "t", "success", "m"), Sent::kAnswered) << status;
    ASSERT_EQ(panel.requests().size(), 1u) << status;
    EXPECT_EQ(panel.requests()[0].target, "//agent/result");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"sendTask done: task_id=t status=success"}) << status;
  }
}

TEST_F(SendTaskTest, NobodyListening) {
  int port = 0;
  {
    tasktest::PanelServer gone;
    port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  settings_.url = base;
  testsupport::LogCapture log;
  // Nothing reached the panel: the post may be tried again.
  EXPECT_EQ(sendTask(settings_, "t", "success", "m"), Sent::kNotSent);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"sendTask http error: task_id=t: Post \"" + base +
                                                     "/agent/result\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                                     ": connect: connection refused"});
}

TEST_F(SendTaskTest, UnusableURLs) {
  struct {
    const char* panelURL;
    const char* want;
  } cases[] = {
      {"", "sendTask http error: task_id=t: Post \"/agent/result\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1:1", "sendTask http error: task_id=t: Post \"ftp://127.0.0.1:1/agent/result\": unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:8080", "sendTask http error: task_id=t: Post \"127.0.0.1:8080/agent/result\": unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) {
    settings_.url = c.panelURL;
    testsupport::LogCapture log;
    // A configuration fault: trying again would not help.
    EXPECT_EQ(sendTask(settings_, "t", "success", "m"), Sent::kUnsure);
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.want});
  }
}

TEST_F(SendTaskTest, PasswordOfTheURLStaysOutOfTheLog) {
  int port = 0;
  {
    tasktest::PanelServer gone;
    port = gone.port();
  }
  settings_.url = "http://agent:s3cret@127.0.0.1:" + std::to_string(port);
  testsupport::LogCapture log;
  sendTask(settings_, "t", "success", "m");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].find("s3cret"), std::string::npos) << log.messages()[0];
  EXPECT_NE(log.messages()[0].find("Post \"http://agent:***@127.0.0.1:"), std::string::npos) << log.messages()[0];
}

TEST_F(SendTaskTest, SilentPanelTimesOut) {
  tasktest::PanelServer panel;
  panel.setSilent(true);
  settings_.url = panel.url();
  settings_.timeout = 1000ms;
  testsupport::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  // The request was sent: the panel may have taken it, so never again.
  EXPECT_EQ(sendTask(settings_, "t", "success", "m"), Sent::kUnsure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(panel.requests().size(), 1u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"sendTask http error: task_id=t: Post \"" + panel.url() +
                                                     "/agent/result\": context deadline exceeded "
                                                     "(Client.Timeout exceeded while awaiting headers)"});
}

TEST_F(SendTaskTest, RedirectsUpToNine) {
  {
    tasktest::PanelServer panel;
    panel.setRedirects(9);
    settings_.url = panel.url();
    testsupport::LogCapture log;
    sendTask(settings_, "t", "success", "m");
    auto reqs = panel.requests();
    ASSERT_EQ(reqs.size(), 10u);
    EXPECT_EQ(reqs[9].target, "/agent/result/9");
    EXPECT_EQ(reqs[9].method, "POST");  // 307 keeps the method and the body
    EXPECT_EQ(reqs[9].body, reqs[0].body);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"sendTask done: task_id=t status=success"});
  }
  {
    tasktest::PanelServer panel;
    panel.setRedirects(100);
    settings_.url = panel.url();
    testsupport::LogCapture log;
    EXPECT_EQ(sendTask(settings_, "t", "success", "m"), Sent::kUnsure);
    EXPECT_EQ(panel.requests().size(), 10u);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"sendTask http error: task_id=t: Post \"" + panel.url() +
                                                       "/agent/result\": stopped after 10 redirects"});
  }
}

TEST_F(SendTaskTest, BearerTokenWhenConfigured) {
  tasktest::PanelServer panel;
  settings_.url = panel.url();
  sendTask(settings_, "t-1", "success", "m");
  auto token = std::make_shared<util::SharedValue<std::string>>("s3cret");
  settings_.token = token;
  sendTask(settings_, "t-2", "success", "m");
  token->set("rotated");
  sendTask(settings_, "t-3", "success", "m");
  auto reqs = panel.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer s3cret");
  EXPECT_EQ(reqs[2].headers["authorization"], "Bearer rotated");
}

// Which proxy the post takes: the variables of its URL's scheme, upper case
// first, NO_PROXY honoured, ALL_PROXY never.
TEST_F(SendTaskTest, ProxiesFromTheEnvironment) {
  tasktest::PanelServer panel;
  tasktest::PanelServer proxy;
  const std::string viaProxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string nowhere = "http://127.0.0.1:1";  // nothing listens there
  const std::string direct = panel.url();
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    bool proxied;
    std::string wantTarget;  // what the receiver sees as the request target
  };
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", viaProxy}}, "http://panel.invalid:8080", true,
       "http://panel.invalid:8080/agent/result"},
      {"http_proxy", {{"http_proxy", viaProxy}}, "http://panel.invalid", true, "http://panel.invalid/agent/result"},
      {"upper case first", {{"HTTP_PROXY", viaProxy}, {"http_proxy", nowhere}}, "http://panel.invalid", true,
       "http://panel.invalid/agent/result"},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", viaProxy}}, direct, false, "/agent/result"},
      {"ALL_PROXY is not used", {{"ALL_PROXY", viaProxy}, {"all_proxy", viaProxy}}, direct, false, "/agent/result"},
      {"NO_PROXY", {{"HTTP_PROXY", viaProxy}, {"NO_PROXY", "example.org,127.0.0.1"}}, direct, false, "/agent/result"},
      {"no_proxy", {{"http_proxy", viaProxy}, {"no_proxy", "*"}}, direct, false, "/agent/result"},
      {"HTTPS_PROXY tunnels https", {{"HTTPS_PROXY", viaProxy}, {"HTTP_PROXY", nowhere}}, "https://panel.invalid",
       true, "panel.invalid:443"},
      {"https_proxy", {{"https_proxy", viaProxy}}, "https://panel.invalid:8443", true, "panel.invalid:8443"},
  };
  const char* const names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                               "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
  for (const Case& tc : cases) {
    std::vector<std::unique_ptr<testsupport::EnvVar>> env;
    for (const char* n : names) env.push_back(std::make_unique<testsupport::EnvVar>(n, ""));
    for (const auto& [n, v] : tc.env) env.push_back(std::make_unique<testsupport::EnvVar>(n, v));
    const size_t proxied = proxy.requests().size(), direct = panel.requests().size();
    settings_.url = tc.url;
    settings_.timeout = 5s;
    sendTask(settings_, "t", "success", "m");
    tasktest::PanelServer& receiver = tc.proxied ? proxy : panel;
    auto reqs = receiver.requests();
    ASSERT_EQ(reqs.size(), (tc.proxied ? proxied : direct) + 1) << tc.what;
    EXPECT_EQ(reqs.back().target, tc.wantTarget) << tc.what;
    EXPECT_EQ((tc.proxied ? panel : proxy).requests().size(), tc.proxied ? direct : proxied) << tc.what;
  }
}

}  // namespace
}  // namespace tasks
