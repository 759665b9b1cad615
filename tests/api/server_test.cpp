// The server itself: listen addresses and their failure texts, idle
// time-outs that spare running handlers and moving uploads, deadlines for
// slow heads and bodies, connection limits.
#include <poll.h>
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
  r->handle("GET", "/ping", [](api::Request&, api::Response& resp) { resp.json(200, {{"status", "pong"}}); });
  return r;
}

TEST(Listen, FailureTexts) {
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
  auto unknown = api::Server::start("no-such-host.invalid:8080", pingRouter());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text().rfind("listen tcp: lookup no-such-host.invalid: ", 0), 0u)
      << unknown.error().text();
}

TEST(Listen, AddressInUseThroughListenAndServe) {
  TestServer first([](api::RouterOutputs out) { return pingRouter(std::move(out)); });
  const std::string addr = "127.0.0.1:" + std::to_string(first.port);
  util::Status st = api::listenAndServe(addr, pingRouter());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + addr + ": bind: address already in use");
  // The first server is unharmed.
  EXPECT_EQ(call(first.port, "GET", "/ping").status, 200);
}

TEST(Listen, HostNamesAndWildcards) {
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
  for (int i = 0; i < 8; ++i) {  // 8 bytes over 4 s, 0.5 s apart
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(apitest::sendAll(fd, "x"));
  }
  auto resp = apitest::parse(apitest::readAll(fd));
  ::close(fd);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"got":8})");
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer ts([](api::RouterOutputs out) { return pingRouter(std::move(out)); });
  const int fd = apitest::connectTo(ts.port);
  ASSERT_GE(fd, 0);
  std::string two = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(apitest::sendAll(fd, two));
  const std::string got = apitest::readAll(fd);
  ::close(fd);
  size_t n = 0;
  for (size_t pos = 0; (pos = got.find(R"({"status":"pong"})", pos)) != std::string::npos; ++pos) ++n;
  EXPECT_EQ(n, 2u) << got;
}

// Whether the server has closed `fd` (reads and drops what it sent).
bool closedByServer(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return true;
  }
}

// Sends `piece` every 200 ms until the server closes the connection (or 8 s
// pass); how long that took.
std::chrono::milliseconds trickleUntilClosed(int fd, const std::string& piece) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (closedByServer(fd) || !apitest::sendAll(fd, piece)) break;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

api::ServerOptions slowClientOptions() {
  api::ServerOptions o;
  o.headerTimeoutSeconds = 1;
  o.minBodyRate = 100;
  return o;
}

// A head sent a byte at a time keeps the connection busy, but it must be
// complete within the head deadline; so must a body at the minimum rate,
// counted once the deadline's time of it has passed. A body at ten times the
// rate goes through.
TEST(Timeouts, SlowHeadAndSlowBodyAreCutAtTheirDeadlines) {
  TestServer ts(
      [&](api::RouterOutputs out) {
        auto r = pingRouter(std::move(out));
        r->handle(
            "POST", "/upload",
            [](api::Request& req, api::Response& resp) { resp.json(200, {{"got", req.body().size()}}); },
            api::BodyPolicy{api::BodyPolicy::Kind::kWhole, 1 << 20, nullptr});
        return r;
      },
      slowClientOptions());

  int fd = apitest::connectTo(ts.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(apitest::sendAll(fd, "GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  auto took = trickleUntilClosed(fd, "a");
  ::close(fd);
  EXPECT_GE(took.count(), 800);
  EXPECT_LE(took.count(), 2500) << "a head a byte every 200 ms";

  // 10 bytes every 200 ms (50 a second): allowed 1 s plus received/100 s,
  // so cut after about 2 s.
  fd = apitest::connectTo(ts.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(apitest::sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  took = trickleUntilClosed(fd, std::string(10, 'x'));
  ::close(fd);
  EXPECT_GE(took.count(), 1500);
  EXPECT_LE(took.count(), 4000) << "a body at half the minimum rate";

  // 200 bytes every 200 ms (1,000 a second) for 3 s.
  fd = apitest::connectTo(ts.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(apitest::sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n"));
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(apitest::sendAll(fd, std::string(200, 'y'))) << "piece " << i;
  }
  auto resp = apitest::parse(apitest::readAll(fd));
  ::close(fd);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"got":3000})");
}

// Connections beyond the limit of one address, or of all together, are closed
// at once; other addresses are still served while one address is at its
// limit, and a freed place can be taken again.
TEST(Limits, PerAddressAndTotalConnections) {
  api::ServerOptions o;
  o.maxConnectionsPerIP = 2;
  o.maxConnections = 3;
  TestServer ts([](api::RouterOutputs out) { return pingRouter(std::move(out)); }, o);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto pingFrom = [&](const char* source) {
    const int fd = apitest::connectFrom(source, ts.port);
    if (fd < 0) return 0;
    apitest::sendAll(fd, ping);
    const auto r = apitest::parse(apitest::readAll(fd, 3000));
    ::close(fd);
    return r.status;
  };

  const int held1 = apitest::connectFrom("127.0.0.1", ts.port);
  const int held2 = apitest::connectFrom("127.0.0.1", ts.port);
  ASSERT_GE(held1, 0);
  ASSERT_GE(held2, 0);
  EXPECT_EQ(pingFrom("127.0.0.1"), 0) << "a third connection from one address";
  EXPECT_EQ(pingFrom("127.0.0.2"), 200) << "another address";

  // The served connection counts until the server has cleaned it up.
  int held3 = -1;
  for (int i = 0; i < 40 && held3 < 0; ++i) {
    held3 = apitest::connectFrom("127.0.0.2", ts.port);
    ASSERT_GE(held3, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (closedByServer(held3)) {
      ::close(held3);
      held3 = -1;
    }
  }
  ASSERT_GE(held3, 0) << "a third connection in all";
  EXPECT_EQ(pingFrom("127.0.0.3"), 0) << "a fourth connection in all";

  ::close(held1);
  ::close(held3);
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {  // the server notices the close on its own time
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = pingFrom("127.0.0.1");
  }
  EXPECT_EQ(status, 200) << "a place freed";
  ::close(held2);
}

}  // namespace
