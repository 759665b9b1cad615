// The task journal on SQLite: schema, group commit, recovery and the result store.
#include "queue/task_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <type_traits>

#include "logger/logger.h"
#include "util/syserror.h"

namespace queue {

namespace {

// Bump when the tables change; a file from a newer agent is refused.
constexpr int kSchemaVersion = 1;

// Every statement here is guarded by IF NOT EXISTS or IF EXISTS, because migrate runs this whole
// script on each open, not only on a new file. The two DROP INDEX lines remove indexes that an
// earlier file may still carry. The results table is keyed by the task's seq, so a task has at
// most one result row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
  seq         INTEGER PRIMARY KEY,
  task_id     TEXT    NOT NULL,
  type        TEXT    NOT NULL,
  request     BLOB    NOT NULL,
  state       TEXT    NOT NULL CHECK (state IN ('queued', 'running', 'done', 'interrupted')),
  outcome     TEXT    NOT NULL DEFAULT '',
  message     TEXT    NOT NULL DEFAULT '',
  accepted_at INTEGER NOT NULL,
  finished_at INTEGER
);
-- The one index: GET /tasks/{id}. Every index is written by every commit of
-- the intake, so start-up, stop and the prune scan the table instead (it
-- holds task_history of tasks); two more indexes cost a fifth of the rate.
CREATE INDEX IF NOT EXISTS tasks_by_task_id ON tasks (task_id, seq);
DROP INDEX IF EXISTS tasks_by_state;
DROP INDEX IF EXISTS tasks_by_finished_at;
CREATE TABLE IF NOT EXISTS results (
  seq      INTEGER PRIMARY KEY,
  task_id  TEXT    NOT NULL,
  status   TEXT    NOT NULL,
  message  TEXT    NOT NULL,
  sending  INTEGER NOT NULL,
  failures INTEGER NOT NULL,
  since    INTEGER,
  next_try INTEGER
);
)sql";

// The column order must match the indexes that readTask reads, from 0 for seq to 8 for
// finished_at. Reordering one without the other reads the wrong fields.
constexpr const char* kTaskColumns =
    "seq, task_id, type, request, state, outcome, message, accepted_at, finished_at";
// The column order matches readResult's indexes. `sending` is left out: a reader sees it only
// through the WHERE clauses that pick results by it.
constexpr const char* kResultColumns = "seq, task_id, status, message, failures, since, next_try";

// Used on both connections, so a statement waits up to 10 s on a lock held by the other connection
// before it fails with SQLITE_BUSY.
constexpr auto kBusyTimeoutMs = 10'000;

// The default for JournalOptions::nowMs. This is wall-clock Unix milliseconds, so it can jump.
// Only the prune interval uses steady_clock.
int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The inverse of stateName. The schema's CHECK admits only these four strings, so nullopt means
// the row was written outside that constraint.
std::optional<TaskState> parseState(std::string_view s) {
  if (s == "queued") return TaskState::Queued;
  if (s == "running") return TaskState::Running;
  if (s == "done") return TaskState::Done;
  if (s == "interrupted") return TaskState::Interrupted;
  return std::nullopt;
}

// The current row of a statement over kTaskColumns.
util::Result<TaskRecord> readTask(sqlite3_stmt* st) {
  TaskRecord r;
  r.seq = sqlite3_column_int64(st, 0);
  r.taskID = sqlite::columnText(st, 1);
  r.type = sqlite::columnText(st, 2);
  r.request = sqlite::columnText(st, 3);
  const std::string state = sqlite::columnText(st, 4);
  const std::optional<TaskState> parsed = parseState(state);
  // A row with a bad state fails the whole read in collect, not just that row.
  if (!parsed) return util::Error("task " + std::to_string(r.seq) + " has an unknown state \"" + state + "\"");
  r.state = *parsed;
  r.outcome = sqlite::columnText(st, 5);
  r.message = sqlite::columnText(st, 6);
  r.acceptedAtMs = sqlite3_column_int64(st, 7);
  // finished_at stays NULL until finish runs. A queued or running task therefore leaves
  // finishedAtMs empty.
  if (sqlite3_column_type(st, 8) != SQLITE_NULL) r.finishedAtMs = sqlite3_column_int64(st, 8);
  return r;
}

// The current row of a statement over kResultColumns.
PendingResult readResult(sqlite3_stmt* st) {
  PendingResult r;
  r.seq = sqlite3_column_int64(st, 0);
  r.taskID = sqlite::columnText(st, 1);
  r.status = sqlite::columnText(st, 2);
  r.message = sqlite::columnText(st, 3);
  r.failures = sqlite3_column_int(st, 4);
  r.sinceMs = sqlite3_column_int64(st, 5);
  r.nextTryMs = sqlite3_column_int64(st, 6);
  return r;
}

