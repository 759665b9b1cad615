// The journaled intake and GET /tasks/:task_id through a real server over a
// real journal: what is written when, what each state looks like, what a
// replayed task does.
#include "api/task_status.h"

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <regex>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes.h"
#include "http_test_support.h"
#include "support/gate.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using apitest::call;
using apitest::TestServer;
using nlohmann::json;

using testsupport::Gate;

// An agent's intake over a journal in a fresh directory. Queued tasks are
// held in `queued` until the test runs them; the panel is a recorder.
class JournaledIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "intake-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto j = queue::TaskJournal::open({.dir = dir_});
    ASSERT_TRUE(j) << j.error().text();
    journal = std::move(*j);
    ASSERT_TRUE(journal->recover({}));
    results = std::make_shared<queue::ResultDelivery>(
        journal, [this](const std::string& id, const std::string& status, const std::string& message) {
          std::lock_guard lock(mu);
          posts.push_back({{"task_id", id}, {"status", status}, {"message", message}});
          return queue::PostResult::kAnswered;
        });
    h.createVM = [this](const std::string&, const tasks::Payload& p, const tasks::ResultPost& post) {
      if (p.value("fail", false)) {
        post("error", "disk full", "disk full");
        return tasks::Outcome{false, "disk full"};
      }
      post("success", "root=Secret1 vnc_pass=Vnc2 vnc_port=5901", "root=*** vnc_pass=*** vnc_port=5901");
      return tasks::Outcome{true, "root=*** vnc_pass=*** vnc_port=5901"};
    };
    h.rebootVM = [this](uint64_t, const tasks::Payload& p) {
      if (p.value("hold", false)) hold.wait();
      return tasks::Outcome{p.value("ok", true), "[reboot_vm] VM " + p.value("name", "") + " перезапущена"};
    };
    h.enqueue = [this](queue::TaskFunc t, const queue::AdmitFunc& admit) {
      if (stopped) return false;
      std::lock_guard lock(mu);
      if (admit) admit();
      queued.push_back(std::move(t));
      return true;
    };
    h.journal = journal;
    h.results = results;
    server.emplace([this](api::RouterOutputs out) {
      return api::SetupRouter({.tasks = h, .images = nullptr, .journal = journal}, std::move(out));
    });
  }
  void TearDown() override {
    server.reset();
    results.reset();
    journal.reset();
    fs::remove_all(dir_);
  }

  apitest::HttpResponse post(const std::string& body) { return call(server->port, "POST", "/task", body); }
  json status(const std::string& id, int want = 200) {
    auto r = call(server->port, "GET", "/tasks/" + id);
    EXPECT_EQ(r.status, want) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  queue::TaskFunc take() {
    std::lock_guard lock(mu);
    queue::TaskFunc t = std::move(queued.front());
    queued.erase(queued.begin());
    return t;
  }

  std::string dir_;
  std::shared_ptr<queue::TaskJournal> journal;
  std::shared_ptr<queue::ResultDelivery> results;
  api::TaskHandlers h;
  std::mutex mu;
  std::vector<queue::TaskFunc> queued;  // guarded by mu
  std::vector<json> posts;              // guarded by mu
  Gate hold;
  std::atomic<bool> stopped{false};
  std::optional<TestServer> server;
};

