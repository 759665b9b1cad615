// Delivery of create_vm results that survives a panel outage.
//
//   queue::ResultDelivery d(journal, post);       // post: the panel request
//   d.start();                                     // the retry thread
//   journal->finishWithResult(seq, ...);           // the result is stored first
//   d.postFirst(seq, taskID, "success", message);  // then posted, on the caller's thread
//
// The post reports whether the panel certainly did not get the request
// (kNotSent: connection refused, name resolution or TLS failure, connect
// time-out). Only such a result is kept in the journal and tried again, 1 s
// after the first failure, doubling up to 5 min, until the journal's
// `resultRetryFor` window closes; an answered post, or one that may have
// reached the panel, is forgotten at once, so the panel never gets a
// result twice. Each retry and the final give-up are logged with the task id.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "queue/task_journal.h"

namespace queue {

// What became of one post.
enum class PostResult {
  kAnswered,  // the panel answered (any status)
  kNotSent,   // the request certainly did not reach the panel
  kUnsure,    // it may have reached the panel (a time-out after sending, ...)
};

// Posts one result to the panel and logs the outcome with the task id.
using PostFunc =
    std::function<PostResult(const std::string& taskID, const std::string& status, const std::string& message)>;

class ResultDelivery {
 public:
  ResultDelivery(std::shared_ptr<TaskJournal> journal, PostFunc post);
  // Stops the retry thread (a post under way finishes first).
  ~ResultDelivery();
  ResultDelivery(const ResultDelivery&) = delete;
  ResultDelivery& operator=(const ResultDelivery&) = delete;

  // Starts the thread that retries stored results, those of earlier runs too.
  void start();

  // The first post of a result that finishWithResult (or markInterrupted)
  // has stored as "being posted".
  void postFirst(int64_t seq, const std::string& taskID, const std::string& status, const std::string& message);

 private:
  void settle(int64_t seq, const std::string& taskID, PostResult r);
  void loop();

  std::shared_ptr<TaskJournal> journal_;
  PostFunc post_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  bool changed_ = false;   // guarded by mu_: a new result waits for a retry
  std::thread thread_;
};

}  // namespace queue
