// The task journal: states and order, group commit, recovery, the result
// store and its retry schedule, pruning, refusals, and what survives a
// killed writer or a torn log.
#include "queue/task_journal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// posix_spawn is handed the test's own environment through this, so the writer helper runs with
// the same variables as the test.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using queue::TaskJournal;
using queue::TaskRecord;
using queue::TaskState;
namespace fs = std::filesystem;

constexpr int64_t kStart = 1'700'000'000'000;  // a fixed Unix time in ms

// A unique directory under the system temp path, removed with everything in it when the object
// goes out of scope; each test and each refusal case gets its own.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "journal-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the buffer itself, which is why it gets
    // tmpl.data() and not a copy.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Joins with a slash, so dir_ / "state/tasks.db" names a file two levels down.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A journal in a temporary state directory with a clock the test moves.
class JournalTest : public ::testing::Test {
 protected:
  // The journal lives in dir_/state and reads its clock from now_, so a test moves time by adding
  // to now_. Tests copy these options and override single fields, such as taskHistory or
  // pruneEvery.
  queue::JournalOptions options() {
    return {.dir = dir_ / "state",
            .taskHistory = 7 * 24h,
            .resultRetryFor = 24h,
            .pruneEvery = 1h,
            .nowMs = [this] { return now_.load(); }};
  }
  // Records a failure and returns null rather than aborting, so each caller follows with
  // ASSERT_TRUE on the pointer.
  std::unique_ptr<TaskJournal> open(std::optional<queue::JournalOptions> o = std::nullopt) {
    auto j = TaskJournal::open(o ? *o : options());
    if (!j) ADD_FAILURE() << j.error().text();
    return j ? std::move(*j) : nullptr;
  }
  // Only create_vm tasks owe the panel a result. Tasks that recovery interrupts carry this
  // message, and later expectations compare against it word for word.
  static queue::RecoverOptions createVMOwesResult() {
    return {.postsResult = [](const TaskRecord& t) { return t.type == "create_vm"; },
            .interruptedMessage = "the agent stopped during the task"};
  }
  // The request embeds the id, so recovery tests can check that the right request survived. A
  // failed append gives -1 after recording the failure.
  int64_t append(TaskJournal& j, const std::string& id, const std::string& type = "reboot_vm") {
    auto seq = j.append({id, type, "{\"task_id\":\"" + id + "\"}"});
    EXPECT_TRUE(seq) << seq.error().text();
    return seq ? *seq : -1;
  }
  // find returns a Result holding an optional, and both layers are checked. An empty record comes
  // back on failure so that the following expectations fail instead of dereferencing nothing.
  TaskRecord get(TaskJournal& j, const std::string& id) {
    auto r = j.find(id);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r && r->has_value()) << id;
    return r && r->has_value() ? **r : TaskRecord{};
  }
  // Keeps the order of the records, so a comparison with a literal list also checks order.
  static std::vector<std::string> ids(const std::vector<TaskRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.taskID);
    return out;
  }

  TempDir dir_;
  // Atomic because the journal's writer thread can read the clock while the test thread moves it.
  std::atomic<int64_t> now_{kStart};
};

TEST_F(JournalTest, TaskMovesThroughItsStates) {
  auto j = open();
  ASSERT_TRUE(j);
  const int64_t seq = append(*j, "t-1");
  TaskRecord r = get(*j, "t-1");
  EXPECT_EQ(r.seq, seq);
  EXPECT_EQ(r.type, "reboot_vm");
  EXPECT_EQ(r.request, "{\"task_id\":\"t-1\"}");
  EXPECT_EQ(r.state, TaskState::Queued);
  EXPECT_EQ(r.acceptedAtMs, kStart);
  EXPECT_FALSE(r.finishedAtMs);

  ASSERT_TRUE(*j->markRunning(seq));
  EXPECT_EQ(get(*j, "t-1").state, TaskState::Running);

  // Moving the clock 1500 ms apart from acceptance shows that finishedAtMs is taken when markDone
  // runs.
  now_ += 1500;
  ASSERT_TRUE(*j->markDone(seq, "error", "virError(Code=42, Domain=10, Message='no domain')"));
  r = get(*j, "t-1");
  EXPECT_EQ(r.state, TaskState::Done);
  EXPECT_EQ(r.outcome, "error");
  EXPECT_EQ(r.message, "virError(Code=42, Domain=10, Message='no domain')");
  EXPECT_EQ(r.finishedAtMs, kStart + 1500);
  EXPECT_EQ(r.request, "") << "the request is not kept once the task cannot run again";
}

