// Accepted tasks and create_vm results outlive the agent: a graceful stop with
// work in hand, a SIGKILL in the middle of a run, a panel that is down.
// Loopback only; the tasks are create_vm requests that fail at once (no
// "ram") and post their error result, so no machine is needed and the
// panel's result posts count the runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "http_client.h"
#include "recording_panel.h"
#include "suite_environment.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInterrupted = "агент остановлен во время выполнения задачи";

nlohmann::json quickTask(const std::string& id) {
  return {{"task_id", id}, {"type", "create_vm"}, {"payload", {{"name", "x"}, {"cpu", 1}, {"cpu_weight", 1}}}};
}

std::string numbered(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%03d", prefix, i);
  return buf;
}

// GET /tasks/{id}, parsed; an empty object when there is no 200.
nlohmann::json taskStatus(const AgentProcess& agent, const std::string& id) {
  HttpAnswer a = httpRequest("GET", agent.base() + "/tasks/" + id, "", 5s);
  if (a.status != 200) return nlohmann::json::object();
  return nlohmann::json::parse(a.body, nullptr, false);
}

// The task ids of the result posts the panel got, in arrival order.
std::vector<std::string> resultIDs(RecordingPanel& panel) {
  std::vector<std::string> ids;
  for (const PanelRequest& r : panel.requests()) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object()) ids.push_back(body.value("task_id", ""));
  }
  return ids;
}

// SIGTERM with both workers inside a task and 50 waiting: intake answers 503,
// /ping still answers, the running tasks finish, the agent exits 0 within the
// grace and names what stays queued; after a restart each of the 50 runs
// exactly once, in its order.
TEST(DurableTasks, SigtermFinishesRunningTasksAndKeepsQueuedOnes) {
  RecordingPanel panel;
  panel.hold();  // the workers stay inside their result posts
  const std::string dir = newWorkDir("sigterm");
  AgentProcess agent =
      AgentProcess::start({.workers = 2, .panelURL = panel.url(), .shutdownGrace = "20s"}, dir);
  for (int i = 0; i < 2; ++i) queueTask(agent, quickTask(numbered("run", i)));
  ASSERT_TRUE(panel.waitForHeld(2, 10s)) << agent.log();
  for (int i = 0; i < 50; ++i) queueTask(agent, quickTask(numbered("q", i)));
  EXPECT_EQ(taskStatus(agent, "q-000").value("state", ""), "queued");

  const auto stopAt = Clock::now();
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  ASSERT_TRUE(agent.waitForLog("агент останавливается", 5s)) << agent.log();
  HttpAnswer late = postTask(agent.base(), quickTask("late"), 5s);
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, R"({"error":"агент останавливается"})");
  EXPECT_EQ(httpRequest("GET", agent.base() + "/ping", "", 5s).status, 200);
  std::this_thread::sleep_for(500ms);
  panel.release();  // the two running tasks end now
  std::optional<int> status = agent.signalAndWait(SIGTERM, 25s);
  const double took = std::chrono::duration<double>(Clock::now() - stopAt).count();
  ASSERT_TRUE(status.has_value()) << "the agent did not exit\n" << agent.log();
  EXPECT_EQ(*status, 0) << agent.log();
  EXPECT_LT(took, 20.0);
  EXPECT_EQ(agent.countInLog("ждут выполнения после запуска 50 задач: q-000, q-001"), 1u) << agent.log();
  // The two held posts end together, in either order.
  const auto runsFirst = [&panel] {
    std::vector<std::string> ids = resultIDs(panel);
    std::sort(ids.begin(), ids.begin() + std::min<size_t>(2, ids.size()));
    return ids;
  };
  EXPECT_EQ(runsFirst(), (std::vector<std::string>{"run-000", "run-001"}));
  std::printf("[figures] SIGTERM with 2 running, 50 queued: exit 0 after %.2f s\n", took);

  // One worker after the restart: the order of the posts is the order of runs.
  agent = AgentProcess::start({.workers = 1, .panelURL = panel.url()}, dir);
  ASSERT_TRUE(panel.waitForRequests(52, 60s)) << agent.log();
  std::this_thread::sleep_for(500ms);  // nothing more may come
  std::vector<std::string> want = {"run-000", "run-001"};
  for (int i = 0; i < 50; ++i) want.push_back(numbered("q", i));
  EXPECT_EQ(runsFirst(), want);
  for (int i = 0; i < 50; ++i) {
    const std::string id = numbered("q", i);
    EXPECT_EQ(agent.countInLog("[" + id + "] create_vm: start"), 1u) << id;
    nlohmann::json s = taskStatus(agent, id);
    EXPECT_EQ(s.value("state", ""), "done") << id << " " << s.dump();
    EXPECT_EQ(s.value("outcome", ""), "error") << id;
  }
  EXPECT_EQ(taskStatus(agent, "late").size(), 0u) << "a refused task was journaled";
  agent.stop();
}

