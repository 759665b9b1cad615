// Result delivery over a real journal and the real clock (windows of a few
// seconds): what is retried, what is never posted twice, when it gives up.
#include "queue/result_delivery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using queue::PostResult;
namespace fs = std::filesystem;

// A panel whose answers the test scripts: each post takes the next answer,
// the last one repeating.
struct ScriptedPanel {
  std::mutex mu;
  std::vector<PostResult> answers;
  std::vector<std::string> posts;  // "id status message"

  queue::PostFunc func() {
    return [this](const std::string& id, const std::string& status, const std::string& message) {
      std::lock_guard lock(mu);
      posts.push_back(id + " " + status + " " + message);
      const size_t i = std::min(posts.size(), answers.size()) - 1;
      return answers[i];
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return posts.size();
  }
};

class ResultDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "delivery-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<queue::TaskJournal> open(std::chrono::milliseconds retryFor) {
    auto j = queue::TaskJournal::open({.dir = dir_, .resultRetryFor = retryFor});
    EXPECT_TRUE(j) << j.error().text();
    if (!j) return nullptr;
    std::shared_ptr<queue::TaskJournal> shared = std::move(*j);
    EXPECT_TRUE(shared->recover({}));
    return shared;
  }
  // A create_vm task that ended with its result stored, as a worker leaves it.
  static int64_t finished(queue::TaskJournal& j, const std::string& id) {
    auto seq = j.append({id, "create_vm", "{}"});
    EXPECT_TRUE(seq);
    EXPECT_TRUE(j.markRunning(*seq));
    EXPECT_TRUE(j.finishWithResult(*seq, "success", "root=***", "success", "root=pw"));
    return *seq;
  }
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string dir_;
};

// Not sent: kept and posted again by the retry thread after 1 s; answered
// then: forgotten, so nothing further is posted.
TEST_F(ResultDeliveryTest, NotSentIsRetriedUntilAnswered) {
  testsupport::LogCapture log;
  auto j = open(24h);
  ScriptedPanel panel;
  panel.answers = {PostResult::kNotSent, PostResult::kAnswered};
  queue::ResultDelivery d(j, panel.func());
  d.start();
  const int64_t seq = finished(*j, "t-1");
  const auto start = std::chrono::steady_clock::now();
  d.postFirst(seq, "t-1", "success", "root=pw");
  ASSERT_TRUE(eventually([&] { return panel.count() == 2; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(panel.count(), 2u);
  EXPECT_EQ(panel.posts[1], "t-1 success root=pw");
  auto next = j->nextResultDue();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value()) << "a delivered result stayed in the journal";
  const auto lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sendTask will retry: task_id=t-1 in 1 s"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sendTask retry: task_id=t-1 attempt=2"), lines.end());
}

// A post that may have reached the panel is never repeated, also not by a
// later start.
TEST_F(ResultDeliveryTest, UnsureOrAnsweredIsNeverPostedAgain) {
  testsupport::LogCapture log;
  for (PostResult r : {PostResult::kUnsure, PostResult::kAnswered}) {
    {
      auto j = open(24h);
      ScriptedPanel panel;
      panel.answers = {r};
      queue::ResultDelivery d(j, panel.func());
      d.start();
      d.postFirst(finished(*j, "t-2"), "t-2", "success", "root=pw");
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(panel.count(), 1u);
    }
    auto j = open(24h);
    auto due = j->dueResults(j->now() + 3'600'000);
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->empty());
  }
}

// The retry window closes: the result is given up, logged, and forgotten.
TEST_F(ResultDeliveryTest, GivesUpWhenTheWindowCloses) {
  testsupport::LogCapture log;
  auto j = open(1500ms);
  ScriptedPanel panel;
  panel.answers = {PostResult::kNotSent};
  queue::ResultDelivery d(j, panel.func());
  d.start();
  d.postFirst(finished(*j, "t-3"), "t-3", "success", "root=pw");
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& l : log.messages()) {
          if (l.starts_with("sendTask gave up: task_id=t-3")) return true;
        }
        return false;
      },
      5s));
  // The first post, one after 1 s, and the last at the window's end.
  EXPECT_EQ(panel.count(), 3u);
  auto next = j->nextResultDue();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
}

}  // namespace