// The worker does not wait for its done mark: the mark goes out with the
// next commit, keeps its place before later writes, and is not lost when the
// journal closes.
TEST_F(JournalTest, DoneMarkNotWaitedForIsCommittedInOrderAndOnClose) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    const int64_t a = append(*j, "a");
    const int64_t b = append(*j, "b");
    ASSERT_TRUE(*j->markRunning(a));
    now_ += 700;
    // Nothing is returned to wait on, yet the record reads as Done straight away, before any
    // flush; the next lines check this.
    j->markDoneLater(a, "error", "virError(Code=42)");
    // Submitted after the mark, so durable only after it.
    ASSERT_TRUE(*j->markRunning(b));
    TaskRecord r = get(*j, "a");
    EXPECT_EQ(r.state, TaskState::Done);
    EXPECT_EQ(r.outcome, "error");
    EXPECT_EQ(r.message, "virError(Code=42)");
    EXPECT_EQ(r.finishedAtMs, kStart + 700);

    j->markDoneLater(b, "success", "");
    // flush returns once every write submitted so far is committed, including b's deferred mark.
    ASSERT_TRUE(j->flush());
    EXPECT_EQ(get(*j, "b").state, TaskState::Done);

    // A mark for a task that is not running changes nothing (and only logs).
    j->markDoneLater(b, "error", "again");
    const int64_t c = append(*j, "c");
    ASSERT_TRUE(*j->markRunning(c));
    j->markDoneLater(c, "success", "last");  // closing the journal commits it
    EXPECT_EQ(get(*j, "b").outcome, "success");
  }
  // On reopening, c must come back Done with its message and recovery must interrupt nothing,
  // which shows the close committed the last deferred mark.
  auto j = open();
  ASSERT_TRUE(j);
  auto recovered = j->recover(createVMOwesResult());
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->interrupted.empty());
  EXPECT_EQ(get(*j, "c").state, TaskState::Done);
  EXPECT_EQ(get(*j, "c").message, "last");
}

