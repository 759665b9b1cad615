// Running an external command and collecting what it writes.
#include "util/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "util/lexical_path.h"
#include "util/syserror.h"
#include "util/unique_fd.h"

// posix_spawn is handed this so the command gets the agent's own environment.
extern char** environ;

namespace util {

namespace {

// Builds the lookPath error texts, e.g. exec: "cloud-localds": executable file not found in $PATH.
Error execError(std::string_view file, std::string_view why) {
  std::string text = "exec: \"";
  text.append(file).append("\": ").append(why);
  return Error(std::move(text));
}

// 0 when `path` is a file this process may execute, else an errno value.
int checkExecutable(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link is judged by its target. A directory gives EISDIR
  // because X_OK alone would pass for a searchable one.
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // AT_EACCESS checks the effective IDs. Where faccessat answers ENOSYS or EPERM, any execute bit
  // in the mode counts instead.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  const int err = errno;
  if (err != ENOSYS && err != EPERM) return err;
  return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

// Owns the attributes and file actions of one posix_spawn call.
class SpawnSetup {
 public:
  // Both inits are always attempted, and ok_ holds only when both succeeded. Otherwise prepare
  // returns ENOMEM before anything is set.
  SpawnSetup() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    ok_ = posix_spawn_file_actions_init(&actions_) == 0 && ok_;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin from /dev/null, stdout and stderr into `outFd`; every signal at
  // its default disposition and none blocked.
  int prepare(int outFd) {
    if (!ok_) return ENOMEM;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // A full set for setsigdefault puts every signal the agent catches or ignores back at its
    // default in the child. The empty mask unblocks all of them. The flags make both settings take
    // effect.
    int rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The file actions run in this order in the child. /dev/null opens onto descriptor 0, then the
    // pipe's write end is copied onto 1 and 2. Those copies survive exec, while the O_CLOEXEC
    // originals close.
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, outFd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, outFd, STDERR_FILENO);
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<std::string> lookPath(std::string_view file) {
  // A name with a slash, relative or not, is checked as it is, with no PATH search and no
  // relative-directory refusal.
  if (file.find('/') != std::string_view::npos) {
    const std::string path(file);
    if (int err = checkExecutable(path); err != 0) return execError(file, errnoText(err));
    return path;
  }
  const char* env = std::getenv("PATH");
  // An unset PATH gives no directories, so the search ends with the "not found" error.
  std::string_view dirs = env ? env : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry means the current directory; in "/bin::/usr/bin" the middle entry becomes
    // ".". A match found there is refused below, but an entry with no match there just moves on.
    if (dir.empty()) dir = ".";
    std::string path = joinPath(dir, file);
    if (checkExecutable(path) != 0) continue;
    // A program found through "." or a relative PATH entry depends on the
    // working directory; refuse it rather than run whatever lies there.
    if (path[0] != '/') return execError(file, "cannot run executable found relative to current directory");
    return path;
  }
  return execError(file, "executable file not found in $PATH");
}

CommandOutput combinedOutput(std::string_view file, const std::vector<std::string>& args) {
  auto path = lookPath(file);
  if (!path) return {{}, path.error()};

  int fds[2];
  // O_CLOEXEC keeps both ends out of the command and any other spawned process. The child receives
  // the write end only through the dup2 actions.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {{}, Error(errno, "pipe: " + errnoText(errno))};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  SpawnSetup setup;
  if (int rc = setup.prepare(writeEnd.get()); rc != 0) {
    return {{}, Error(rc, "fork/exec " + *path + ": " + errnoText(rc))};
  }

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  // argv[0] is the name as given (e.g. "cloud-localds"), not the resolved path.
  argvText.emplace_back(file);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  // These pointers point into argvText's strings, which must stay alive and unresized until
  // posix_spawn returns.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ); rc != 0) {
    return {{}, Error(rc, "fork/exec " + *path + ": " + errnoText(rc))};
  }
  (void)writeEnd.close();  // the child holds its copy; EOF comes when it exits

  std::string output;
  std::array<char, 4096> buf;
  // EOF arrives only once every copy of the write end is closed, including copies held by the
  // command's own children. Reading all output before waiting keeps a command that fills the pipe
  // from blocking forever. Any read error other than EINTR ends the loop and keeps what was read.
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf.data(), buf.size());
    if (n > 0) {
      output.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  (void)readEnd.close();

  int status = 0;
  // Retried on EINTR, this reaps the child. If it fails, the output collected so far is still
  // returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {std::move(output), Error(errno, "wait: " + errnoText(errno))};
  }
  // Only a normal exit with status 0 counts as success; otherwise the text comes from
  // waitStatusText.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {std::move(output), {}};
  return {std::move(output), Error(waitStatusText(status))};
}

std::string signalName(int sig) {
  // Indexed by signal number. Entry 0 is never used, because the check below requires sig > 0.
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Zero, negative numbers and numbers past the table get the numeric form, e.g. 40 gives "signal
  // 40".
  if (sig > 0 && static_cast<size_t>(sig) < kNames.size()) return kNames[static_cast<size_t>(sig)];
  return "signal " + std::to_string(sig);
}

// A status that is neither an exit nor a signal gives an empty text.
std::string waitStatusText(int status) {
  std::string text;
  if (WIFEXITED(status)) {
    text = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
  }
  return text;
}

}  // namespace util
