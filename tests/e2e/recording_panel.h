// A panel stand-in on 127.0.0.1 that records the results the agent posts.
//
//   RecordingPanel panel;                        // listens on an ephemeral port
//   config.panel_url = panel.url();
//   auto r = panel.waitForResult("task-1", 60s); // the parsed JSON body
//   panel.hold();                                // accept, read, never answer...
//   panel.release();                             // ...until now: answer all 200
//
// Every POST is recorded whole (path and body) when its body has arrived, also
// while answers are held, so a test sees what a worker sent even when the
// worker is still waiting for the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

struct PanelRequest {
  std::string method;
  std::string path;
  std::string body;
};

class RecordingPanel {
 public:
  RecordingPanel();
  // On a given port (a panel that comes back where it was).
  explicit RecordingPanel(int port);
  ~RecordingPanel();
  RecordingPanel(const RecordingPanel&) = delete;
  RecordingPanel& operator=(const RecordingPanel&) = delete;

  // "http://127.0.0.1:PORT", the agent's panel_url.
  std::string url() const;

  // From now on requests are read and recorded but not answered.
  void hold();
  // Answers every held request with 200 and answers new ones at once again.
  void release();
  // Requests read and not yet answered.
  size_t heldCount();

  std::vector<PanelRequest> requests();
  // The body of the first result posted for `taskID`, parsed, or nothing when
  // none arrives within `limit`.
  std::optional<nlohmann::json> waitForResult(const std::string& taskID, std::chrono::milliseconds limit);
  // Waits until at least `n` requests have been recorded (or `n` are held).
  bool waitForRequests(size_t n, std::chrono::milliseconds limit);
  bool waitForHeld(size_t n, std::chrono::milliseconds limit);

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  bool holding_ = false;
  std::vector<PanelRequest> requests_;
  std::vector<int> held_;          // connections waiting for an answer
  std::vector<std::thread> conns_;  // one per connection, joined at the end
  std::vector<int> openFds_;        // shut down at the end so readers return
};

}  // namespace e2e