// Every change here is refused in the same way: the call succeeds but returns false, and the task
// keeps the state listed in the case.
TEST_F(JournalTest, StateChangesThatDoNotApplyChangeNothing) {
  auto j = open();
  ASSERT_TRUE(j);
  struct Case {
    const char* name;
    std::function<void(TaskJournal&, int64_t)> before;
    std::function<util::Result<bool>(TaskJournal&, int64_t)> change;
    TaskState stays;
  };
  // These helpers bring a fresh task into its starting state before the change under test is
  // tried.
  const auto run = [](TaskJournal& jj, int64_t s) { ASSERT_TRUE(*jj.markRunning(s)); };
  const auto done = [&](TaskJournal& jj, int64_t s) {
    run(jj, s);
    ASSERT_TRUE(*jj.markDone(s, "success", ""));
  };
  const auto interrupted = [&](TaskJournal& jj, int64_t s) {
    run(jj, s);
    // The third argument false stores no error result; the interrupt test further down passes true
    // for a create and gets one.
    ASSERT_TRUE(*jj.markInterrupted(s, "stopped", false));
  };
  const std::vector<Case> cases = {
      {"start twice", run, [](TaskJournal& jj, int64_t s) { return jj.markRunning(s); }, TaskState::Running},
      {"finish a queued task", {}, [](TaskJournal& jj, int64_t s) { return jj.markDone(s, "success", ""); },
       TaskState::Queued},
      {"interrupt a queued task", {},
       [](TaskJournal& jj, int64_t s) { return jj.markInterrupted(s, "x", true); }, TaskState::Queued},
      {"finish twice", done, [](TaskJournal& jj, int64_t s) { return jj.markDone(s, "error", "again"); },
       TaskState::Done},
      {"finish an interrupted task", interrupted,
       [](TaskJournal& jj, int64_t s) { return jj.finishWithResult(s, "success", "shown", "success", "secret"); },
       TaskState::Interrupted},
      {"restart a finished task", done, [](TaskJournal& jj, int64_t s) { return jj.markRunning(s); },
       TaskState::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name makes the id, so every case works on its own task.
    const std::string id = std::string("t-") + c.name;
    const int64_t seq = append(*j, id);
    if (c.before) c.before(*j, seq);
    auto changed = c.change(*j, seq);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_FALSE(*changed);
    EXPECT_EQ(get(*j, id).state, c.stays);
  }
  // None of them left a result behind.
  EXPECT_TRUE(j->dueResults(kStart + 48 * 3600'000LL)->empty());
}

// Three appends: two with the same id and one with an empty id. find picks the higher seq of the
// duplicates, and the empty id is never matched, but all three stay listed as Queued.
TEST_F(JournalTest, FindGivesTheLatestTaskWithTheIdAndTasksWithoutIdAreNotAddressable) {
  auto j = open();
  ASSERT_TRUE(j);
  const int64_t first = append(*j, "dup");
  append(*j, "");
  const int64_t second = append(*j, "dup", "snapshot_vm");
  EXPECT_GT(second, first);
  EXPECT_EQ(get(*j, "dup").seq, second);
  EXPECT_EQ(get(*j, "dup").type, "snapshot_vm");
  EXPECT_FALSE(j->find("")->has_value());
  EXPECT_FALSE(j->find("nope")->has_value());
  // An id is matched as it is, byte for byte, never as a pattern.
  EXPECT_FALSE(j->find("du%")->has_value());
  // The quote characters are passed through as part of the id and match nothing.
  EXPECT_FALSE(j->find("dup' OR '1'='1")->has_value());
  EXPECT_EQ(j->list(TaskState::Queued)->size(), 3u);
}

// Each submitAppend returns a PendingWrite whose wait yields the seq. The waits run from 49 down
// to 0, with each seq inserted at the front, so seqs ends up in submission order. Sorted and
// unique seqs therefore mean the order was fixed when the writes were submitted.
TEST_F(JournalTest, SubmittedAppendsTakeTheOrderOfSubmission) {
  auto j = open();
  ASSERT_TRUE(j);
  // The intake submits under the queue's lock and waits outside it: the
  // journal's order must be the order of submission, not of waiting.
  std::vector<queue::PendingWrite> writes;
  for (int i = 0; i < 50; ++i) writes.push_back(j->submitAppend({"s-" + std::to_string(i), "reboot_vm", "{}"}));
  std::vector<int64_t> seqs;
  for (int i = 49; i >= 0; --i) seqs.insert(seqs.begin(), *writes[i].wait());
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(std::set<int64_t>(seqs.begin(), seqs.end()).size(), seqs.size());
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) want.push_back("s-" + std::to_string(i));
  EXPECT_EQ(ids(*j->list(TaskState::Queued)), want);
}

// 50 threads each append 40 tasks, 2000 in all. Within a thread the seqs must rise, across threads
// they must all differ, and -1 would mark a failed append.
TEST_F(JournalTest, ConcurrentAppendsKeepEachCallersOrderAndShareTransactions) {
  auto j = open();
  ASSERT_TRUE(j);
  constexpr int kThreads = 50;
  constexpr int kEach = 40;
  std::vector<std::vector<int64_t>> seqs(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto s = j->append({"c-" + std::to_string(t) + "-" + std::to_string(i), "reboot_vm", "{}"});
        seqs[t].push_back(s ? *s : -1);
      }
    });
  }
  for (auto& th : pool) th.join();

  std::set<int64_t> all;
  for (const auto& s : seqs) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(s.begin(), s.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_FALSE(all.count(-1));
  EXPECT_EQ(j->list(TaskState::Queued)->size(), size_t{kThreads * kEach});
  // Fifty callers at once: writes that arrive while one transaction syncs
  // share the next one.
  const auto stats = j->stats();
  EXPECT_EQ(stats.writes, uint64_t{kThreads * kEach});
  // For 2000 writes this allows at most 1000 transactions, an average of at least two writes per
  // commit.
  EXPECT_LE(stats.transactions * 2, stats.writes) << stats.transactions << " transactions";
}