// Every row of a prepared statement, read with `read`.
template <class T, class Read>
util::Result<std::vector<T>> collect(sqlite3* db, sqlite3_stmt* st, Read read) {
  // ResetOnExit resets the statement on every return path, so a cached or reused statement can be
  // stepped again by the next caller.
  sqlite::ResetOnExit reset(st);
  std::vector<T> out;
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return sqlite::lastError(db, "read");
    // Picks at compile time between a reader that can fail (readTask, which returns Result) and
    // one that cannot (readResult, which returns the row itself).
    if constexpr (std::is_same_v<decltype(read(st)), util::Result<T>>) {
      util::Result<T> row = read(st);
      if (!row) return row.error();
      out.push_back(std::move(*row));
    } else {
      out.push_back(read(st));
    }
  }
}

// The first column of a one-row query, or nothing for no row or NULL.
util::Result<std::optional<int64_t>> scalar(sqlite3* db, sqlite3_stmt* st) {
  sqlite::ResetOnExit reset(st);
  const int rc = sqlite3_step(st);
  // An aggregate such as min(next_try) over no rows still yields one row, holding NULL. The NULL
  // check below is what turns that case into an empty optional.
  if (rc == SQLITE_DONE) return std::optional<int64_t>();
  if (rc != SQLITE_ROW) return sqlite::lastError(db, "read");
  if (sqlite3_column_type(st, 0) == SQLITE_NULL) return std::optional<int64_t>();
  return std::optional<int64_t>(sqlite3_column_int64(st, 0));
}

// Opens (creating when missing) `path` and makes it mode 0600, without
// following a link planted in its place. Without `create` a missing file is
// fine (the -wal and -shm companions).
util::Status ensurePrivate(const std::string& path, bool create) {
  // O_NOFOLLOW makes open fail on a symlink instead of following it. O_CREAT is added only for the
  // main file, which is created with mode 0600.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  util::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    // A missing -wal or -shm file is not an error. SQLite will create it later with the database
    // file's mode.
    if (!create && errno == ENOENT) return util::Status();
    return util::pathError("open", path, errno);
  }
  // fchmod works on the opened descriptor, so it applies even to a file that already existed with
  // wider permissions.
  if (::fchmod(fd.get(), 0600) != 0) return util::pathError("chmod", path, errno);
  return util::Status();
}

