// The router through a real server: answers, 404s, redirects, access lines,
// failure recovery, path parameters.
#include <chrono>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api/access_log.h"
#include "api/router.h"
#include "http_test_support.h"

namespace {

using apitest::call;
using apitest::TestServer;

// Handlers whose enqueue fails the test if anything reaches it, and refuses by returning false.
api::TaskHandlers noTasks() {
  api::TaskHandlers h;
  h.enqueue = [](queue::TaskFunc, const queue::AdmitFunc&) {
    ADD_FAILURE() << "nothing should be queued";
    return false;
  };
  return h;
}

TEST(Router, PingAnswersExactJSON) {
  TestServer ts(apitest::agentRouter(noTasks()));
  auto r = call(ts.port, "GET", "/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // The exact compact body is 17 bytes with no trailing newline, and Content-Length agrees.
  EXPECT_EQ(r.body, R"({"status":"pong"})");
  EXPECT_EQ(r.body.size(), 17u);
  EXPECT_EQ(r.header("Content-Length"), "17");
}

TEST(Router, UnknownPathsAndMethodsAre404) {
  TestServer ts(apitest::agentRouter(noTasks()));
  struct Case {
    const char* method;
    const char* target;
  };
  // Matching is exact and case-sensitive. A known path with the wrong method gets 404, not 405.
  // "//ping" is not normalised. An escaped slash in a parameter matches no route, and neither does
  // an empty parameter.
  const Case cases[] = {
      {"GET", "/task"},       {"PUT", "/task"},          {"POST", "/ping"},
      {"OPTIONS", "/ping"},   {"GET", "/PING"},          {"GET", "//ping"},
      {"GET", "/"},           {"GET", "/nothing/here"},  {"DELETE", "/delete_os/"},
      {"DELETE", "/delete_os/a%2Fb"}, {"GET", "/delete_os/x"}, {"GET", "/ping/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = call(ts.port, c.method, c.target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, "404 page not found");
  }
  // HEAD: the same answer without a body.
  auto head = call(ts.port, "HEAD", "/ping");
  // HEAD is not served by the GET route, so it gets the 404 with its body dropped.
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.header("Content-Type"), "text/plain");
  EXPECT_EQ(head.body, "");

  // Every 404 has its access line.
  auto lines = ts.access.wait(std::size(cases) + 1);
  // That is twelve cases plus the HEAD, each with a 404 line.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (const auto& l : lines) EXPECT_NE(l.find("| 404 |"), std::string::npos) << l;
}

TEST(Router, TrailingSlashRedirectsKeepQueryAndWriteNoAccessLine) {
  TestServer ts(apitest::agentRouter(noTasks()));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  // GET is redirected with 301 and every other method with 307, which keeps the method and body.
  // The query is copied byte for byte, escapes included.
  const Case cases[] = {
      {"GET", "/ping/", 301, "/ping"},
      {"GET", "/ping/?a=1&b=%20", 301, "/ping?a=1&b=%20"},
      {"POST", "/task/", 307, "/task"},
      {"POST", "/task/?x=y", 307, "/task?x=y"},
      {"POST", "/upload_os/", 307, "/upload_os"},
      {"DELETE", "/delete_os/img/", 307, "/delete_os/img"},
      {"DELETE", "/delete_os/a%20b/", 307, "/delete_os/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = call(ts.port, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Location"), c.location);
  }
  auto get = call(ts.port, "GET", "/ping/?a=1&b=2");
  // The redirect body is an HTML link in which the query's '&' is escaped as "&amp;".
  EXPECT_EQ(get.body, "<a href=\"/ping?a=1&amp;b=2\">Moved Permanently</a>.\n\n");

  // Only the final ping leaves an access line.
  EXPECT_EQ(call(ts.port, "GET", "/ping").status, 200);
  // wait(1) returns as soon as the ping's line arrives. The pause gives any line from the
  // redirects time to show up before get() counts them all again.
  auto lines = ts.access.wait(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lines = ts.access.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"/ping\""), std::string::npos);
}

