// A door that test threads wait at until the test opens it.
//
//   testsupport::Gate hold;
//   std::thread t([&] { hold.wait(); ... });
//   hold.open();  // every waiter goes on, and later waits return at once
#pragma once

#include <condition_variable>
#include <mutex>

namespace testsupport {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace testsupport
