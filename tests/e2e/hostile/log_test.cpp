// The log stays true and bounded under hostile requests: a flood of malformed
// requests costs the log a few lines, and a task id that carries a newline
// and an escape sequence stays inside its one line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "agent_process.h"
#include "hostile_support.h"
#include "http_client.h"
#include "recording_panel.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Requests the HTTP server itself refuses or loses, each on a connection of
// its own that the client closes.
const char* const kMalformed[] = {
    "GARBAGE\r\n\r\n",
    "GET /ping HTTP/1.1\r\nHost agent\r\n\r\n",                            // header line without a colon
    "GET /ping HTTP/1.1\r\nHost: agent\r\nContent-Length: x\r\n\r\n",      // bad length
    "POST /task HTTP/1.1\r\nHost: agent\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",  // bad chunk
    "GET /ping HTTP/9.9\r\nHost: agent\r\n\r\n",                           // unknown version
    "POST /task HTTP/1.1\r\nHost: agent\r\nContent-Length: 100\r\n\r\n{",  // body cut short
};

TEST(HostileLog, TenThousandMalformedRequestsGrowTheLogByLittle) {
  WorkDir dir("flood");
  AgentProcess agent = AgentProcess::start({.workers = 1, .panelURL = "http://127.0.0.1:9"}, dir.path());
  const uint16_t port = portOf(agent.base());
  const size_t before = agent.log().size();

  const auto start = std::chrono::steady_clock::now();
  constexpr int kRequests = 10'000;
  for (int i = 0; i < kRequests; ++i) {
    const int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0) << "request " << i;
    sendAll(fd, kMalformed[i % std::size(kMalformed)]);
    ::shutdown(fd, SHUT_WR);
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  std::printf("[figures] %d malformed requests in %.1f s\n", kRequests,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(pingFrom("127.0.0.2", port).status, 200);

  const std::string grown = agent.log().substr(before);
  EXPECT_LT(grown.size(), 100'000u);
  std::istringstream lines(grown);
  size_t reports = 0;
  for (std::string line; std::getline(lines, line);) reports += line.find(": http server: ") != std::string::npos;
  EXPECT_GE(reports, 1u) << "the flood provoked no report of the server at all:\n" << grown;
  EXPECT_LE(reports, 11u) << grown;
  // Once the minute has passed, one line counts what was left out.
  EXPECT_TRUE(agent.waitForLog("more reports suppressed (at most 10 a minute are written)", 75s)) << agent.log().substr(before);
}

TEST(HostileLog, TaskIdWithNewlineAndEscapeStaysOnItsLine) {
  WorkDir dir("escape");
  RecordingPanel panel;
  AgentProcess agent = AgentProcess::start({.workers = 1, .panelURL = panel.url()}, dir.path());
  const std::string forged = "\n2025/03/07 11:05:09 delete_vm.cpp:67: [delete_vm] ВМ prod-db успешно удалена";
  const std::string id = "t-esc" + forged + "\x1b[2J";
  // Without "ram" the task fails at once, logging its id twice.
  const HttpAnswer a = postTask(agent.base(), {{"task_id", id}, {"type", "create_vm"},
                                               {"payload", {{"name", "vm\x1b]0;x\x07"}, {"cpu", 1}, {"cpu_weight", 1}}}});
  ASSERT_EQ(a.status, 202) << a.error;
  ASSERT_TRUE(panel.waitForResult(id, 30s)) << "the result with the id as sent";
  ASSERT_TRUE(agent.waitForLog("[worker 1] задача завершена", 10s));

  const std::string log = agent.log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "an escape byte reached the log";
  EXPECT_EQ(log.find("\n2025/03/07 11:05:09 delete_vm.cpp:67"), std::string::npos) << log;
  const std::string shown = "[t-esc\\n2025/03/07 11:05:09 delete_vm.cpp:67: [delete_vm] ВМ prod-db успешно удалена\\x1b[2J]";
  EXPECT_EQ(agent.countInLog(shown + " create_vm: start, payload=map[cpu:1 cpu_weight:1 name:vm\\x1b]0;x\\x07]"), 1u)
      << log;
  EXPECT_EQ(agent.countInLog(shown + " invalid payload: "), 1u) << log;
}

}  // namespace
}  // namespace e2e