TEST(Router, PathParameterIsOneDecodedSegment) {
  TestServer ts(
      [&](api::RouterOutputs out) {
        auto router = std::make_shared<api::Router>(std::move(out));
        // The handler echoes the decoded parameter, so each case can check exactly what the route
        // received.
        router->handle("DELETE", "/delete_os/:name", [](api::Request& req, api::Response& resp) {
          resp.send(200, "text/plain", std::string(req.param("name")));
        });
        return router;
      });
  struct Case {
    const char* target;
    int status;
    const char* name;
  };
  // Percent escapes are decoded within the segment, and ".." passes as a plain name. An escaped
  // slash is answered 404 rather than giving a name with '/' in it.
  const Case cases[] = {
      {"/delete_os/ubuntu-22.04", 200, "ubuntu-22.04"},
      {"/delete_os/%D0%BE%D1%81", 200, "ос"},
      {"/delete_os/a%20b", 200, "a b"},
      {"/delete_os/..", 200, ".."},
      {"/delete_os/a%2Fb", 404, nullptr},
      {"/delete_os/a/b", 404, nullptr},
      {"/delete_os/", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call(ts.port, "DELETE", c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.name) {
      EXPECT_EQ(r.body, c.name);
    }
  }
  // A malformed escape is refused before routing.
  EXPECT_EQ(call(ts.port, "DELETE", "/delete_os/%zz").status, 400);
}

// The proxy headers name the client only when the peer is a trusted proxy;
// anybody else's are ignored.
TEST(Router, AccessLineFormat) {
  api::ServerOptions trusting;
  trusting.trustedProxies = *util::IpRanges::parse({"127.0.0.0/8"});
  TestServer proxied(apitest::agentRouter(noTasks()), trusting);
  TestServer direct(apitest::agentRouter(noTasks()));
  struct Case {
    const char* target;
    const char* headers;
    const char* ipBehindProxy;
    const char* shownPath;
  };
  // The first X-Forwarded-For entry is used. When that header holds an entry that does not parse,
  // X-Real-IP is used instead, and an invalid X-Real-IP falls back to the peer. The last path is
  // logged decoded, with the quote, newline and ESC escaped.
  const Case cases[] = {
      {"/ping", "", "127.0.0.1", R"("/ping")"},
      {"/ping?x=1&y=%22", "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n", "10.0.0.1", R"("/ping?x=1&y=%22")"},
      {"/ping", "X-Forwarded-For: 10.0.0.1, bogus\r\nX-Real-IP: 192.168.1.9\r\n", "192.168.1.9",
       R"("/ping")"},
      {"/ping", "X-Forwarded-For: 2001:db8::1\r\n", "2001:db8::1", R"("/ping")"},
      {"/ping", "X-Real-IP: nonsense\r\n", "127.0.0.1", R"("/ping")"},
      {"/a%22b%0A%1B", "", "127.0.0.1", R"("/a\"b\n\x1b")"},
  };
  for (TestServer* ts : {&proxied, &direct}) {
    size_t n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.target) + (ts == &proxied ? " behind a trusted proxy" : " direct"));
      call(ts->port, "GET", c.target, {}, c.headers);
      // Lines pile up per server, so the count to wait for grows by one with each request.
      auto lines = ts->access.wait(++n);
      ASSERT_EQ(lines.size(), n);
      const std::string& line = lines.back();
      // Only the "/a%22b..." path has no route.
      const std::string status = std::string(c.target).starts_with("/a%22") ? "404" : "200";
      char ip[32];
      // The client IP is right-aligned in a 15-character column, as in the log line.
      std::snprintf(ip, sizeof ip, "%15s", ts == &proxied ? c.ipBehindProxy : "127.0.0.1");
      // The latency column is 13 characters wide, and a "µ" takes two bytes, hence 13 or 14. Dots
      // in the IP, and backslashes, '?' and quotes in the shown path, are escaped for the regex.
      const std::regex re(R"(\[AGENT\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| )" + status +
                          R"( \| [ 0-9.a-zµ]{13,14} \| )" + std::regex_replace(ip, std::regex(R"([.])"), R"(\.)") +
                          R"( \| GET      )" + std::regex_replace(c.shownPath, std::regex(R"([\\?"])"), R"(\$&)") +
                          "\n");
      EXPECT_TRUE(std::regex_match(line, re)) << line;
    }
  }
}