// This must run before migrate and before the reader connection opens. WAL mode is stored in the
// file, so the second connection picks it up.
util::Status configure(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL: readers never wait for the writer. FULL: the log is synced at every
  // commit, so a committed transaction survives a power cut.
  auto mode = sqlite::prepare(db, "PRAGMA journal_mode=WAL");
  if (!mode) return mode.error();
  // Setting journal_mode returns the mode actually in effect as a single row. SQLite may refuse
  // the change without returning an error.
  if (sqlite3_step(mode->get()) != SQLITE_ROW) return sqlite::lastError(db, "journal_mode");
  const std::string got = sqlite::columnText(mode->get(), 0);
  if (got != "wal") return util::Error("journal_mode: got \"" + got + "\" instead of \"wal\"");
  // 16777216 bytes is 16 MiB. After a checkpoint, SQLite truncates a -wal file larger than that
  // back to this size.
  return sqlite::exec(db, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF; PRAGMA journal_size_limit=16777216");
}

// Refuses a damaged file and one written by a newer agent.
util::Status check(sqlite3* db) {
  // integrity_check yields a single "ok" row for a sound file, and otherwise one row per problem.
  // The problem rows are joined with "; ".
  auto check = sqlite::prepare(db, "PRAGMA integrity_check");
  if (!check) return check.error();
  std::string problems;
  for (;;) {
    const int rc = sqlite3_step(check->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite::lastError(db, "check");
    const std::string line = sqlite::columnText(check->get(), 0);
    if (line == "ok") continue;
    if (!problems.empty()) problems += "; ";
    problems += line;
  }
  if (!problems.empty()) return util::Error("damaged: " + problems);

  auto version = sqlite::prepare(db, "PRAGMA user_version");
  if (!version) return version.error();
  auto v = scalar(db, version->get());
  if (!v) return v.error();
  // A new file reads user_version 0, which passes. The `**v` below is reached only when v holds a
  // value, since value_or(0) exceeded kSchemaVersion.
  if (v->value_or(0) > kSchemaVersion) {
    return util::Error("written by a newer agent (format " + std::to_string(**v) + ", this agent knows " +
                       std::to_string(kSchemaVersion) + ")");
  }
  return util::Status();
}

// Creates the tables in a new file.
util::Status migrate(sqlite3* db) {
  // BEGIN IMMEDIATE takes the write lock at once, so the schema and the version number land
  // together or not at all.
  if (util::Status s = sqlite::exec(db, "BEGIN IMMEDIATE"); !s) return s;
  util::Status made = sqlite::exec(db, kSchema);
  if (made) made = sqlite::exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  if (!made) {
    (void)sqlite::exec(db, "ROLLBACK");
    return made;
  }
  return sqlite::exec(db, "COMMIT");
}

}  // namespace

std::string_view stateName(TaskState s) {
  switch (s) {
    case TaskState::Queued:
      return "queued";
    case TaskState::Running:
      return "running";
    case TaskState::Done:
      return "done";
    case TaskState::Interrupted:
      return "interrupted";
  }
  // Reached only for a value outside the four enumerators, for example one produced by a cast.
  return "";
}

// Example: failures = 3 gives 1000 ms × 2^2 = 4000 ms; failures = 10 gives 512000 ms, which
// std::min caps at 300000 ms.
std::chrono::milliseconds resultRetryDelay(int failures) {
  constexpr std::chrono::milliseconds kFirst{1000};
  constexpr std::chrono::milliseconds kMax{5 * 60 * 1000};
  // This covers 0 and negative counts too, so the shift below always has an exponent between 1 and
  // 9.
  if (failures <= 1) return kFirst;
  if (failures > 10) return kMax;  // 2^9 s is already past the cap
  return std::min(kFirst * (int64_t{1} << (failures - 1)), kMax);
}

// ---------------------------------------------------------------------------
// The writer's connection and its statements.

struct TaskJournal::Writer {
  // The writer thread's own connection. It is opened without SQLite's mutex, so only the writer
  // thread may use it once the constructor has started that thread (open uses it earlier).
  sqlite::Db db;
  sqlite::StmtPtr insertTask;
  sqlite::StmtPtr toRunning;
  sqlite::StmtPtr toDone;
  sqlite::StmtPtr toInterrupted;
  sqlite::StmtPtr insertResult;
  sqlite::StmtPtr resultSending;
  sqlite::StmtPtr deleteResult;
  sqlite::StmtPtr selectResult;
  sqlite::StmtPtr updateResult;
  sqlite::StmtPtr prune;

  // Each statement is prepared once and then reused for every write. The callers bind their
  // parameters, and sqlite::run or ResetOnExit resets the statement for the next use.
  util::Status prepareAll() {
    struct {
      sqlite::StmtPtr* slot;
      const char* sql;
    } const all[] = {
        {&insertTask,
         "INSERT INTO tasks (task_id, type, request, state, accepted_at) VALUES (?1, ?2, ?3, 'queued', ?4)"},
        {&toRunning, "UPDATE tasks SET state = 'running' WHERE seq = ?1 AND state = 'queued'"},
        {&toDone,
         "UPDATE tasks SET state = 'done', outcome = ?2, message = ?3, finished_at = ?4, request = x'' "
         "WHERE seq = ?1 AND state = 'running'"},
        {&toInterrupted,
         "UPDATE tasks SET state = 'interrupted', outcome = '', message = ?2, finished_at = ?3, request = x'' "
         "WHERE seq = ?1 AND state = 'running'"},
        {&insertResult,
         "INSERT OR REPLACE INTO results (seq, task_id, status, message, sending, failures, since, next_try) "
         "SELECT seq, task_id, ?2, ?3, ?4, 0, ?5, ?5 FROM tasks WHERE seq = ?1"},
        {&resultSending, "UPDATE results SET sending = 1 WHERE seq = ?1"},
        {&deleteResult, "DELETE FROM results WHERE seq = ?1"},
        {&selectResult, "SELECT failures, since FROM results WHERE seq = ?1"},
        {&updateResult,
         "UPDATE results SET sending = 0, failures = ?2, since = ?3, next_try = ?4 WHERE seq = ?1"},
        {&prune,
         "DELETE FROM tasks WHERE finished_at IS NOT NULL AND finished_at < ?1 "
         "AND seq NOT IN (SELECT seq FROM results)"},
    };
    // Stops at the first statement that fails to prepare. open then discards the Writer.
    for (const auto& s : all) {
      auto st = sqlite::prepare(db.get(), s.sql);
      if (!st) return st.error();
      *s.slot = std::move(*st);
    }
    return util::Status();
  }

  // Runs an UPDATE/DELETE and gives the number of rows it changed.
  util::Result<int64_t> changes(sqlite3_stmt* st, std::string_view what) {
    if (util::Status s = sqlite::run(db.get(), st, what); !s) return s.error();
    // sqlite3_changes64 counts the rows changed by the last statement on this connection. For
    // these seq-keyed statements that is 0 or 1.
    return static_cast<int64_t>(sqlite3_changes64(db.get()));
  }

  // Both branches update only a row still in 'running' and clear its request blob. A return of 0
  // means the task was not running: for example it was already done or interrupted, or the seq is
  // unknown.
  util::Result<int64_t> finish(int64_t seq, TaskState to, std::string_view outcome, std::string_view message,
                               int64_t now) {
    // Any `to` other than Done is treated as Interrupted. An interrupted task stores an empty
    // outcome, which is why `outcome` is bound only here.
    if (to == TaskState::Done) {
      sqlite3_stmt* st = toDone.get();
      sqlite3_bind_int64(st, 1, seq);
      sqlite::bindText(st, 2, outcome);
      sqlite::bindText(st, 3, message);
      sqlite3_bind_int64(st, 4, now);
      return changes(st, "finish task");
    }
    sqlite3_stmt* st = toInterrupted.get();
    sqlite3_bind_int64(st, 1, seq);
    sqlite::bindText(st, 2, message);
    sqlite3_bind_int64(st, 3, now);
    return changes(st, "interrupt task");
  }

  // A result for `seq`, either being posted (`sending`) or due at `dueAt`.
  util::Status addResult(int64_t seq, std::string_view status, std::string_view message, bool sending,
                         std::optional<int64_t> dueAt) {
    // The INSERT takes seq and task_id from the task row. If `seq` is not in tasks, no result row
    // is written and no error is raised. OR REPLACE overwrites an earlier result for the same seq,
    // resetting failures to 0.
    sqlite3_stmt* st = insertResult.get();
    sqlite3_bind_int64(st, 1, seq);
    sqlite::bindText(st, 2, status);
    sqlite::bindText(st, 3, message);
    sqlite3_bind_int(st, 4, sending ? 1 : 0);
    // Parameter ?5 sets both `since` (the start of the retry window) and `next_try`.
    if (dueAt) sqlite3_bind_int64(st, 5, *dueAt);
    return sqlite::run(db.get(), st, "store result");
  }

  // The NOT IN subquery keeps any task whose result is still owed, however old it is.
  util::Result<int64_t> pruneOlderThan(int64_t cutoff) {
    sqlite3_bind_int64(prune.get(), 1, cutoff);
    return changes(prune.get(), "prune");
  }
};

// ---------------------------------------------------------------------------
// Writes in flight.

struct PendingWrite::State {
  // Run on the writer thread inside the batch's transaction. A failing apply rolls back every
  // write in the same batch.
  std::function<util::Result<int64_t>(TaskJournal::Writer&)> apply;
  // Set by the writer thread before `done`; read by the caller after it.
  int64_t value = 0;
  std::optional<util::Error> error;
  // Set for a write nobody waits for (the writer's own prune, a done mark
  // submitted by markDoneLater): the writer logs its failure under this name.
  std::string background;
  // Set once `value` and `error` are final; its waiter alone is woken.
  std::atomic<bool> done{false};
};

// Blocks until the writer thread has committed or failed the transaction holding this write.
util::Result<int64_t> PendingWrite::wait() { return journal_->await(state_); }

// ---------------------------------------------------------------------------

util::Result<std::unique_ptr<TaskJournal>> TaskJournal::open(JournalOptions options) {
  // Tests may inject a clock. Every timestamp written and every cutoff computed goes through this
  // function.
  if (!options.nowMs) options.nowMs = systemNowMs;
  const std::string dir = options.dir.empty() ? std::string(".") : options.dir;
  std::string path = dir;
  // `dir` is never empty here, because an empty option was replaced by "." above. That makes
  // back() valid.
  if (path.back() != '/') path += '/';
  path += kJournalFile;
  const auto fail = [&](const util::Error& e) {
    return util::Error("cannot open task journal " + path + ": " + e.text());
  };

  // An existing directory is accepted as it is. Its mode is not changed.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(util::pathError("mkdir", dir, errno));
  // One agent per state directory: a second one would run the same queued
  // tasks again.
  util::UniqueFd dirLock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirLock) return fail(util::pathError("open", dir, errno));
  // LOCK_NB makes a second agent fail at once instead of blocking. The lock lasts as long as
  // dirLock_, which means for the journal's lifetime.
  if (::flock(dirLock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(util::Error("the state directory is in use by another agent process"));
    return fail(util::pathError("lock", dir, errno));
  }

  // The file holds create_vm results with their passwords until they are
  // delivered: owner only. SQLite gives its -wal and -shm files the mode of
  // the database file; older ones are made private too.
  if (util::Status s = ensurePrivate(path, true); !s) return fail(s.error());
  // Existing companion files from an earlier run may have wider modes. They are tightened before
  // SQLite opens them.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (util::Status s = ensurePrivate(path + suffix, false); !s) return fail(s.error());
  }

  // NOMUTEX drops SQLite's per-connection locking. The code relies on readMu_ for the reader and
  // on the single writer thread for the writer. NOFOLLOW refuses a symlinked path.
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  auto writerDb = sqlite::open(path, kFlags);
  if (!writerDb) return fail(writerDb.error());
  // check runs before anything writes. A damaged or newer-format file is therefore refused without
  // being touched.
  if (util::Status s = check(writerDb->get()); !s) return fail(s.error());
  if (util::Status s = configure(writerDb->get()); !s) return fail(s.error());
  if (util::Status s = migrate(writerDb->get()); !s) return fail(s.error());

  auto writer = std::make_unique<Writer>();
  writer->db = std::move(*writerDb);
  if (util::Status s = writer->prepareAll(); !s) return fail(s.error());

  // The second connection opens the same file for reads, so queries do not wait behind the
  // writer's syncs. Under WAL they see only committed data.
  auto reader = sqlite::open(path, kFlags);
  if (!reader) return fail(reader.error());
  sqlite3_busy_timeout(reader->get(), kBusyTimeoutMs);

  return std::unique_ptr<TaskJournal>(
      new TaskJournal(std::move(options), std::move(path), std::move(dirLock), std::move(*reader), std::move(writer)));
}

