// Running host commands (virsh, qemu-img, tar) and owning a child process.
//
//   CommandOutput out = runCommand({"virsh", "-c", "qemu:///system", "list", "--name"});
//   if (out.status == 0) use(out.output);          // stdout and stderr together
//
//   ChildProcess agent = ChildProcess::spawn({binary, "--config", path}, workDir, logFile);
//   agent.stop();                                  // SIGTERM, then SIGKILL; reaped
//
// The end-to-end suite drives the agent only over HTTP; these helpers are for
// preparing the host (disks, archives) and for checking what the agent left on
// it (domains, files), the way an operator would look.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct CommandOutput {
  int status = -1;     // exit status, or -1 when the command did not end normally
  std::string output;  // standard output and standard error, in the order written
};

// Runs argv[0] found through PATH, with no standard input, and waits for it.
// A command still running after `limit` is killed (status -1).
CommandOutput runCommand(const std::vector<std::string>& argv,
                         std::chrono::seconds limit = std::chrono::seconds(60));

// A child process started by the suite; stopped and reaped when it goes.
class ChildProcess {
 public:
  // Starts argv[0] (a path) in `workDir`, with standard output and standard
  // error appended to `outputFile`, and the suite's environment plus `env`
  // ("NAME=value" entries, replacing variables of the same name). Throws
  // std::runtime_error on failure.
  static ChildProcess spawn(const std::vector<std::string>& argv, const std::string& workDir,
                            const std::string& outputFile, const std::vector<std::string>& env = {});

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool running();
  // SIGTERM, up to 5 s, then SIGKILL; waits until it has ended.
  void stop();
  // Sends `signal` and waits up to `limit` for the end: the exit status, or
  // 128 + the signal that ended it; nothing while it still runs.
  std::optional<int> signalAndWait(int signal, std::chrono::milliseconds limit);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace e2e