// A long path is cut at 2 KiB (never inside a UTF-8 character) and marked;
// the method and the recorded errors cannot break the line either.
TEST(AccessLine, LongPathCutAndControlsEscaped) {
  // Builds the record by hand and formats it without colour, so no server or clock is involved.
  api::AccessRecord rec;
  rec.status = 404;
  rec.clientIP = "127.0.0.1";
  rec.method = "GET";
  // The path is kMaxLoggedPath-1 bytes of "/" and 'a', then the two bytes of "я". A cut at the
  // limit would split "я", so all of it is dropped and `"...` marks the cut.
  rec.path = "/" + std::string(api::kMaxLoggedPath - 2, 'a') + "яz";  // "я" straddles the cut
  std::string line = api::formatAccessLine(rec, false);
  EXPECT_TRUE(line.ends_with(" \"/" + std::string(api::kMaxLoggedPath - 2, 'a') + "\"...\n")) << line.substr(line.size() - 20);
  // Exactly kMaxLoggedPath bytes is still logged whole and gets no marker.
  rec.path = "/" + std::string(api::kMaxLoggedPath - 1, 'b');  // exactly 2 KiB: whole
  line = api::formatAccessLine(rec, false);
  EXPECT_TRUE(line.ends_with("b\"\n"));
  // A 1 MiB path still gives a line under the limit plus 200, so the cut bounds the line and not
  // just the path.
  rec.path = std::string(1 << 20, '/');
  EXPECT_LT(api::formatAccessLine(rec, false).size(), api::kMaxLoggedPath + 200);

  rec.path = "/ping";
  // The ESC in the method and the newline in the error are written as escapes, so neither can
  // clear a terminal or start a line of its own.
  rec.method = "G\x1b[2J";
  rec.errors = {"answer not sent:\nforged"};
  line = api::formatAccessLine(rec, false);
  EXPECT_NE(line.find("| G\\x1b[2J  \"/ping\"\nError #01: answer not sent:\\nforged\n"), std::string::npos) << line;
}

