// ResultDelivery: first post, classification, and the retry thread.
#include "queue/result_delivery.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace queue {

ResultDelivery::ResultDelivery(std::shared_ptr<TaskJournal> journal, PostFunc post)
    : journal_(std::move(journal)), post_(std::move(post)) {}

ResultDelivery::~ResultDelivery() {
  {
    // stopping_ is set under mu_, the lock the loop checks it under, so the notify cannot fall
    // between the loop's check and its wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The join waits for a post already under way.
  if (thread_.joinable()) thread_.join();
}

void ResultDelivery::start() {
  // A second call while the thread runs does nothing.
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

void ResultDelivery::postFirst(int64_t seq, const std::string& taskID, const std::string& status,
                               const std::string& message) {
  // The first post runs on the caller's thread; settle decides whether the retry thread takes
  // over.
  settle(seq, taskID, post_(taskID, status, message));
}

void ResultDelivery::settle(int64_t seq, const std::string& taskID, PostResult r) {
  // kAnswered and kUnsure both drop the stored result, so the panel never gets it twice; only
  // kNotSent keeps it.
  if (r != PostResult::kNotSent) {
    if (util::Status s = journal_->forgetResult(seq); !s) {
      LOGF("sendTask: task_id=%s: cannot update the task journal: %v", taskID, s.error());
    }
    return;
  }
  util::Result<std::optional<int64_t>> next = journal_->resultFailed(seq);
  if (!next) {
    LOGF("sendTask: task_id=%s: cannot update the task journal: %v", taskID, next.error());
    return;
  }
  // An empty value means the retry window has closed and the result is given up.
  if (!*next) {
    LOGF("sendTask gave up: task_id=%s, the panel was unreachable for %d s", taskID,
         static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(journal_->resultRetryFor()).count()));
    return;
  }
  const int64_t waitMs = **next - journal_->now();
  // The wait is rounded up to whole seconds: 1500 ms logs 2 s, 1000 ms logs 1 s.
  LOGF("sendTask will retry: task_id=%s in %d s", taskID, (waitMs + 999) / 1000);
  {
    std::lock_guard lock(mu_);
    // A new result may fall due before the one the loop sleeps for, so changed_ makes the loop
    // recompute its sleep.
    changed_ = true;
  }
  wake_.notify_all();
}

void ResultDelivery::loop() {
  // How long to sleep when the journal cannot be read: a retry must not spin.
  constexpr std::chrono::seconds kOnError{5};
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Cleared before reading the journal, so a settle during this pass forces another pass instead
    // of a sleep.
    changed_ = false;
    lock.unlock();
    std::vector<PendingResult> due;
    std::optional<int64_t> next;
    bool readable = true;
    if (auto d = journal_->dueResults(journal_->now()); d) {
      due = std::move(*d);
    } else {
      LOGF("sendTask: cannot read the task journal: %v", d.error());
      readable = false;
    }
    for (const PendingResult& r : due) {
      {
        // Checked before every post, so stopping waits for at most the one post under way.
        std::lock_guard stop(mu_);
        if (stopping_) return;
      }
      // The result is marked as being sent before it is posted; if that fails it is skipped this
      // pass.
      if (util::Status s = journal_->resultSending(r.seq); !s) {
        LOGF("sendTask: task_id=%s: cannot update the task journal: %v", r.taskID, s.error());
        continue;
      }
      LOGF("sendTask retry: task_id=%s attempt=%d", r.taskID, r.failures + 1);
      settle(r.seq, r.taskID, post_(r.taskID, r.status, r.message));
    }
    if (readable) {
      if (auto n = journal_->nextResultDue(); n) {
        next = *n;
      } else {
        readable = false;
      }
    }
    lock.lock();
    if (stopping_) break;
    // A result arrived while unlocked; go round again without sleeping.
    if (changed_) continue;
    if (!readable) {
      wake_.wait_for(lock, kOnError, [&] { return stopping_ || changed_; });
    } else if (next) {
      // A due time already past clamps to zero and the wait returns at once.
      const auto waitMs = std::chrono::milliseconds(std::max<int64_t>(0, *next - journal_->now()));
      wake_.wait_for(lock, waitMs, [&] { return stopping_ || changed_; });
    } else {
      wake_.wait(lock, [&] { return stopping_ || changed_; });
    }
  }
}

}  // namespace queue
