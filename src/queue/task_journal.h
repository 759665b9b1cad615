// The task journal: every accepted task, its state, and the create_vm results
// still owed to the panel, kept in one SQLite file that outlives the process.
//
//   auto j = queue::TaskJournal::open({.dir = "./state"});  // a start-up error when it fails
//   auto r = (*j)->recover({.postsResult = isCreateVM, .interruptedMessage = "..."});
//   queue::PendingWrite w = (*j)->submitAppend({"t-1", "reboot_vm", body});  // never blocks
//   util::Result<int64_t> seq = w.wait();  // durable from here on: answer 202
//   (*j)->markRunning(*seq);  ...  (*j)->markDone(*seq, "success", "...");
//
// Tasks move queued -> running -> done (with an outcome and a message) or
// interrupted, and keep the order in which they were accepted (`seq`).
// Every write goes to one writer thread, which commits all the writes
// submitted meanwhile in one transaction (group commit) and syncs the
// write-ahead log before it releases their callers: a write whose wait()
// has returned survives a crash of the agent and a power cut. The file is
// mode 0600 (results hold passwords); its directory is locked against a
// second agent. Finished tasks older than `taskHistory` are pruned by the
// writer thread in the background.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "queue/sqlite.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace queue {

enum class TaskState { Queued, Running, Done, Interrupted };

// "queued", "running", "done", "interrupted".
std::string_view stateName(TaskState s);

// The name of the journal file inside the state directory.
inline constexpr std::string_view kJournalFile = "tasks.db";

struct NewTask {
  std::string taskID;   // "" when the request had none
  std::string type;
  std::string request;  // what it takes to run the task again (the request body)
};

struct TaskRecord {
  int64_t seq = 0;  // order of acceptance, from 1
  std::string taskID;
  std::string type;
  std::string request;  // kept while the task may still run, "" afterwards
  TaskState state = TaskState::Queued;
  std::string outcome;  // "success", "error" or ""
  std::string message;
  int64_t acceptedAtMs = 0;  // Unix time in milliseconds
  std::optional<int64_t> finishedAtMs;
};

// A result that has not reached the panel yet.
struct PendingResult {
  int64_t seq = 0;
  std::string taskID;
  std::string status;
  std::string message;
  int failures = 0;          // failed posts so far
  int64_t sinceMs = 0;       // start of the retry window
  int64_t nextTryMs = 0;
};

// What start-up finds in the journal.
struct Recovery {
  std::vector<TaskRecord> queued;       // to be run again, in their order
  std::vector<TaskRecord> interrupted;  // were running: now interrupted, not run again
  std::vector<PendingResult> unsure;    // were being posted: may have reached the panel, dropped
  size_t pendingResults = 0;            // results still to be retried
};

struct RecoverOptions {
  // Whether an interrupted task owes the panel a result (create_vm).
  std::function<bool(const TaskRecord&)> postsResult;
  // The message of interrupted tasks and of their error results.
  std::string interruptedMessage;
};

struct JournalOptions {
  std::string dir = "./state";
  std::chrono::milliseconds taskHistory = std::chrono::hours(24 * 7);
  std::chrono::milliseconds resultRetryFor = std::chrono::hours(24);
  std::chrono::milliseconds pruneEvery = std::chrono::minutes(10);
  // Unix time in milliseconds; the system clock unless a test passes its own.
  std::function<int64_t()> nowMs;
};

// The pause after `failures` failed posts of a result: 1 s, doubling, at
// most 5 min.
std::chrono::milliseconds resultRetryDelay(int failures);

class TaskJournal;

// A write submitted to the journal; wait() returns once it is durable.
class PendingWrite {
 public:
  // The write's value (the new task's seq for an append) or the error that
  // failed its transaction.
  [[nodiscard]] util::Result<int64_t> wait();

 private:
  friend class TaskJournal;
  struct State;
  PendingWrite(TaskJournal* j, std::shared_ptr<State> s) : journal_(j), state_(std::move(s)) {}
  TaskJournal* journal_;
  std::shared_ptr<State> state_;
};

class TaskJournal {
 public:
  // Creates the directory (0700) and the file (0600) when missing, checks
  // the file, and starts the writer thread. Errors name the path and the
  // cause: "cannot open task journal ./state/tasks.db: file is not a database".
  [[nodiscard]] static util::Result<std::unique_ptr<TaskJournal>> open(JournalOptions options);

  // Finishes the writes submitted so far and stops the writer thread.
  ~TaskJournal();
  TaskJournal(const TaskJournal&) = delete;
  TaskJournal& operator=(const TaskJournal&) = delete;