TEST(Router, AccessLineColoursOnlyWhenAsked) {
  // The third argument turns colour on. Status and method each get ANSI background codes: green
  // for 200, yellow for 404, blue for GET, red for DELETE.
  TestServer ts(apitest::agentRouter(noTasks()), {}, /*color=*/true);
  call(ts.port, "GET", "/ping");
  call(ts.port, "DELETE", "/nothing");
  auto lines = ts.access.wait(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("|\033[97;42m 200 \033[0m|"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("|\033[97;44m GET     \033[0m \"/ping\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("|\033[90;43m 404 \033[0m|"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("|\033[97;41m DELETE  \033[0m \"/nothing\""), std::string::npos) << lines[1];
}

TEST(AccessLine, ExactBytes) {
  // The time is built as local time. tm_year counts from 1900 and tm_mon from zero, and tm_isdst
  // -1 lets mktime decide daylight saving, so the formatted local time matches these fields in any
  // zone.
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 11;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  api::AccessRecord rec;
  rec.end = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // 12345 ns is shown as "12.345µs", right-aligned in the latency column.
  rec.latency = std::chrono::nanoseconds(12345);
  rec.status = 200;
  rec.clientIP = "127.0.0.1";
  rec.method = "GET";
  rec.path = "/ping";
  EXPECT_EQ(api::formatAccessLine(rec, false),
            "[AGENT] 2025/03/07 - 11:05:09 | 200 |      12.345µs |       127.0.0.1 | GET      \"/ping\"\n");

  rec.status = 500;
  rec.method = "POST";
  rec.path = "/task";
  // The raw query is appended after '?' inside the quoted path.
  rec.rawQuery = "a=1";
  rec.latency = std::chrono::milliseconds(61500);  // over a minute: whole seconds
  // Each recorded error follows the access line on its own line, numbered from 01 with two digits.
  rec.errors = {"first", "second"};
  EXPECT_EQ(api::formatAccessLine(rec, false),
            "[AGENT] 2025/03/07 - 11:05:09 | 500 |          1m1s |       127.0.0.1 | POST     \"/task?a=1\"\n"
            "Error #01: first\nError #02: second\n");
  // With colour, the 500 has a red background and POST a cyan one.
  EXPECT_EQ(api::formatAccessLine(rec, true),
            "[AGENT] 2025/03/07 - 11:05:09 |\033[97;41m 500 \033[0m|          1m1s |       127.0.0.1 "
            "|\033[97;46m POST    \033[0m \"/task?a=1\"\n"
            "Error #01: first\nError #02: second\n");
}

TEST(AccessLine, shortDuration) {
  using std::chrono::nanoseconds;
  // Below one second, the largest fitting unit among ns, µs and ms is used, with trailing zeros
  // trimmed. From one second up, hours, minutes and fractional seconds are written. For example,
  // 7'201'500'000'000 ns is 7201.5 s, which is 2h0m1.5s. Zero is "0s", and negatives get a minus
  // sign.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {12345, "12.345µs"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'000'001'000, "2.000001s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {7'201'500'000'000, "2h0m1.5s"},
      {-1500, "-1.5µs"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(api::shortDuration(nanoseconds(ns)), want) << ns;
}

TEST(Router, FailingHandlerGets500AndServerGoesOn) {
  TestServer ts(
      [&](api::RouterOutputs out) {
        auto router = std::make_shared<api::Router>(std::move(out));
        // The throw comes after an answer was written. The client must still get a bare 500, and
        // the half-written JSON must never leave.
        router->handle("GET", "/boom", [](api::Request&, api::Response& resp) {
          resp.json(200, {{"half", "written"}});
          throw std::runtime_error("kaputt");
        });
        // A thrown value that is not a std::exception is caught too.
        router->handle("GET", "/odd", [](api::Request&, api::Response&) { throw 42; });
        router->handle("GET", "/ping", [](api::Request&, api::Response& resp) { resp.json(200, {{"status", "pong"}}); });
        return router;
      });

  // The Authorization value must appear masked as "*" in the recovery report, while other headers
  // are kept as sent.
  auto r = call(ts.port, "GET", "/boom", {}, "Authorization: Bearer s3cr3t\r\nX-Trace: 7\r\n");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);

  // Recovery reports go to their own sink, separate from the access lines.
  auto reports = ts.reports.wait(1);
  ASSERT_EQ(reports.size(), 1u);
  const std::string& rep = reports[0];
  EXPECT_EQ(rep.rfind("[Recovery] ", 0), 0u) << rep;
  EXPECT_NE(rep.find("GET /boom\n"), std::string::npos) << rep;
  EXPECT_NE(rep.find("kaputt"), std::string::npos) << rep;
  EXPECT_NE(rep.find("Authorization: *\n"), std::string::npos) << rep;
  EXPECT_NE(rep.find("X-Trace: 7\n"), std::string::npos) << rep;
  EXPECT_EQ(rep.find("s3cr3t"), std::string::npos) << rep;

  EXPECT_EQ(call(ts.port, "GET", "/odd").status, 500);
  EXPECT_EQ(call(ts.port, "GET", "/ping").status, 200);
  // Both failures and the ping after them each have an access line, so the server kept serving
  // after each throw.
  auto lines = ts.access.wait(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("| 500 |"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("| 500 |"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("| 200 |"), std::string::npos) << lines[2];
}

TEST(Router, RecordedErrorsFollowTheAccessLine) {
  TestServer ts(
      [&](api::RouterOutputs out) {
        auto router = std::make_shared<api::Router>(std::move(out));
        router->handle("GET", "/e", [](api::Request&, api::Response& resp) {
          // An error recorded before the answer leaves the answer unchanged and is printed after
          // the access line.
          resp.recordError("disk on fire");
          resp.json(200, {{"ok", true}});
        });
        return router;
      });
  EXPECT_EQ(call(ts.port, "GET", "/e").body, R"({"ok":true})");
  auto lines = ts.access.wait(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"/e\"\nError #01: disk on fire\n"), std::string::npos) << lines[0];
}

}  // namespace
