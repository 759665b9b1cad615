// Test helper: records every log line while it lives.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(bool echo = false) : rec_(std::make_shared<Recorder>()) {
    std::vector<std::shared_ptr<logger::Output>> outs{rec_};
    if (echo) outs.push_back(std::make_shared<logger::StdoutOutput>());
    logger::setOutputs(std::move(outs));
  }
  ~LogCapture() { logger::setOutputs({std::make_shared<logger::StdoutOutput>()}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, header included, each ending in '\n'.
  std::vector<std::string> lines() const {
    std::lock_guard lock(rec_->mu);
    return rec_->lines;
  }
  // The message parts (text after "file:line: "), without the final newline.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      // header: "YYYY/MM/DD HH:MM:SS file:line: "
      size_t pos = l.find(": ", 20);
      std::string m = pos == std::string::npos ? l : l.substr(pos + 2);
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(std::move(m));
    }
    return out;
  }
  bool contains(std::string_view needle) const {
    auto ls = lines();
    return std::any_of(ls.begin(), ls.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

 private:
  struct Recorder : logger::Output {
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
    bool write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return true;
    }
  };
  std::shared_ptr<Recorder> rec_;
};

}  // namespace testsupport