// Six tasks. q1, q2 and q3 stay queued, d1 finishes, and r1 and c1 are left running when the
// journal closes, as after a crash.
TEST_F(JournalTest, RecoveryRequeuesQueuedInOrderAndInterruptsRunning) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    for (const char* id : {"q1", "r1", "q2", "c1", "d1", "q3"}) {
      append(*j, id, std::string(id) == "c1" ? "create_vm" : "reboot_vm");
    }
    ASSERT_TRUE(*j->markRunning(get(*j, "r1").seq));
    ASSERT_TRUE(*j->markRunning(get(*j, "c1").seq));
    ASSERT_TRUE(*j->markRunning(get(*j, "d1").seq));
    ASSERT_TRUE(*j->markDone(get(*j, "d1").seq, "success", ""));
  }  // the agent goes away with r1 and c1 running

  // The clock moves 60 s, so the interrupted tasks must get finishedAtMs = kStart + 60000, the
  // time of recovery rather than of the crash.
  now_ += 60'000;
  auto j = open();
  ASSERT_TRUE(j);
  auto r = j->recover(createVMOwesResult());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ids(r->queued), (std::vector<std::string>{"q1", "q2", "q3"}));
  EXPECT_EQ(r->queued[0].request, "{\"task_id\":\"q1\"}");
  EXPECT_EQ(ids(r->interrupted), (std::vector<std::string>{"r1", "c1"}));
  EXPECT_TRUE(r->unsure.empty());
  // Of the two interrupted tasks only c1 is a create_vm, so a single result is owed.
  EXPECT_EQ(r->pendingResults, 1u);

  for (const char* id : {"r1", "c1"}) {
    const TaskRecord t = get(*j, id);
    EXPECT_EQ(t.state, TaskState::Interrupted) << id;
    EXPECT_EQ(t.message, "the agent stopped during the task");
    EXPECT_EQ(t.outcome, "");
    EXPECT_EQ(t.finishedAtMs, kStart + 60'000);
  }
  EXPECT_EQ(get(*j, "d1").state, TaskState::Done);
  // Only the create_vm owes the panel a result, due at once.
  auto due = j->dueResults(now_);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].taskID, "c1");
  EXPECT_EQ((*due)[0].status, "error");
  EXPECT_EQ((*due)[0].message, "the agent stopped during the task");

  // A second recovery finds nothing more to interrupt and the same queue.
  auto again = j->recover(createVMOwesResult());
  ASSERT_TRUE(again);
  EXPECT_EQ(ids(again->queued), (std::vector<std::string>{"q1", "q2", "q3"}));
  EXPECT_TRUE(again->interrupted.empty());
  EXPECT_EQ(j->dueResults(now_)->size(), 1u);
}

// The delay is 1 s for zero or one failure and then doubles: failure n waits 2^(n-1) s, so 9 gives
// 256. Failure 10 would give 512 and is capped at 300, as is anything above it.
TEST(ResultRetryDelay, DoublesFromOneSecondUpToFiveMinutes) {
  const std::vector<std::pair<int, int64_t>> table = {
      {0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 32}, {7, 64},
      {8, 128}, {9, 256}, {10, 300}, {11, 300}, {40, 300}, {1000, 300}};
  for (const auto& [failures, seconds] : table) {
    EXPECT_EQ(queue::resultRetryDelay(failures), std::chrono::seconds(seconds)) << failures << " failures";
  }
}