TaskJournal::TaskJournal(JournalOptions options, std::string path, util::UniqueFd dirLock, sqlite::Db reader,
                         std::unique_ptr<Writer> writer)
    : options_(std::move(options)),
      path_(std::move(path)),
      dirLock_(std::move(dirLock)),
      reader_(std::move(reader)),
      writer_(std::move(writer)) {
  // Started last, once writer_ and the other members are set. From here on, only writerLoop
  // touches writer_.
  thread_ = std::thread([this] { writerLoop(); });
}

TaskJournal::~TaskJournal() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The writer sees stopping_ only after it has drained pending_. Writes submitted before
  // destruction are still committed before join returns.
  work_.notify_one();
  thread_.join();
}

PendingWrite TaskJournal::submit(std::function<util::Result<int64_t>(Writer&)> apply) {
  // The State is shared by the queue and the returned PendingWrite, so it outlives whichever of
  // the two lets go first.
  auto s = std::make_shared<PendingWrite::State>();
  s->apply = std::move(apply);
  enqueue(s);
  return PendingWrite(this, std::move(s));
}

void TaskJournal::enqueue(std::shared_ptr<PendingWrite::State> s) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // The writer sleeps only while pending_ is empty. So only the push that ends an empty queue
    // needs to wake it; later pushes are found at its next check.
    first = pending_.empty();
    pending_.push_back(std::move(s));
  }
  if (first) work_.notify_one();
}

