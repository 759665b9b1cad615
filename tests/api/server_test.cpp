// The server itself: listen addresses and their failure texts, idle
// time-outs that spare running handlers and moving uploads.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/router.h"
#include "api/server.h"
#include "http_test_support.h"

namespace {

using apitest::call;
using apitest::TestServer;

// Answers GET /ping; access lines and reports go to `out` (nowhere by default).
std::shared_ptr<api::Router> pingRouter(api::RouterOutputs out = {}) {
  auto r = std::make_shared<api::Router>(std::move(out));
  // Replies 200 with the body {"status":"pong"}, which HostNamesAndWildcards compares byte for
  // byte.
  r->handle("GET", "/ping", [](api::Request&, api::Response& resp) { resp.json(200, {{"status", "pong"}}); });
  return r;
}

TEST(Listen, FailureTexts) {
  // Each address is paired with the exact text Server::start must fail with: a bare port, a host
  // without a port, a port above 65535, too many colons, an unclosed bracket, a bracketed host
  // without a port, and a service name that does not resolve.
  const std::pair<const char*, const char*> cases[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& [addr, want] : cases) {
    auto s = api::Server::start(addr, pingRouter());
    ASSERT_FALSE(s) << addr;
    EXPECT_EQ(s.error().text(), want);
  }
  // The resolver adds its own reason after the host, so only the prefix is checked; rfind with
  // start 0 equals 0 only when the text begins with it.
  auto unknown = api::Server::start("no-such-host.invalid:8080", pingRouter());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text().rfind("listen tcp: lookup no-such-host.invalid: ", 0), 0u)
      << unknown.error().text();
}

TEST(Listen, AddressInUseThroughListenAndServe) {
  // The first server keeps its port bound, so a second listen on the same address must fail at
  // bind.
  TestServer first([](api::RouterOutputs out) { return pingRouter(std::move(out)); });
  const std::string addr = "127.0.0.1:" + std::to_string(first.port);
  // listenAndServe must come back with a failed Status here instead of serving, and its text names
  // the full address.
  util::Status st = api::listenAndServe(addr, pingRouter());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + addr + ": bind: address already in use");
  // The first server is unharmed.
  EXPECT_EQ(call(first.port, "GET", "/ping").status, 200);
}

TEST(Listen, HostNamesAndWildcards) {
  // Port 0 lets the system pick a free port, so port() has to report the bound one, never 0, for
  // the call to reach it.
  for (const char* addr : {"localhost:0", ":0", "0.0.0.0:0"}) {
    SCOPED_TRACE(addr);
    auto s = api::Server::start(addr, pingRouter());
    ASSERT_TRUE(s) << s.error().text();
    const uint16_t port = (*s)->port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(call(port, "GET", "/ping").body, R"({"status":"pong"})");
  }
}

TEST(Timeouts, IdleConnectionIsClosed) {
  // The client connects and never sends a byte; readAll would give up only at its 8000 limit, so
  // an empty result in under 6 s shows the server closed the idle connection.
  TestServer ts([](api::RouterOutputs out) { return pingRouter(std::move(out)); }, api::ServerOptions{1});
  const int fd = apitest::connectTo(ts.port);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(apitest::readAll(fd, 8000), "");  // returns when the server closes
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(6));
  ::close(fd);
}

TEST(Timeouts, LongRunningHandlerIsNotCut) {
  TestServer ts(
      [&](api::RouterOutputs out) {
        auto r = pingRouter(std::move(out));
        r->handle("POST", "/slow", [](api::Request&, api::Response& resp) {
          // The handler sleeps 2.5 s with the same short idle option as above; a 202 shows that
          // time spent inside a handler is not counted as idle.
          std::this_thread::sleep_for(std::chrono::milliseconds(2500));
          resp.json(202, {{"status", "queued"}});
        });
        return r;
      },
      api::ServerOptions{1});
  auto resp = call(ts.port, "POST", "/slow", "{}");
  EXPECT_EQ(resp.status, 202);
  EXPECT_EQ(resp.body, R"({"status":"queued"})");
}

TEST(Timeouts, SlowButMovingUploadIsNotCut) {
  TestServer ts(
      [&](api::RouterOutputs out) {
        auto r = pingRouter(std::move(out));
        r->handle(
            "POST", "/upload",
            [](api::Request& req, api::Response& resp) {
              resp.json(200, {{"got", req.body().size()}});
            },
            api::BodyPolicy{api::BodyPolicy::Kind::kWhole, 1 << 20, nullptr});
        return r;
      },
      api::ServerOptions{1});
  const int fd = apitest::connectTo(ts.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(apitest::sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"));
  // The upload lasts about 4 s in all, yet no gap between bytes exceeds 0.5 s, so a time-out that
  // counted the whole read would fail this test.
  for (int i = 0; i < 8; ++i) {  // 8 bytes over 4 s, 0.5 s apart
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(apitest::sendAll(fd, "x"));
  }
  // Connection: close makes the server close after answering, which is what ends readAll.
  auto resp = apitest::parse(apitest::readAll(fd));
  ::close(fd);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"got":8})");
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer ts([](api::RouterOutputs out) { return pingRouter(std::move(out)); });
  const int fd = apitest::connectTo(ts.port);
  ASSERT_GE(fd, 0);
  // Two pipelined requests go out in one write; only the second asks to close, so the first must
  // be answered with the connection kept open.
  std::string two = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(apitest::sendAll(fd, two));
  const std::string got = apitest::readAll(fd);
  ::close(fd);
  size_t n = 0;
  // Counts non-overlapping matches; ++pos moves the search past each hit so the same one is not
  // found twice.
  for (size_t pos = 0; (pos = got.find(R"({"status":"pong"})", pos)) != std::string::npos; ++pos) ++n;
  EXPECT_EQ(n, 2u) << got;
}

}  // namespace
