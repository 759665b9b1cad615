// Load and faults, on loopback only and bounded in time: a full queue with
// 200 more requests waiting, libvirtd going away and coming back, a panel that
// is down and one that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "agent_process.h"
#include "host.h"
#include "http_client.h"
#include "recording_panel.h"
#include "suite_environment.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Established TCP connections on loopback whose local port is `port`: the
// agent's side of each open client connection.
int establishedTo(int port) {
  std::istringstream in(readFile("/proc/net/tcp"));
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  int n = 0;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && local.size() > 5 && local.substr(local.size() - 5) == hexPort) ++n;
  }
  return n;
}

int portOf(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

double ms(std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A create_vm task without "ram": it fails at once and posts its error result,
// so the worker's time is spent wholly in the exchange with the panel.
nlohmann::json quickTask(const std::string& id) {
  return {{"task_id", id}, {"type", "create_vm"}, {"payload", {{"name", "x"}, {"cpu", 1}, {"cpu_weight", 1}}}};
}

// Every worker busy (held by the panel), 100 tasks waiting, 200 POST /task
// requests blocked on the full queue: /ping still answers fast; once the
// panel answers, every request gets its 202 and every task runs once.
TEST(LoadAndFaults, PingAnswersWhileTwoHundredRequestsWaitForAFullQueue) {
  constexpr int kWorkers = 2;
  constexpr int kQueue = 100;
  constexpr int kWaiting = 200;
  constexpr int kTotal = kWorkers + kQueue + kWaiting;
  RecordingPanel panel;
  panel.hold();
  AgentProcess agent = AgentProcess::start({.workers = kWorkers, .panelURL = panel.url()}, newWorkDir("load"));

  for (int i = 0; i < kWorkers; ++i) queueTask(agent, quickTask("load-" + std::to_string(i)));
  ASSERT_TRUE(panel.waitForHeld(kWorkers, 10s)) << "the workers did not reach the panel";
  for (int i = kWorkers; i < kWorkers + kQueue; ++i) {
    HttpAnswer a = postTask(agent.base(), quickTask("load-" + std::to_string(i)), 5s);
    ASSERT_EQ(a.status, 202) << "task " << i << " did not fit in the queue: " << a.error;
  }

  std::atomic<int> answered{0};
  std::vector<HttpAnswer> answers(kWaiting);
  std::vector<std::thread> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = postTask(agent.base(), quickTask("load-" + std::to_string(kWorkers + kQueue + i)), 120s);
      ++answered;
    });
  }
  // All 200 connected and blocked in the server, none answered.
  for (int i = 0; i < 100 && establishedTo(portOf(agent.base())) < kWaiting; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(establishedTo(portOf(agent.base())), kWaiting);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(answered.load(), 0) << "requests were answered while the queue was full";

  std::vector<double> pingMs;
  for (int i = 0; i < 50; ++i) {
    HttpAnswer p = httpRequest("GET", agent.base() + "/ping", "", 5s);
    EXPECT_EQ(p.status, 200) << p.error;
    pingMs.push_back(ms(p.elapsed));
    std::this_thread::sleep_for(20ms);
  }
  std::sort(pingMs.begin(), pingMs.end());
  EXPECT_LT(pingMs.back(), 100.0) << "slowest GET /ping under load";
  EXPECT_EQ(answered.load(), 0);

  const auto released = Clock::now();
  panel.release();
  for (std::thread& t : clients) t.join();
  const double drainSeconds = seconds(Clock::now() - released);
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(answers[i].status, 202) << "waiting request " << i << ": " << answers[i].error;
  }
  ASSERT_TRUE(panel.waitForRequests(kTotal, 60s)) << panel.requests().size() << " results";
  const double allResultsSeconds = seconds(Clock::now() - released);

  std::map<std::string, int> runs;
  for (const PanelRequest& r : panel.requests()) {
    EXPECT_EQ(r.path, "/agent/result");
    runs[nlohmann::json::parse(r.body).value("task_id", "")]++;
  }
  EXPECT_EQ(runs.size(), static_cast<size_t>(kTotal));
  for (const auto& [id, n] : runs) EXPECT_EQ(n, 1) << id << " ran " << n << " times";
  ASSERT_TRUE(agent.waitForLog("задача завершена", 10s, kTotal));
  EXPECT_EQ(agent.countInLog("задача начата"), static_cast<size_t>(kTotal));

  std::printf("[figures] GET /ping with %d workers busy, %d queued, %d POST /task waiting: "
              "min %.2f ms, median %.2f ms, p90 %.2f ms, max %.2f ms (50 requests)\n",
              kWorkers, kQueue, kWaiting, pingMs.front(), pingMs[pingMs.size() / 2],
              pingMs[pingMs.size() * 9 / 10], pingMs.back());
  std::printf("[figures] after the panel answered: %d waiting requests answered 202 in %.2f s, "
              "all %d results posted in %.2f s\n",
              kWaiting, drainSeconds, kTotal, allResultsSeconds);
  agent.stop();
  expectNoTempFiles(agent);
}