util::Result<int64_t> TaskJournal::await(const std::shared_ptr<PendingWrite::State>& s) {
  // Each State has a single waiter, hence notify_one in writerLoop. The acquire pairs with the
  // writer's release store, which makes `value` and `error` visible.
  s->done.wait(false, std::memory_order_acquire);
  if (s->error) return *s->error;
  return s->value;
}

// Returns a copy taken under mu_, because writerLoop updates stats_ under the same mutex.
TaskJournal::Stats TaskJournal::stats() {
  std::lock_guard lock(mu_);
  return stats_;
}

void TaskJournal::writerLoop() {
  using Clock = std::chrono::steady_clock;
  // The prune timer runs on steady_clock, so changes to the wall clock do not speed it up or delay
  // it.
  auto nextPrune = Clock::now() + options_.pruneEvery;
  std::vector<std::shared_ptr<PendingWrite::State>> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    // Wakes on a new write, on stop, or when the prune time arrives. The return below happens only
    // when stopping and the queue is empty, so queued writes are committed first.
    work_.wait_until(lock, nextPrune, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) {
      if (stopping_) return;
      // Woken before the deadline with nothing to do, so it waits again.
      if (Clock::now() < nextPrune) continue;
      nextPrune = Clock::now() + options_.pruneEvery;
      // Uses the wall clock, because finished_at is stored in nowMs units. With the 7-day default,
      // the cutoff is now minus 604800000 ms.
      const int64_t cutoff = options_.nowMs() - options_.taskHistory.count();
      auto prune = std::make_shared<PendingWrite::State>();
      prune->apply = [cutoff](Writer& w) { return w.pruneOlderThan(cutoff); };
      prune->background = "prune";
      pending_.push_back(std::move(prune));
    }
    // Everything submitted while the last transaction was syncing goes into
    // this one.
    batch.assign(pending_.begin(), pending_.end());
    // mu_ is released while the batch commits. New submits pile up in pending_ and form the next
    // transaction.
    pending_.clear();
    lock.unlock();
    commitBatch(batch);
    const size_t writes = batch.size();
    // Each write is released only after commitBatch returns, so a successful wait() never precedes
    // the COMMIT and its WAL sync.
    for (auto& s : batch) {
      if (!s->background.empty() && s->error) LOGF("task journal: %s: %v", s->background, *s->error);
      s->done.store(true, std::memory_order_release);
      s->done.notify_one();
    }
    batch.clear();
    // The stats count a failed transaction as well, and all of its writes.
    lock.lock();
    ++stats_.transactions;
    stats_.writes += writes;
  }
}