TEST_F(JournalTest, FailedResultIsRetriedOnScheduleUntilTheWindowCloses) {
  auto o = options();
  o.resultRetryFor = 10min;
  auto j = open(o);
  ASSERT_TRUE(j);
  const int64_t seq = append(*j, "c1", "create_vm");
  ASSERT_TRUE(*j->markRunning(seq));
  // The masked outcome and message go on the task record, while the clear message is kept only for
  // delivery to the panel.
  ASSERT_TRUE(*j->finishWithResult(seq, "success", "root=*** vnc_pass=*** vnc_port=5900", "success",
                                   "root=R vnc_pass=V vnc_port=5900"));
  EXPECT_EQ(get(*j, "c1").message, "root=*** vnc_pass=*** vnc_port=5900");
  // Being posted: not due for a retry.
  EXPECT_TRUE(j->dueResults(now_ + 3600'000)->empty());

  // Each failure schedules the next try 1, 2, 4, ... s later, counted from
  // the failure; the last try falls on the end of the window.
  const int64_t windowEnd = kStart + 10 * 60'000;
  std::vector<int64_t> gaps;
  // resultFailed returns the next due time, or nothing once it gives up. Each round checks that
  // the result is not due 1 ms early, is due exactly on time with the clear message and unchanged
  // sinceMs, and is no longer due once resultSending marks it as being posted.
  for (;;) {
    auto next = j->resultFailed(seq);
    ASSERT_TRUE(next) << next.error().text();
    if (!next->has_value()) break;
    gaps.push_back(**next - now_);
    EXPECT_TRUE(j->dueResults(**next - 1)->empty());
    auto due = j->dueResults(**next);
    ASSERT_EQ(due->size(), 1u);
    EXPECT_EQ((*due)[0].message, "root=R vnc_pass=V vnc_port=5900");
    EXPECT_EQ((*due)[0].sinceMs, kStart);
    now_ = **next;
    ASSERT_TRUE(j->resultSending(seq));
    EXPECT_TRUE(j->dueResults(now_)->empty());
  }
  // The first nine gaps add up to 1+2+...+256 = 511 s. The tenth failure comes at kStart+511000,
  // and its 300 s delay would reach kStart+811000, past the window's end at kStart+600000, so that
  // try is moved to the end: a gap of 89000 ms.
  const std::vector<int64_t> want = {1000,  2000,   4000,   8000,  16000, 32000,
                                     64000, 128000, 256000, windowEnd - (kStart + 511'000)};
  EXPECT_EQ(gaps, want);
  // now_ was set to each scheduled time, so it ends on the window's last try, where the next
  // failure gives up.
  EXPECT_EQ(now_.load(), windowEnd);
  // Given up: forgotten.
  EXPECT_FALSE(j->nextResultDue()->has_value());
  EXPECT_TRUE(j->dueResults(now_ + 3600'000)->empty());
  EXPECT_EQ(get(*j, "c1").state, TaskState::Done);
}

// Three create results before the restart: "retry" failed once and has a due time, "sending" is
// still being posted, and "delivered" is forgotten. Only the first may survive.
TEST_F(JournalTest, OwedResultSurvivesRestartUnlessItsPostWasUnderWay) {
  int64_t retrySeq = 0;
  int64_t next = 0;
  {
    auto j = open();
    ASSERT_TRUE(j);
    retrySeq = append(*j, "retry", "create_vm");
    const int64_t sending = append(*j, "sending", "create_vm");
    const int64_t delivered = append(*j, "delivered", "create_vm");
    for (int64_t s : {retrySeq, sending, delivered}) {
      ASSERT_TRUE(*j->markRunning(s));
      ASSERT_TRUE(*j->finishWithResult(s, "success", "shown", "success", "clear"));
    }
    next = **j->resultFailed(retrySeq);
    ASSERT_TRUE(j->forgetResult(delivered));
    // The due time is retry's, because a result being posted is not due and a forgotten one is
    // gone.
    EXPECT_EQ(*j->nextResultDue(), next);
  }
  auto j = open();
  ASSERT_TRUE(j);
  auto r = j->recover(createVMOwesResult());
  ASSERT_TRUE(r);
  // The post that was under way may have reached the panel: never sent twice.
  ASSERT_EQ(r->unsure.size(), 1u);
  EXPECT_EQ(r->unsure[0].taskID, "sending");
  EXPECT_EQ(r->pendingResults, 1u);
  EXPECT_EQ(*j->nextResultDue(), next);
  auto due = j->dueResults(next);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].seq, retrySeq);
  // The failure count survives the restart, so the backoff goes on from one failure instead of
  // starting over.
  EXPECT_EQ((*due)[0].failures, 1);
  EXPECT_EQ((*due)[0].message, "clear");
}

TEST_F(JournalTest, InterruptingARunningCreateQueuesItsErrorResultAndTheTaskCannotFinishLater) {
  auto j = open();
  ASSERT_TRUE(j);
  const int64_t create = append(*j, "c1", "create_vm");
  const int64_t reboot = append(*j, "r1");
  ASSERT_TRUE(*j->markRunning(create));
  ASSERT_TRUE(*j->markRunning(reboot));
  ASSERT_TRUE(*j->markInterrupted(create, "the agent stopped during the task", true));
  ASSERT_TRUE(*j->markInterrupted(reboot, "the agent stopped during the task", false));
  // The worker that was still running the create comes back too late.
  EXPECT_FALSE(*j->finishWithResult(create, "success", "shown", "success", "late"));
  auto due = j->dueResults(now_);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].taskID, "c1");
  EXPECT_EQ((*due)[0].status, "error");
  EXPECT_EQ((*due)[0].message, "the agent stopped during the task");
  EXPECT_EQ(get(*j, "c1").state, TaskState::Interrupted);
}

// History is 1 h. Five tasks are created at the start, and "recent" is finished 30 minutes later.
TEST_F(JournalTest, PruneRemovesOldFinishedTasksButKeepsUnfinishedOnesAndOwedResults) {
  auto o = options();
  o.taskHistory = 1h;
  auto j = open(o);
  ASSERT_TRUE(j);
  const int64_t oldDone = append(*j, "old-done");
  const int64_t oldOwing = append(*j, "old-owing", "create_vm");
  const int64_t oldInterrupted = append(*j, "old-interrupted");
  append(*j, "old-queued");
  const int64_t oldRunning = append(*j, "old-running");
  for (int64_t s : {oldDone, oldOwing, oldInterrupted, oldRunning}) ASSERT_TRUE(*j->markRunning(s));
  ASSERT_TRUE(*j->markDone(oldDone, "success", ""));
  ASSERT_TRUE(*j->finishWithResult(oldOwing, "success", "", "success", "m"));
  ASSERT_TRUE(*j->markInterrupted(oldInterrupted, "x", false));
  now_ += 30 * 60'000;
  const int64_t recent = append(*j, "recent");
  ASSERT_TRUE(*j->markRunning(recent));
  ASSERT_TRUE(*j->markDone(recent, "success", ""));

  now_ += 31 * 60'000;  // the first ones finished 61 minutes ago, "recent" 31
  auto pruned = j->prune();
  ASSERT_TRUE(pruned) << pruned.error().text();
  // Only old-done and old-interrupted are removed. old-owing still holds a result waiting to be
  // posted, old-queued and old-running never finished, and recent is 31 minutes old, which is
  // within the hour.
  EXPECT_EQ(*pruned, 2);
  for (const char* gone : {"old-done", "old-interrupted"}) EXPECT_FALSE(j->find(gone)->has_value()) << gone;
  for (const char* kept : {"old-owing", "old-queued", "old-running", "recent"}) {
    EXPECT_TRUE(j->find(kept)->has_value()) << kept;
  }
}

// With a prune every 20 ms and the clock moved 2 h, the writer thread should drop the old task by
// itself; the loop polls in real time for up to 10 s.
TEST_F(JournalTest, WriterThreadPrunesInTheBackground) {
  auto o = options();
  o.taskHistory = 1h;
  o.pruneEvery = 20ms;
  auto j = open(o);
  ASSERT_TRUE(j);
  const int64_t seq = append(*j, "old");
  ASSERT_TRUE(*j->markRunning(seq));
  ASSERT_TRUE(*j->markDone(seq, "success", ""));
  now_ += 2 * 3600'000;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (j->find("old")->has_value() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(j->find("old")->has_value());
}

// & 07777 keeps the permission bits together with setuid, setgid and sticky. The directory must be
// 0700, and the database with its log and shared-memory files 0600.
TEST_F(JournalTest, FilesAreForTheOwnerOnly) {
  const std::string state = dir_ / "state";
  {
    auto j = open();
    ASSERT_TRUE(j);
    append(*j, "t");
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const char* f : {"/tasks.db", "/tasks.db-wal", "/tasks.db-shm"}) {
      ASSERT_EQ(::stat((state + f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
  }
  // A journal left world-readable (an older copy, a restore) is made private.
  ASSERT_EQ(::chmod((state + "/tasks.db").c_str(), 0644), 0);
  auto j = open();
  ASSERT_TRUE(j);
  struct stat st {};
  ASSERT_EQ(::stat((state + "/tasks.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each case damages a fresh state directory in its own way. The error must begin with the journal
// path (rfind at position 0 tests for a prefix) and name the cause.
TEST_F(JournalTest, OpenRefusesWithAMessageThatNamesTheCause) {
  struct Case {
    const char* name;
    std::function<void(const std::string& state)> prepare;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"garbage instead of a database",
       [](const std::string& s) {
         fs::create_directories(s);
         std::ofstream(s + "/tasks.db") << std::string(8192, 'x');
       },
       "file is not a database"},
      {"state directory is a file", [](const std::string& s) { std::ofstream(s) << "x"; }, "not a directory"},
      {"journal from a newer agent",
       [](const std::string& s) {
         fs::create_directories(s);
         sqlite3* db = nullptr;
         sqlite3_open((s + "/tasks.db").c_str(), &db);
         // A user_version above what this journal understands is reported with the number found.
         sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "written by a newer agent (format 99"},
      {"a link in place of the file",
       [](const std::string& s) {
         fs::create_directories(s);
         // The expected text is the system message for ELOOP, so the final link is refused rather
         // than followed.
         fs::create_symlink("/etc/passwd", s + "/tasks.db");
       },
       "too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string state = d / "state";
    c.prepare(state);
    auto o = options();
    o.dir = state;
    auto j = TaskJournal::open(o);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().text().rfind("cannot open task journal " + state + "/tasks.db: ", 0), 0u) << j.error().text();
    EXPECT_NE(j.error().text().find(c.says), std::string::npos) << j.error().text();
  }

  // A second agent on the same state directory would run the same tasks.
  auto first = open();
  ASSERT_TRUE(first);
  auto second = TaskJournal::open(options());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("in use by another agent process"), std::string::npos);
}

// The files a crash leaves: the database and its write-ahead log, copied
// while the journal that wrote them is still open.
struct CrashImage {
  std::string db;
  std::string wal;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Forty appends, one transaction each, are copied while the journal is still open, so the copied
// log holds all 40 tasks.
TEST_F(JournalTest, TornOrGarbledLogTailLosesOnlyTheTransactionsItCovers) {
  constexpr int kTasks = 40;
  CrashImage image;
  {
    auto j = open();
    ASSERT_TRUE(j);
    for (int i = 0; i < kTasks; ++i) append(*j, "t" + std::to_string(i));  // one transaction each
    image.db = readAll(dir_ / "state/tasks.db");
    image.wal = readAll(dir_ / "state/tasks.db-wal");
  }
  // More than 32 pages of 4096 bytes: the appends are still in the log and not yet in the database
  // file.
  ASSERT_GT(image.wal.size(), 32u * 4096) << "the tasks should still be in the log";

  // What start-up finds when the log ends at `wal`: a prefix t0..t(k-1).
  const auto recoveredPrefix = [&](const std::string& wal) -> int {
    TempDir d;
    fs::create_directories(d / "state");
    writeAll(d / "state/tasks.db", image.db);
    writeAll(d / "state/tasks.db-wal", wal);
    auto o = options();
    o.dir = d / "state";
    auto j = TaskJournal::open(o);
    if (!j) {
      ADD_FAILURE() << j.error().text();
      return -1;
    }
    auto r = (*j)->recover({});
    if (!r) {
      ADD_FAILURE() << r.error().text();
      return -1;
    }
    for (size_t i = 0; i < r->queued.size(); ++i) {
      EXPECT_EQ(r->queued[i].taskID, "t" + std::to_string(i));
      EXPECT_EQ(r->queued[i].request, "{\"task_id\":\"t" + std::to_string(i) + "\"}");
    }
    return static_cast<int>(r->queued.size());
  };

  EXPECT_EQ(recoveredPrefix(image.wal), kTasks);
  EXPECT_EQ(recoveredPrefix(image.wal + std::string(5000, '\x5a')), kTasks) << "garbage after the last frame";
  // With no log nothing is recovered, because the copied database file holds none of the 40 tasks.
  EXPECT_EQ(recoveredPrefix(""), 0);

  // A fixed seed makes the garbled bytes the same on every run.
  std::mt19937 rng(12345);
  int last = 0;
  // Cuts start at byte 32, past the log's header, and step about a 23rd of the log each time.
  const size_t step = image.wal.size() / 23;
  for (size_t cut = 32; cut < image.wal.size(); cut += step) {
    SCOPED_TRACE("log cut at " + std::to_string(cut));
    const int torn = recoveredPrefix(image.wal.substr(0, cut));
    // A longer log must never recover fewer tasks than a shorter one.
    EXPECT_GE(torn, last);
    last = torn;
    // The same tail overwritten with random bytes instead of missing.
    std::string garbled = image.wal;
    for (size_t i = cut; i < garbled.size(); ++i) garbled[i] = static_cast<char>(rng());
    // Random bytes in place of the cut tail must recover exactly what the cut recovered, neither
    // more nor less.
    EXPECT_EQ(recoveredPrefix(garbled), torn);
  }
  // The last cut falls before the end, so at least one task must be lost there.
  EXPECT_LT(last, kTasks);
}

// --- a writer killed at a random moment ------------------------------------

struct ChildOutput {
  // Ids from the helper's A, R and D lines, with each appended id's seq taken from its A line.
  std::set<std::string> appended, running, done;
  std::map<std::string, int64_t> seqOf;
};

// Runs the writer helper until it has acknowledged at least 20 appends,
// kills it with SIGKILL after a further random pause, and returns what it
// acknowledged.
ChildOutput runAndKill(const std::string& dir, const std::string& prefix, std::mt19937& rng) {
  int fds[2];
  // O_CLOEXEC keeps the child from inheriting the read end. The dup2 below still gives the child
  // the write end as its stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string bin = AGENT_JOURNAL_WRITER;
  std::string threads = "4";
  std::vector<char*> argv = {bin.data(), const_cast<char*>(dir.c_str()), const_cast<char*>(prefix.c_str()),
                             threads.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) throw std::runtime_error("spawn " + bin);

  std::string out;
  // Counts lines that begin with "A ", one for the first line and one for each later line after a
  // newline.
  const auto acks = [&] {
    size_t n = 0;
    for (size_t p = out.find("A "); p != std::string::npos; p = out.find("\nA ", p + 1)) ++n;
    return n;
  };
  // Returns true on a timeout or after reading data, and false at end of file or on a read error;
  // the loops stop on false.
  const auto readSome = [&](int timeoutMs) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  };
  const auto startLimit = std::chrono::steady_clock::now() + 60s;
  // Reads until 20 appends are acknowledged, 60 s pass, or the pipe closes.
  while (acks() < 20 && std::chrono::steady_clock::now() < startLimit && readSome(50)) {
  }
  // A random extra 0 to 300 ms lets the kill land at a different point in the writes each round.
  const auto killAt = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng));
  while (std::chrono::steady_clock::now() < killAt && readSome(5)) {
  }
  ::kill(pid, SIGKILL);
  // After the kill the pipe is drained to its end, so every acknowledgement printed before death
  // is counted.
  while (readSome(1000)) {
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own: " << status;

  ChildOutput acked;
  std::istringstream lines(out);
  std::string kind, id;
  // Lines are read as "kind id", and A lines also carry the seq.
  while (lines >> kind >> id) {
    if (kind == "A") {
      int64_t seq = 0;
      lines >> seq;
      acked.appended.insert(id);
      acked.seqOf[id] = seq;
    } else if (kind == "R") {
      acked.running.insert(id);
    } else if (kind == "D") {
      acked.done.insert(id);
    }
  }
  return acked;
}

// The seed is random each run and shown in the trace, so a failing run can be repeated.
TEST_F(JournalTest, KilledWriterLosesNoAcknowledgedWriteAndInventsNone) {
  std::random_device seed;
  const unsigned s = seed();
  SCOPED_TRACE("seed " + std::to_string(s));
  std::mt19937 rng(s);
  const std::string state = dir_ / "state";
  // Four rounds share one state directory, each with its own id prefix, and every round reopens
  // the journal left by the one before.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = "r" + std::to_string(round);
    const ChildOutput acked = runAndKill(state, prefix, rng);
    ASSERT_GE(acked.appended.size(), 20u);

    auto j = open();
    ASSERT_TRUE(j);
    // Every task of this round in the journal, before recovery changes it.
    std::map<std::string, std::vector<TaskRecord>> found;
    // All four states are listed before recover runs, because recovery would rewrite Running tasks
    // as Interrupted.
    for (TaskState st : {TaskState::Queued, TaskState::Running, TaskState::Done, TaskState::Interrupted}) {
      auto records = j->list(st);
      ASSERT_TRUE(records) << records.error().text();
      for (TaskRecord& r : *records) {
        if (r.taskID.rfind(prefix + "-", 0) == 0) found[r.taskID].push_back(std::move(r));
      }
    }
    for (const std::string& id : acked.appended) {
      ASSERT_EQ(found[id].size(), 1u) << id << " acknowledged but not there exactly once";
      const TaskRecord& r = found[id][0];
      EXPECT_EQ(r.seq, acked.seqOf.at(id));
      // An acknowledged done must be Done. An acknowledged start may already be Done, since its
      // done mark can be written before it is acknowledged. Otherwise the task is Queued, or
      // Running if its start was written but not acknowledged.
      if (acked.done.count(id)) {
        EXPECT_EQ(r.state, TaskState::Done) << id;
      } else if (acked.running.count(id)) {
        EXPECT_TRUE(r.state == TaskState::Running || r.state == TaskState::Done) << id;
      } else {
        EXPECT_TRUE(r.state == TaskState::Queued || r.state == TaskState::Running) << id;
      }
    }
    // Writes whose acknowledgement was cut off by the kill may be there, but
    // once at most, and each thread's tasks keep their order.
    std::map<std::string, std::vector<std::pair<int, int64_t>>> byThread;
    for (const auto& [id, records] : found) {
      ASSERT_EQ(records.size(), 1u) << id;
      // The text before the last dash names the thread, and the number after it is the task's
      // index in that thread.
      const size_t dash = id.rfind('-');
      byThread[id.substr(0, dash)].push_back({std::stoi(id.substr(dash + 1)), records[0].seq});
    }
    size_t unacked = 0;
    for (auto& [thread, entries] : byThread) {
      std::sort(entries.begin(), entries.end());
      for (size_t k = 0; k < entries.size(); ++k) {
        // After sorting by index, the indices must run 0, 1, 2 and so on with no gaps, and seqs
        // must rise with them.
        EXPECT_EQ(entries[k].first, static_cast<int>(k)) << thread << ": a hole before a later task";
        if (k > 0) {
          EXPECT_GT(entries[k].second, entries[k - 1].second) << thread;
        }
      }
      unacked += entries.size();
    }
    // Found minus acknowledged leaves the appends written but never acknowledged; with 4 helper
    // threads at most 4 can be in flight.
    unacked -= acked.appended.size();
    EXPECT_LE(unacked, 4u) << "at most one write in flight per thread";

    // Recovery: what was running is interrupted, never queued again.
    auto rec = j->recover({});
    ASSERT_TRUE(rec) << rec.error().text();
    for (const TaskRecord& q : rec->queued) {
      EXPECT_FALSE(acked.running.count(q.taskID)) << q.taskID << " had started";
    }
    for (const std::string& id : acked.running) {
      const TaskState st = get(*j, id).state;
      EXPECT_TRUE(st == TaskState::Interrupted || st == TaskState::Done) << id;
    }
  }
}

}  // namespace