// A time as the route writes it.
void expectTime(const json& v) {
  ASSERT_TRUE(v.is_string()) << v.dump();
  EXPECT_TRUE(std::regex_match(v.get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << v.dump();
}

TEST(RFC3339, UTCWithMilliseconds) {
  EXPECT_EQ(api::rfc3339UTC(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(api::rfc3339UTC(1'798'033'750'042), "2026-12-23T13:49:10.042Z");
  EXPECT_EQ(api::rfc3339UTC(-1), "1969-12-31T23:59:59.999Z");
}

TEST_F(JournaledIntake, RefusedBodiesNeverReachTheJournal) {
  for (const char* body : {"{", R"({"type":"format_disk","task_id":"x"})", "[1]"}) {
    EXPECT_EQ(post(body).status, 400) << body;
  }
  EXPECT_EQ(journal->stats().writes, 1u);  // recovery's own transaction only
  auto all = journal->list(queue::TaskState::Queued);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// Each state as the panel sees it, from accepted to done, and the log line
// of the acceptance.
TEST_F(JournaledIntake, EachStateOfATask) {
  testsupport::LogCapture log;
  auto r = post(R"({"task_id":"t-1","type":"reboot_vm","payload":{"name":"vm\"1","hold":true}})");
  ASSERT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"status":"queued"})");
  EXPECT_EQ(log.messages(), std::vector<std::string>{R"(задача принята: task_id="t-1" type="reboot_vm")"});

  json q = status("t-1");
  EXPECT_EQ(q["state"], "queued");
  EXPECT_EQ(q["type"], "reboot_vm");
  EXPECT_EQ(q["task_id"], "t-1");
  EXPECT_EQ(q["outcome"], "");
  EXPECT_EQ(q["message"], "");
  expectTime(q["accepted_at"]);
  EXPECT_TRUE(q["finished_at"].is_null());

  std::thread worker(take());
  for (int i = 0; i < 500 && status("t-1")["state"] != "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  json running = status("t-1");
  EXPECT_EQ(running["state"], "running");
  EXPECT_TRUE(running["finished_at"].is_null());
  hold.open();
  worker.join();
  ASSERT_TRUE(journal->flush());  // the worker does not wait for its done mark

  json done = status("t-1");
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["outcome"], "success");
  EXPECT_EQ(done["message"], "[reboot_vm] VM vm\"1 перезапущена");
  EXPECT_EQ(done["accepted_at"], q["accepted_at"]);
  expectTime(done["finished_at"]);
  EXPECT_GE(done["finished_at"].get<std::string>(), done["accepted_at"].get<std::string>());

  // An error outcome, and the same id again: the latest task answers.
  ASSERT_EQ(post(R"({"task_id":"t-1","type":"reboot_vm","payload":{"name":"b","ok":false}})").status, 202);
  EXPECT_EQ(status("t-1")["state"], "queued");
  take()();
  ASSERT_TRUE(journal->flush());
  json failed = status("t-1");
  EXPECT_EQ(failed["outcome"], "error");
  EXPECT_EQ(failed["message"], "[reboot_vm] VM b перезапущена");

  // Stopped while running: interrupted, without an outcome, with a time.
  ASSERT_EQ(post(R"({"task_id":"t-2","type":"reboot_vm","payload":{"name":"c"}})").status, 202);
  auto rec = journal->find("t-2");
  ASSERT_TRUE(rec && *rec);
  ASSERT_TRUE(*journal->markRunning((*rec)->seq));
  ASSERT_TRUE(*journal->markInterrupted((*rec)->seq, "агент остановлен во время выполнения задачи", false));
  json cut = status("t-2");
  EXPECT_EQ(cut["state"], "interrupted");
  EXPECT_EQ(cut["outcome"], "");
  EXPECT_EQ(cut["message"], "агент остановлен во время выполнения задачи");
  expectTime(cut["finished_at"]);
}

TEST_F(JournaledIntake, UnknownAndAnonymousTasksAreNotFound) {
  ASSERT_EQ(post(R"({"type":"reboot_vm","payload":{"name":"a"}})").status, 202);
  json nf = status("nope", 404);
  EXPECT_EQ(nf, json({{"error", "задача не найдена"}}));
  EXPECT_EQ(call(server->port, "GET", "/tasks/").status, 404);
  auto queuedTasks = journal->list(queue::TaskState::Queued);
  ASSERT_TRUE(queuedTasks);
  ASSERT_EQ(queuedTasks->size(), 1u);  // journaled all the same
  EXPECT_EQ((*queuedTasks)[0].taskID, "");
}

// The panel gets the passwords; the journal and the route never show them.
TEST_F(JournaledIntake, CreateVMResultGoesToThePanelMaskedInTheJournal) {
  ASSERT_EQ(post(R"({"task_id":"c-1","type":"create_vm","payload":{"name":"vm1"}})").status, 202);
  ASSERT_EQ(post(R"({"task_id":"c-2","type":"create_vm","payload":{"fail":true}})").status, 202);
  take()();
  take()();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0]["message"], "root=Secret1 vnc_pass=Vnc2 vnc_port=5901");
    EXPECT_EQ(posts[1], json({{"task_id", "c-2"}, {"status", "error"}, {"message", "disk full"}}));
  }
  json ok = status("c-1");
  EXPECT_EQ(ok["state"], "done");
  EXPECT_EQ(ok["outcome"], "success");
  EXPECT_EQ(ok["message"], "root=*** vnc_pass=*** vnc_port=5901");
  json bad = status("c-2");
  EXPECT_EQ(bad["outcome"], "error");
  EXPECT_EQ(bad["message"], "disk full");
  // Delivered results are not kept.
  auto next = journal->nextResultDue();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
}

// Start-up replays a queued task from its stored request; a copy of a task
// that is no longer queued does not run again.
TEST_F(JournaledIntake, ReplayedTasksRunFromTheStoredRequest) {
  ASSERT_EQ(post(R"({"task_id":"r-1","type":"reboot_vm","payload":{"name":"again"}})").status, 202);
  auto rec = journal->find("r-1");
  ASSERT_TRUE(rec && *rec);
  auto replay = api::journaledTask(h, **rec);
  ASSERT_TRUE(replay) << replay.error().text();
  (*replay)();
  ASSERT_TRUE(journal->flush());
  json done = status("r-1");
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["message"], "[reboot_vm] VM again перезапущена");
  // The queue's copy finds the task no longer queued and does nothing.
  take()();
  EXPECT_EQ(status("r-1")["finished_at"], done["finished_at"]);

  queue::TaskRecord broken = **rec;
  broken.request = "{";
  EXPECT_FALSE(api::journaledTask(h, broken));
}

TEST_F(JournaledIntake, StoppedQueueAnswers503) {
  stopped = true;
  auto r = post(R"({"task_id":"s-1","type":"reboot_vm"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"агент останавливается"})");
  status("s-1", 404);
  EXPECT_EQ(call(server->port, "GET", "/ping").status, 200);
}

}  // namespace