// On any failure, every write in the batch gets the same error. A write's `value` counts only when
// no error is set.
void TaskJournal::commitBatch(std::vector<std::shared_ptr<PendingWrite::State>>& batch) {
  sqlite3* db = writer_->db.get();
  const auto failAll = [&](const util::Error& e) {
    for (auto& s : batch) s->error = e;
  };
  // IMMEDIATE takes the write lock up front. If another connection holds it, the busy timeout
  // applies here, not partway through the batch.
  if (util::Status s = sqlite::exec(db, "BEGIN IMMEDIATE"); !s) return failAll(s.error());
  for (auto& s : batch) {
    util::Result<int64_t> r = s->apply(*writer_);
    s->apply = nullptr;  // drop what it captured
    if (!r) {
      // One failed write spoils the transaction: roll all of it back, so
      // that no caller is told "durable" for a write that is not.
      const util::Error e = r.error();
      // get_autocommit is non-zero when SQLite has already rolled back by itself. Only a
      // transaction that is still open is rolled back here.
      if (!sqlite3_get_autocommit(db)) (void)sqlite::exec(db, "ROLLBACK");
      return failAll(e);
    }
    s->value = *r;
  }
  // A COMMIT that fails leaves every caller with an error. None of them is told the writes are
  // durable.
  if (util::Status s = sqlite::exec(db, "COMMIT"); !s) {
    if (!sqlite3_get_autocommit(db)) (void)sqlite::exec(db, "ROLLBACK");
    return failAll(util::Error("commit: " + s.error().text()));
  }
}

// ---------------------------------------------------------------------------
// Writes.

util::Result<Recovery> TaskJournal::recover(const RecoverOptions& options) {
  // The lambda captures `out` and `options` by reference. This is valid only because recover
  // blocks on wait() before returning.
  Recovery out;
  const int64_t now = options_.nowMs();
  const int64_t cutoff = now - options_.taskHistory.count();
  // All the work runs as one write on the writer's connection. Interrupting tasks, dropping unsure
  // results and pruning therefore commit together or not at all.
  PendingWrite w = submit([&](Writer& wr) -> util::Result<int64_t> {
    sqlite3* db = wr.db.get();
    Recovery r;
    auto byState = sqlite::prepare(db, std::string("SELECT ") + kTaskColumns +
                                           " FROM tasks WHERE state = ?1 ORDER BY seq");
    if (!byState) return byState.error();
    // The same statement is rebound for "running" below. collect resets it after each pass, so it
    // can be stepped again.
    sqlite::bindText(byState->get(), 1, "queued");
    auto queued = collect<TaskRecord>(db, byState->get(), readTask);
    if (!queued) return queued.error();
    r.queued = std::move(*queued);
    sqlite::bindText(byState->get(), 1, "running");
    auto running = collect<TaskRecord>(db, byState->get(), readTask);
    if (!running) return running.error();
    for (TaskRecord& t : *running) {
      // `now` is read once, so every task interrupted at start-up gets the same finishedAtMs.
      auto changed = wr.finish(t.seq, TaskState::Interrupted, "", options.interruptedMessage, now);
      if (!changed) return changed.error();
      // With no postsResult function, no interrupted task gets a result.
      if (options.postsResult && options.postsResult(t)) {
        if (util::Status s = wr.addResult(t.seq, "error", options.interruptedMessage, false, now); !s) {
          return s.error();
        }
      }
      // The in-memory records are brought into line with what finish wrote, so the caller sees the
      // same values the file now holds.
      t.state = TaskState::Interrupted;
      t.outcome.clear();
      t.message = options.interruptedMessage;
      t.finishedAtMs = now;
      t.request.clear();
      r.interrupted.push_back(std::move(t));
    }
    auto sending = sqlite::prepare(db, std::string("SELECT ") + kResultColumns +
                                           " FROM results WHERE sending = 1 ORDER BY seq");
    if (!sending) return sending.error();
    auto unsure = collect<PendingResult>(db, sending->get(), readResult);
    if (!unsure) return unsure.error();
    r.unsure = std::move(*unsure);
    // A post that was under way may or may not have arrived. These results are handed back in
    // `unsure` and removed, not retried.
    if (util::Status s = sqlite::exec(db, "DELETE FROM results WHERE sending = 1"); !s) return s.error();
    auto count = sqlite::prepare(db, "SELECT count(*) FROM results");
    if (!count) return count.error();
    auto n = scalar(db, count->get());
    if (!n) return n.error();
    // The count runs after the delete and in the same transaction. It includes the error results
    // just added for interrupted tasks and excludes the results just dropped.
    r.pendingResults = static_cast<size_t>(n->value_or(0));
    // This prune runs after the interruptions. Tasks interrupted here have finished_at = now, so
    // they are never within the cutoff.
    if (auto pruned = wr.pruneOlderThan(cutoff); !pruned) return pruned.error();
    out = std::move(r);
    return 0;
  });
  if (auto done = w.wait(); !done) return done.error();
  return out;
}