// SIGKILL at a random moment of a 200-task run: after the restart every
// accepted task has run exactly once or is reported interrupted; none is
// lost, none runs twice, no result reaches the panel twice.
TEST(DurableTasks, SigkillLosesNoAcceptedTaskAndRunsNoneTwice) {
  RecordingPanel panel;
  const std::string dir = newWorkDir("sigkill");
  AgentProcess agent = AgentProcess::start({.workers = 2, .panelURL = panel.url()}, dir);
  std::random_device rd;
  const int killAfterMs = 50 + static_cast<int>(rd() % 400);
  std::printf("[figures] SIGKILL after %d ms of the run\n", killAfterMs);

  constexpr int kTasks = 200;
  constexpr int kClients = 4;
  std::vector<long> answers(kTasks, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = c; i < kTasks; i += kClients) {
        answers[i] = postTask(agent.base(), quickTask(numbered("k", i)), 10s).status;
        if (answers[i] == 0) return;  // the agent is gone
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
  ASSERT_EQ(agent.signalAndWait(SIGKILL, 5s), 128 + SIGKILL);
  for (auto& t : clients) t.join();
  std::vector<std::string> accepted;
  for (int i = 0; i < kTasks; ++i) {
    if (answers[i] == 202) accepted.push_back(numbered("k", i));
  }
  std::printf("[figures] %zu of %d tasks accepted before the kill\n", accepted.size(), kTasks);

  agent = AgentProcess::start({.workers = 2, .panelURL = panel.url()}, dir);
  std::map<std::string, std::string> states;
  const auto deadline = Clock::now() + 60s;
  for (const std::string& id : accepted) {
    std::string state;
    while ((state = taskStatus(agent, id).value("state", "")) != "done" && state != "interrupted" &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    states[id] = state;
  }
  std::this_thread::sleep_for(1s);  // results of interrupted tasks are posted at start

  std::map<std::string, int> posts;
  for (const std::string& id : resultIDs(panel)) ++posts[id];
  int interrupted = 0;
  for (const std::string& id : accepted) {
    const std::string& state = states[id];
    EXPECT_TRUE(state == "done" || state == "interrupted") << id << " vanished: state \"" << state << "\"";
    const size_t runs = agent.countInLog("[" + id + "] create_vm: start");
    if (state == "done") {
      EXPECT_EQ(runs, 1u) << id;
    }
    if (state == "interrupted") {
      ++interrupted;
      EXPECT_LE(runs, 1u) << id;
      EXPECT_EQ(posts[id], 1) << id << ": the interrupted task's error result";
    }
  }
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = numbered("k", i);
    EXPECT_LE(agent.countInLog("[" + id + "] create_vm: start"), 1u) << id << " ran twice";
    EXPECT_LE(posts[id], 1) << id << ": a result reached the panel twice";
  }
  EXPECT_EQ(agent.countInLog("задача прервана остановкой агента"), static_cast<size_t>(interrupted));
  std::printf("[figures] after the restart: %d interrupted, the rest done\n", interrupted);
  agent.stop();
}

// The panel is down for 20 s while create_vm tasks end: their results are
// kept and tried again, also across an agent restart in between, and each
// arrives exactly once when the panel is back.
TEST(DurableTasks, ResultsSurviveAPanelOutageAndARestart) {
  int port = 0;
  {
    RecordingPanel probe;  // bound, then closed: nothing listens on its port
    port = std::stoi(probe.url().substr(probe.url().rfind(':') + 1));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string dir = newWorkDir("panel-outage");
  const auto down = Clock::now();
  AgentProcess agent = AgentProcess::start({.workers = 1, .panelURL = url}, dir);
  queueTask(agent, quickTask("out-1"));
  ASSERT_TRUE(agent.waitForLog("sendTask will retry: task_id=out-1", 10s)) << agent.log();
  queueTask(agent, quickTask("out-2"));
  ASSERT_TRUE(agent.waitForLog("sendTask will retry: task_id=out-2", 10s)) << agent.log();
  // A restart while the panel is still down: the results live in the journal.
  ASSERT_EQ(agent.signalAndWait(SIGTERM, 10s), 0) << agent.log();
  agent = AgentProcess::start({.workers = 1, .panelURL = url}, dir);
  std::this_thread::sleep_until(down + 20s);

  RecordingPanel panel(port);
  const auto up = Clock::now();
  ASSERT_TRUE(panel.waitForRequests(2, 40s)) << agent.log();
  const double late = std::chrono::duration<double>(Clock::now() - up).count();
  std::this_thread::sleep_for(2s);  // nothing more may come
  std::vector<std::string> ids = resultIDs(panel);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"out-1", "out-2"})) << agent.log();
  EXPECT_GE(agent.countInLog("sendTask retry: task_id=out-1"), 1u);
  EXPECT_EQ(agent.countInLog("sendTask done: task_id=out-1"), 1u);
  EXPECT_EQ(agent.countInLog("sendTask done: task_id=out-2"), 1u);
  EXPECT_EQ(taskStatus(agent, "out-1").value("state", ""), "done");
  std::printf("[figures] panel down 20 s: both results arrived %.1f s after it was back\n", late);
  agent.stop();
}

}  // namespace
}  // namespace e2e
