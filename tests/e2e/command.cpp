// Host commands and child processes for the end-to-end suite.
#include "command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

// Builds the null-terminated char* array that exec expects. The pointers borrow the strings'
// buffers, so `argv` must stay alive and unchanged until exec has run.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> ptrs;
  ptrs.reserve(argv.size() + 1);
  for (const std::string& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  return ptrs;
}

// Waits for `pid` until `deadline`; returns the wait status or -1 on time-out.
int waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, bool* ended) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      *ended = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *ended = false;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

CommandOutput runCommand(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of any other process spawned meanwhile; in the child, only the
  // dup2 copies on 1 and 2 survive exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
  std::vector<char*> args = argvPointers(argv);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
  if (pid == 0) {
    // Standard input comes from /dev/null, so a command that tries to read gets end-of-file
    // instead of waiting on the suite's input.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execvp(args[0], args.data());
    // Exec failed: the message goes into the pipe and appears in `output`, and 127 becomes the
    // status.
    dprintf(2, "exec %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end-of-file and the loop would
  // always run to the deadline.
  close(fds[1]);

  CommandOutput out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  // The time left is recomputed on each pass. EINTR retries, while a poll time-out, an error or
  // end-of-file stops reading.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);

  bool ended = false;
  // The same deadline is used. If reading already used up the limit, waitpid is tried once, and a
  // child still running is killed at once.
  int status = waitUntil(pid, deadline, &ended);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    out.output += "\n(killed after " + std::to_string(limit.count()) + " s)";
    return out;
  }
  // A child ended by a signal keeps status -1.
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const std::string& workDir,
                                 const std::string& outputFile, const std::vector<std::string>& env) {
  // Entries of `env` come first, followed by each inherited variable whose name none of them uses.
  // Example: env {"PATH=/x"} with PATH=/usr/bin and HOME=/h inherited gives PATH=/x, HOME=/h.
  std::vector<std::string> envStrings(env);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& extra : env) replaced = replaced || extra.substr(0, extra.find('=')) == name;
    if (!replaced) envStrings.push_back(entry);
  }
  std::vector<char*> envp = argvPointers(envStrings);
  // O_APPEND makes successive spawns into the same file add to it rather than overwrite it.
  int outFd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (outFd < 0) throw std::runtime_error("open " + outputFile + ": " + strerror(errno));
  std::vector<char*> args = argvPointers(argv);
  pid_t pid = fork();
  if (pid < 0) {
    close(outFd);
    throw std::runtime_error("fork: " + std::string(strerror(errno)));
  }
  if (pid == 0) {
    // 126 marks a failed chdir, 127 a failed exec.
    if (chdir(workDir.c_str()) != 0) _exit(126);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outFd, 1);
    dup2(outFd, 2);
    // execve does no PATH search, so argv[0] must be a path.
    execve(args[0], args.data(), envp.data());
    dprintf(2, "exec %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  close(outFd);
  return ChildProcess(pid);
}

// The source is left with -1, so its destructor and stop() do nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Stops and reaps the process already owned before taking over another, so none is left
    // running unowned.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

// A process found ended is reaped and forgotten. A waitpid error returns false but keeps pid_.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

// Example: a process ended by SIGKILL (9) yields 137. On time-out pid_ is kept, so stop() or the
// destructor can still end the process.
std::optional<int> ChildProcess::signalAndWait(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, signal);
  bool ended = false;
  const int status = waitUntil(pid_, std::chrono::steady_clock::now() + limit, &ended);
  if (!ended) return std::nullopt;
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  bool ended = false;
  // The wait status is ignored; only whether the process ended within the 5 s decides the SIGKILL.
  waitUntil(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(5), &ended);
  if (!ended) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

}  // namespace e2e