PendingWrite TaskJournal::submitAppend(NewTask task) {
  const int64_t now = options_.nowMs();
  // `now` is taken on the caller's thread at submit time, not when the writer thread commits.
  return submit([t = std::move(task), now](Writer& w) -> util::Result<int64_t> {
    sqlite3_stmt* st = w.insertTask.get();
    sqlite::bindText(st, 1, t.taskID);
    sqlite::bindText(st, 2, t.type);
    sqlite3_bind_blob64(st, 3, t.request.data(), t.request.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, now);
    if (util::Status s = sqlite::run(w.db.get(), st, "append task"); !s) return s.error();
    // The rowid is the new task's seq, because seq is the INTEGER PRIMARY KEY alias.
    return sqlite3_last_insert_rowid(w.db.get());
  });
}

util::Result<bool> TaskJournal::markRunning(int64_t seq) {
  // The UPDATE matches only a queued row, so starting a task twice yields false the second time.
  auto r = submit([seq](Writer& w) {
             sqlite3_bind_int64(w.toRunning.get(), 1, seq);
             return w.changes(w.toRunning.get(), "start task");
           }).wait();
  if (!r) return r.error();
  return *r > 0;
}

util::Result<bool> TaskJournal::markDone(int64_t seq, std::string_view outcome, std::string_view message) {
  const int64_t now = options_.nowMs();
  // The strings are copied into the lambda, since the views may dangle before the writer thread
  // runs it.
  auto r = submit([seq, o = std::string(outcome), m = std::string(message), now](Writer& w) {
             return w.finish(seq, TaskState::Done, o, m, now);
           }).wait();
  if (!r) return r.error();
  return *r > 0;
}

void TaskJournal::markDoneLater(int64_t seq, std::string_view outcome, std::string_view message) {
  const int64_t now = options_.nowMs();
  // Enqueued without a PendingWrite. Nobody waits on it, and the writer logs any failure under
  // `background`.
  auto s = std::make_shared<PendingWrite::State>();
  s->apply = [seq, o = std::string(outcome), m = std::string(message), now](Writer& w) {
    return w.finish(seq, TaskState::Done, o, m, now);
  };
  s->background = "finish task #" + std::to_string(seq);
  enqueue(std::move(s));
}

// An empty write. Its transaction commits after every write queued before it, so returning means
// those writes are durable.
util::Status TaskJournal::flush() {
  auto r = submit([](Writer&) -> util::Result<int64_t> { return 0; }).wait();
  if (!r) return r.error();
  return {};
}

util::Result<bool> TaskJournal::markInterrupted(int64_t seq, std::string_view message, bool owesResult) {
  const int64_t now = options_.nowMs();
  auto r = submit([seq, m = std::string(message), owesResult, now](Writer& w) -> util::Result<int64_t> {
             auto changed = w.finish(seq, TaskState::Interrupted, "", m, now);
             // A result is queued only if the task really moved from running. For an unknown seq
             // or a task no longer running, 0 is returned and no result is added.
             if (!changed || *changed == 0 || !owesResult) return changed;
             if (util::Status s = w.addResult(seq, "error", m, false, now); !s) return s.error();
             return changed;
           }).wait();
  if (!r) return r.error();
  return *r > 0;
}

util::Result<bool> TaskJournal::finishWithResult(int64_t seq, std::string_view outcome, std::string_view shownMessage,
                                                 std::string_view resultStatus, std::string_view resultMessage) {
  const int64_t now = options_.nowMs();
  auto r = submit([seq, o = std::string(outcome), shown = std::string(shownMessage),
                   status = std::string(resultStatus), msg = std::string(resultMessage),
                   now](Writer& w) -> util::Result<int64_t> {
             auto changed = w.finish(seq, TaskState::Done, o, shown, now);
             // When the task was not running, neither the done mark nor the result is written.
             if (!changed || *changed == 0) return changed;
             // The result starts with sending = 1 and no due time, so dueResults and nextResultDue
             // skip it until resultFailed schedules it.
             if (util::Status s = w.addResult(seq, status, msg, true, std::nullopt); !s) return s.error();
             return changed;
           }).wait();
  if (!r) return r.error();
  return *r > 0;
}

util::Status TaskJournal::resultSending(int64_t seq) {
  auto r = submit([seq](Writer& w) {
             sqlite3_bind_int64(w.resultSending.get(), 1, seq);
             return w.changes(w.resultSending.get(), "mark result sending");
           }).wait();
  if (!r) return r.error();
  return util::Status();
}

util::Status TaskJournal::forgetResult(int64_t seq) {
  auto r = submit([seq](Writer& w) {
             sqlite3_bind_int64(w.deleteResult.get(), 1, seq);
             return w.changes(w.deleteResult.get(), "forget result");
           }).wait();
  if (!r) return r.error();
  return util::Status();
}