  // Once, at start-up, before any other write: lists the queued tasks, turns
  // the running ones into interrupted ones (queuing an error result for
  // those that owe one), and drops results whose post was under way.
  [[nodiscard]] util::Result<Recovery> recover(const RecoverOptions& options);

  // Queues the append and returns at once; the caller's order of calls is
  // the order of the tasks.
  PendingWrite submitAppend(NewTask task);
  [[nodiscard]] util::Result<int64_t> append(NewTask task) { return submitAppend(std::move(task)).wait(); }

  // State changes; each returns once durable. `false`: the task was not in
  // the state the change starts from (it was interrupted meanwhile).
  [[nodiscard]] util::Result<bool> markRunning(int64_t seq);
  [[nodiscard]] util::Result<bool> markDone(int64_t seq, std::string_view outcome, std::string_view message);
  // markDone without waiting: the mark is durable with the next commit (the
  // worker's next markRunning, any other write, flush() or the destructor).
  // A crash before that shows the task as interrupted, never as queued, so
  // it is not run again. A failure is logged by the writer thread.
  void markDoneLater(int64_t seq, std::string_view outcome, std::string_view message);
  // Returns once every write submitted before it is durable.
  [[nodiscard]] util::Status flush();
  // running -> interrupted; with `owesResult` an error result with `message`
  // is queued for delivery at once.
  [[nodiscard]] util::Result<bool> markInterrupted(int64_t seq, std::string_view message, bool owesResult);
  // running -> done, together with the result to post, in one transaction.
  // The journal shows `shownMessage`; the result keeps `resultMessage` until
  // it is delivered or given up. The result starts as "being posted".
  [[nodiscard]] util::Result<bool> finishWithResult(int64_t seq, std::string_view outcome,
                                                    std::string_view shownMessage, std::string_view resultStatus,
                                                    std::string_view resultMessage);

  // The result of `seq` is being posted again.
  [[nodiscard]] util::Status resultSending(int64_t seq);
  // The result reached the panel, or is given up: forget it.
  [[nodiscard]] util::Status forgetResult(int64_t seq);
  // The post certainly did not reach the panel: the time of the next try,
  // or nothing when the retry window is over (the result is then forgotten).
  [[nodiscard]] util::Result<std::optional<int64_t>> resultFailed(int64_t seq);

  // Results waiting for a retry whose time has come, earliest first.
  [[nodiscard]] util::Result<std::vector<PendingResult>> dueResults(int64_t nowMs);
  // The earliest time of a waiting retry.
  [[nodiscard]] util::Result<std::optional<int64_t>> nextResultDue();

  // The latest task with this id.
  [[nodiscard]] util::Result<std::optional<TaskRecord>> find(std::string_view taskID);
  // Every task in `state`, in order.
  [[nodiscard]] util::Result<std::vector<TaskRecord>> list(TaskState state);

  // Removes finished tasks older than taskHistory now (the writer thread
  // also does it every pruneEvery). Returns how many went.
  [[nodiscard]] util::Result<int64_t> prune();

  // Transactions committed and writes in them so far (group commit shows as
  // writes > transactions).
  struct Stats {
    uint64_t transactions = 0;
    uint64_t writes = 0;
  };
  Stats stats();

  const std::string& path() const { return path_; }
  int64_t now() const { return options_.nowMs(); }
  std::chrono::milliseconds resultRetryFor() const { return options_.resultRetryFor; }

 private:
  friend class PendingWrite;
  struct Writer;  // the writer thread's connection and statements

  TaskJournal(JournalOptions options, std::string path, util::UniqueFd dirLock, sqlite::Db reader,
              std::unique_ptr<Writer> writer);

  PendingWrite submit(std::function<util::Result<int64_t>(Writer&)> apply);
  void enqueue(std::shared_ptr<PendingWrite::State> s);
  util::Result<int64_t> await(const std::shared_ptr<PendingWrite::State>& s);
  void writerLoop();
  void commitBatch(std::vector<std::shared_ptr<PendingWrite::State>>& batch);

  const JournalOptions options_;
  const std::string path_;
  util::UniqueFd dirLock_;  // flock on the state directory, held for the journal's life

  std::mutex readMu_;
  sqlite::Db reader_;  // guarded by readMu_

  std::unique_ptr<Writer> writer_;  // used only by the writer thread (and open/recover before it starts)

  std::mutex mu_;
  std::condition_variable work_;     // the writer waits for writes
  std::deque<std::shared_ptr<PendingWrite::State>> pending_;  // guarded by mu_
  bool stopping_ = false;                                     // guarded by mu_
  Stats stats_;                                               // guarded by mu_
  std::thread thread_;
};

}  // namespace queue