// libvirtd stopped while the agent serves: tasks fail with their log lines
// (create_vm also with an error result), the agent keeps serving, and works
// again once the daemon is back.
TEST(LoadAndFaults, AgentSurvivesLibvirtdRestart) {
  if (!startedLibvirtdPid()) GTEST_SKIP() << "libvirtd was not started by scripts/libvirt-start.sh";
  RecordingPanel panel;
  AgentProcess agent = AgentProcess::start({.workers = 2, .panelURL = panel.url()}, newWorkDir("restart"));
  const std::string name = suiteName("restart");
  const std::string disk = makeEmptyDisk(suiteDir(), name);

  ASSERT_TRUE(stopLibvirtd());
  const auto stopped = Clock::now();
  nlohmann::json down = createVM(agent, panel, "restart-1", vmPayload(name, disk));
  EXPECT_EQ(down.value("status", ""), "error") << down.dump();
  EXPECT_EQ(down.value("message", "").rfind("virError(Code=", 0), 0u) << down.dump();
  EXPECT_TRUE(agent.waitForLog("[restart-1] libvirt connect error: virError(Code=", 5s)) << agent.log();
  queueTask(agent, {{"type", "reboot_vm"}, {"payload", {{"name", name}}}});
  EXPECT_TRUE(agent.waitForLog("[reboot_vm] connect error: virError(Code=", 30s)) << agent.log();
  HttpAnswer ping = httpRequest("GET", agent.base() + "/ping");
  EXPECT_EQ(ping.status, 200);

  const bool restarted = startLibvirtd();
  const double downSeconds = seconds(Clock::now() - stopped);
  ASSERT_TRUE(restarted) << "scripts/libvirt-start.sh failed to bring libvirtd back";
  nlohmann::json up = createVM(agent, panel, "restart-2", vmPayload(name, disk));
  EXPECT_EQ(up.value("status", ""), "success") << up.dump() << "\n" << agent.log();
  EXPECT_EQ(domainState(name), "running");
  std::printf("[figures] libvirtd down for %.1f s (stop, two failing tasks, restart)\n", downSeconds);

  queueTask(agent, {{"type", "delete_vm"}, {"payload", {{"name", name}, {"disk_path", disk}}}});
  EXPECT_TRUE(agent.waitForLog("[delete_vm] ВМ " + name + " успешно удалена", 60s)) << agent.log();
  EXPECT_TRUE(agent.running());
  agent.stop();
  expectNoTempFiles(agent);
}

// A panel that is down: the post fails at once, logged, and the worker takes
// the next task.
TEST(LoadAndFaults, PanelDownFreesTheWorkerAtOnce) {
  int port = 0;
  {
    RecordingPanel closed;  // bound, then closed: nothing listens on its port
    port = portOf(closed.url());
  }
  AgentProcess agent = AgentProcess::start(
      {.workers = 1, .panelURL = "http://127.0.0.1:" + std::to_string(port)}, newWorkDir("panel-down"));
  const auto start = Clock::now();
  queueTask(agent, quickTask("down-1"));
  queueTask(agent, quickTask("down-2"));
  ASSERT_TRUE(agent.waitForLog("sendTask http error", 30s, 2)) << agent.log();
  const double took = seconds(Clock::now() - start);
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(agent.countInLog("[worker 1] задача завершена"), 2u);
  EXPECT_EQ(agent.countInLog("sendTask done"), 0u);
  std::printf("[figures] panel down: two create_vm results failed and the worker was free in %.2f s\n", took);
  agent.stop();
}

// A panel that accepts the connection and never answers holds the worker
// only for the bounded exchange (60 s); then the next task runs.
TEST(LoadAndFaults, SilentPanelHoldsTheWorkerOnlyForTheBoundedExchange) {
  RecordingPanel panel;
  panel.hold();  // never released
  AgentProcess agent = AgentProcess::start({.workers = 1, .panelURL = panel.url()}, newWorkDir("panel-silent"));
  queueTask(agent, quickTask("silent-1"));
  ASSERT_TRUE(panel.waitForHeld(1, 10s));
  const auto held = Clock::now();
  queueTask(agent, quickTask("silent-2"));

  ASSERT_TRUE(panel.waitForHeld(2, 90s)) << "the worker was not free again within 90 s\n" << agent.log();
  const double took = seconds(Clock::now() - held);
  EXPECT_GT(took, 55.0);
  EXPECT_LT(took, 70.0);
  EXPECT_EQ(agent.countInLog("sendTask http error"), 1u) << agent.log();
  EXPECT_EQ(agent.countInLog("[worker 1] задача завершена"), 1u);
  std::printf("[figures] silent panel: the worker was free again after %.1f s\n", took);
  agent.stop();
}

}  // namespace
}  // namespace e2e
