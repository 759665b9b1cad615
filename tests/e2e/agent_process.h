// The real agent binary, started by the suite with a test configuration.
//
//   AgentProcess agent = AgentProcess::start({.workers = 2, .panelURL = panel.url()}, workDir);
//   postTask(agent.base(), task);
//   agent.waitForLog("[reboot_vm] VM agente2e-1 перезапущена", 30s);
//
// The agent runs in its own working directory, so that its "./logs/agent.log"
// is the suite's to read, with TMPDIR pointing into that directory. Its
// standard output (log lines and access lines) goes to "stdout.txt" there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command.h"

namespace e2e {

struct AgentOptions {
  int64_t workers = 2;
  std::string panelURL;
  // More lines for agent.yml ("max_connections: 10\n").
  std::string extraConfig;
  // Words put before the binary's path ({"prlimit", "--nofile=1024"}).
  std::vector<std::string> wrapper;
  // Written when set, e.g. "10s".
  std::string shutdownGrace;
  // The listen port; 0 picks a free one.
  int port = 0;
};

class AgentProcess {
 public:
  // Writes "agent.yml" into `workDir`, starts the binary with --config and
  // waits until GET /ping answers. Throws std::runtime_error when it does not
  // within 15 s, with what the agent printed.
  static AgentProcess start(const AgentOptions& options, const std::string& workDir);

  AgentProcess(AgentProcess&&) = default;
  AgentProcess& operator=(AgentProcess&&) = default;

  // "http://127.0.0.1:PORT"
  const std::string& base() const { return base_; }
  const std::string& workDir() const { return workDir_; }
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }

  // The whole of ./logs/agent.log.
  std::string log() const;
  // How many lines of the log contain `needle`.
  size_t countInLog(const std::string& needle) const;
  // Waits until at least `count` lines contain `needle`.
  bool waitForLog(const std::string& needle, std::chrono::milliseconds limit, size_t count = 1) const;

  void stop() { process_.stop(); }
  // Sends `signal`; the exit status once the agent ended within `limit`.
  std::optional<int> signalAndWait(int signal, std::chrono::milliseconds limit) {
    return process_.signalAndWait(signal, limit);
  }
  // The listen port.
  int port() const { return std::stoi(base_.substr(base_.rfind(':') + 1)); }

 private:
  AgentProcess(ChildProcess process, std::string base, std::string workDir)
      : process_(std::move(process)), base_(std::move(base)), workDir_(std::move(workDir)) {}

  ChildProcess process_;
  std::string base_;
  std::string workDir_;
};

// Path of the agent binary under test.
std::string agentBinary();

}  // namespace e2e