util::Result<std::optional<int64_t>> TaskJournal::resultFailed(int64_t seq) {
  const int64_t now = options_.nowMs();
  const int64_t window = options_.resultRetryFor.count();
  // A sentinel that real due times cannot take: a next try is at least `now`. wait() maps it to an
  // empty optional.
  constexpr int64_t kGivenUp = -1;
  auto r = submit([seq, now, window](Writer& w) -> util::Result<int64_t> {
             sqlite3_stmt* sel = w.selectResult.get();
             int failures = 0;
             // Falls back to `now` when the row has no `since`, as for a result stored by
             // finishWithResult. The retry window then starts at this first failure.
             int64_t since = now;
             {
               sqlite::ResetOnExit reset(sel);
               sqlite3_bind_int64(sel, 1, seq);
               const int rc = sqlite3_step(sel);
               // The result was already forgotten or given up, so there is nothing to schedule.
               if (rc == SQLITE_DONE) return kGivenUp;  // already forgotten
               if (rc != SQLITE_ROW) return sqlite::lastError(w.db.get(), "read result");
               failures = sqlite3_column_int(sel, 0);
               if (sqlite3_column_type(sel, 1) != SQLITE_NULL) since = sqlite3_column_int64(sel, 1);
             }
             ++failures;
             // Example: since = 0, a window of 24 h, now = 5000 and 2 earlier failures. The third
             // failure gives a delay of 4000 ms, so next = min(9000, 86400000) = 9000.
             const int64_t deadline = since + window;
             // Once now has reached the deadline, the result is deleted in the same transaction
             // that read it.
             if (now >= deadline) {
               sqlite3_bind_int64(w.deleteResult.get(), 1, seq);
               if (auto c = w.changes(w.deleteResult.get(), "give up result"); !c) return c.error();
               return kGivenUp;
             }
             // The clamp puts the last try exactly at the deadline. The failure after that try
             // then satisfies now >= deadline.
             const int64_t next = std::min(now + resultRetryDelay(failures).count(), deadline);
             sqlite3_stmt* up = w.updateResult.get();
             sqlite3_bind_int64(up, 1, seq);
             sqlite3_bind_int(up, 2, failures);
             sqlite3_bind_int64(up, 3, since);
             sqlite3_bind_int64(up, 4, next);
             if (auto c = w.changes(up, "schedule result"); !c) return c.error();
             return next;
           }).wait();
  if (!r) return r.error();
  if (*r == kGivenUp) return std::optional<int64_t>();
  return std::optional<int64_t>(*r);
}

util::Result<int64_t> TaskJournal::prune() {
  // The cutoff uses the same rule as the writer thread's periodic prune.
  const int64_t cutoff = options_.nowMs() - options_.taskHistory.count();
  return submit([cutoff](Writer& w) { return w.pruneOlderThan(cutoff); }).wait();
}

// ---------------------------------------------------------------------------
// Reads, on their own connection: they never wait for a sync.

util::Result<std::vector<PendingResult>> TaskJournal::dueResults(int64_t nowMs) {
  // The statement is prepared on every call and needs readMu_, because reader_ was opened without
  // SQLite's mutex.
  std::lock_guard lock(readMu_);
  auto st = sqlite::prepare(reader_.get(), std::string("SELECT ") + kResultColumns +
                                               " FROM results WHERE sending = 0 AND next_try <= ?1 "
                                               "ORDER BY next_try, seq");
  if (!st) return st.error();
  sqlite3_bind_int64(st->get(), 1, nowMs);
  return collect<PendingResult>(reader_.get(), st->get(), readResult);
}

util::Result<std::optional<int64_t>> TaskJournal::nextResultDue() {
  std::lock_guard lock(readMu_);
  // A table where every result is being posted, or an empty one, gives one NULL row, which scalar
  // returns as an empty optional.
  auto st = sqlite::prepare(reader_.get(), "SELECT min(next_try) FROM results WHERE sending = 0");
  if (!st) return st.error();
  return scalar(reader_.get(), st->get());
}

util::Result<std::optional<TaskRecord>> TaskJournal::find(std::string_view taskID) {
  // Answered without touching the database, so a call with an empty id takes no lock.
  if (taskID.empty()) return std::optional<TaskRecord>();  // tasks without an id are not addressable
  std::lock_guard lock(readMu_);
  auto st = sqlite::prepare(reader_.get(), std::string("SELECT ") + kTaskColumns +
                                               " FROM tasks WHERE task_id = ?1 ORDER BY seq DESC LIMIT 1");
  if (!st) return st.error();
  sqlite::bindText(st->get(), 1, taskID);
  auto rows = collect<TaskRecord>(reader_.get(), st->get(), readTask);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<TaskRecord>();
  return std::optional<TaskRecord>(std::move(rows->front()));
}

// No index on state exists, so this scans the whole tasks table, up to taskHistory's worth of
// finished tasks.
util::Result<std::vector<TaskRecord>> TaskJournal::list(TaskState state) {
  std::lock_guard lock(readMu_);
  auto st = sqlite::prepare(reader_.get(), std::string("SELECT ") + kTaskColumns +
                                               " FROM tasks WHERE state = ?1 ORDER BY seq");
  if (!st) return st.error();
  sqlite::bindText(st->get(), 1, stateName(state));
  return collect<TaskRecord>(reader_.get(), st->get(), readTask);
}

}  // namespace queue
