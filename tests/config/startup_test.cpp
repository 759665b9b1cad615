// Start-up of the real agent binary: which failures end it, with what text, where.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_pki.h"

namespace {

namespace fs = std::filesystem;

// The agent is run by this full path, taken from the build-time AGENT_BINARY_DIR. The fixture's
// SetUp stops each test early when nothing is there.
const std::string kAgent = AGENT_BINARY_DIR "/agent";

// "2025/03/07 11:05:09 " in front of every line written before the log is set up.
const std::string kInitialHeader = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
// After set-up the header also names the source position.
const std::string kFullHeader = kInitialHeader + R"([A-Za-z0-9_.]+\.cpp:\d+: )";

// Each fixture instance gets a fresh directory under the system temp path, used as the agent's
// working directory, so checks for "logs" see only that test's runs. The destructor removes the
// directory with everything inside.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place, which is why the template lives in a writable
    // std::string and not in a literal.
    std::string tmpl = (fs::temp_directory_path() / "agent_startup.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before any agent run reads it. An empty text still creates an empty file.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

struct AgentRun {
  int status = -1;  // exit status, or -1 when killed
  // Set only when runAgent killed the agent at its deadline; status then stays -1 because a kill
  // is not a normal exit.
  bool timedOut = false;
  std::string out, err;
};

// Runs the agent in `cwd` with only the given environment and collects both
// streams until it exits. An agent still running after the limit is killed.
AgentRun runAgent(const fs::path& cwd, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {},
             std::chrono::seconds limit = std::chrono::seconds(30)) {
  // Both pipes are close-on-exec so the agent does not inherit the read ends. The dup2 copies onto
  // standard output and error lose that flag and stay open across execve.
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // argv and envp point into strings owned by these vectors and are built before fork, so the
  // child only redirects and execs. An empty env gives the agent no variables at all, so
  // AGENT_CONFIG_PATH is set only where a case passes it.
  std::vector<std::string> argvS{kAgent};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = env;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // Status 127 marks a child that could not enter cwd or exec the binary; the tests then see a
    // wrong status, not a hang.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(kAgent.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or read would never return 0 and the loop would run until
  // the deadline.
  close(outPipe[1]);
  close(errPipe[1]);

  AgentRun r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  // Counts the streams not yet at end of file. The loop ends once both are closed or the deadline
  // passes.
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the agent is killed and the loop left. Read ends still open are closed
    // below, and waitpid reaps the killed child.
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one interrupted by a signal, is retried; the remaining time is
    // recomputed at the top of the loop.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Closed streams carry fd -1, which poll skips and leaves with revents 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // A hang-up arrives here as a read of 0. A read error is treated the same and closes that
      // stream for good.
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int ws = 0;
  // Reaping only after both streams reach end of file keeps the pipes drained, so the agent never
  // blocks on a full pipe while the test waits for it.
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// Puts a backslash before every ECMAScript special character ($& is the matched character), so a
// message is matched literally: "(int64)" becomes "\(int64\)".
std::string regexQuote(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// Each test gets a fresh TempDir as dir and is stopped in SetUp when the binary is missing.
class AgentBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kAgent)) << kAgent << " is missing: build the agent target first";
  }
  TempDir dir;
};

// Failures of the configuration end the agent before the log is set up: one
// line on standard error with the initial header, nothing on standard output,
// no log directory, exit status 1.
TEST_F(AgentBinary, ConfigurationFailuresEndTheAgentBeforeTheLogIsSetUp) {
  // Each file triggers one failure: a quoted number for an int64 field, a repeated key, a value
  // below the minimum, a negative written in exponent form (read as -5), and an empty file that
  // ends with workers at 0.
  dir.write("quoted.yml", "listen: 127.0.0.1:0\nworkers: \"4\"\n");
  dir.write("twice.yml", "listen: a\nworkers: 1\nlisten: b\nlog_level: [2]\n");
  dir.write("zero.yml", "listen: 127.0.0.1:0\nworkers: 0\n");
  dir.write("negative.yml", "listen: 127.0.0.1:0\nworkers: -0.5e1\n");
  dir.write("empty.yml", "");
  // A directory given as the config makes the read fail, not the open.
  fs::create_directory(dir.path() / "adir");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  // The cases fix how the path is chosen. --config takes the next word even when it looks like a
  // flag, an explicit empty --config wins over AGENT_CONFIG_PATH, and "--config=path" is not read
  // as --config, so the environment path is used instead.
  const Case cases[] = {
      {{"--config", "missing.yml"}, {}, "cannot read config: open missing.yml: no such file or directory"},
      {{"--config", "--config", "zero.yml"}, {},
       "cannot read config: open --config: no such file or directory"},
      {{"--config", ""}, {"AGENT_CONFIG_PATH=zero.yml"},
       "cannot read config: open : no such file or directory"},
      {{"--config=zero.yml"}, {"AGENT_CONFIG_PATH=env.yml"},
       "cannot read config: open env.yml: no such file or directory"},
      {{"--config", "adir"}, {}, "cannot read config: read adir: is a directory"},
      {{"--config", "quoted.yml"}, {}, "cannot parse config: line 2: cannot load !!str `4` into workers (int64)"},
      {{"--config", "twice.yml"}, {},
       "cannot parse config: line 3: key \"listen\" already given at line 1\n"
       "line 4: cannot load !!seq into log_level (string)"},
      {{"--config", "zero.yml"}, {}, "invalid config: workers must be at least 1, got 0"},
      {{"--config", "negative.yml"}, {}, "invalid config: workers must be at least 1, got -5"},
      {{}, {"AGENT_CONFIG_PATH=empty.yml"}, "invalid config: workers must be at least 1, got 0"},
  };
  for (const Case& c : cases) {
    const std::string what = c.message;
    AgentRun r = runAgent(dir.path(), c.args, c.env);
    ASSERT_FALSE(r.timedOut) << what;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    // regex_match covers the whole of standard error, so it must be exactly the timestamp header,
    // the literal message and one newline. For twice.yml the second parse error follows on its own
    // line without a header.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(kInitialHeader + regexQuote(c.message) + "\n")))
        << "want: " << c.message << "\ngot:  " << r.err;
    // A missing logs directory shows the failure came before the log was set up.
    EXPECT_FALSE(fs::exists(dir.path() / "logs")) << what;
  }
}

// Lines of the agent log (standard output) that carry the full header.
std::vector<std::string> messages(const std::string& out) {
  // Every line is kept. The full header is removed where a line starts with it, and other lines
  // pass unchanged.
  std::vector<std::string> lines;
  std::istringstream in(out);
  const std::regex header("^" + kFullHeader);
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, header, ""));
  return lines;
}

// Serving failures come after the start line, in the agent log, exit status 1.
void expectServingFailure(const AgentRun& r, const fs::path& cwd, const std::string& listen,
                          const std::string& reason) {
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  // After the log is set up, nothing goes to standard error.
  EXPECT_EQ(r.err, "");
  // The start line may be the first line of the output or follow a newline, and it must name the
  // listen value exactly as configured.
  const std::regex startLine("(^|\n)" + kFullHeader + "Агент запущен на " + regexQuote(listen) + "\n");
  // With "\n" before it and "$" after it, the fatal line must be the last line of the output. It
  // must name "listen tcp" and contain the reason somewhere after that.
  const std::regex fatalLine("\n" + kFullHeader + "Ошибка запуска агента: listen tcp[^\n]*" +
                             regexQuote(reason) + "[^\n]*\n$");
  EXPECT_TRUE(std::regex_search(r.out, startLine)) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, fatalLine)) << r.out;
  const auto msgs = messages(r.out);
  // With headers stripped, the last two lines must be the start line and then the fatal line, so
  // nothing is logged between or after them.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[msgs.size() - 2], "Агент запущен на " + listen) << r.out;
  // rfind from position 0 only looks at the start of the line, so this is a starts-with test.
  EXPECT_EQ(msgs.back().rfind("Ошибка запуска агента: ", 0), 0u) << r.out;
  // The log file holds the same lines as standard output.
  std::ifstream logFile(cwd / "logs" / "agent.log");
  std::stringstream file;
  file << logFile.rdbuf();
  EXPECT_EQ(file.str(), r.out);
}

TEST_F(AgentBinary, ListenWrittenAsABareNumberIsLoggedThenFailsToListen) {
  // An unquoted 8080 has no host part. The agent logs it as given, then fails to listen with 8080
  // in the error text.
  dir.write("agent.yml", "listen: 8080\nworkers: 2\npanel_url: http://127.0.0.1:9\n");
  AgentRun r = runAgent(dir.path(), {"--config", "agent.yml"});
  expectServingFailure(r, dir.path(), "8080", "8080");
}

TEST_F(AgentBinary, PortInUseIsLoggedAfterTheStartLine) {
  // Binding port 0 lets the kernel pick a free loopback port, read back with getsockname. The
  // socket keeps listening, so the agent's bind finds the address in use.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string listenAddr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  dir.write("agent.yml", "listen: " + listenAddr + "\nworkers: 1\n");
  AgentRun r = runAgent(dir.path(), {"--config", "agent.yml"});
  // Closed only after the agent has ended, so the port stays taken for its whole run.
  close(s);
  expectServingFailure(r, dir.path(), listenAddr, "address already in use");
}

// --version, --help and --check-config answer and exit without a log, a
// thread pool or a port; every other word still means nothing.
TEST_F(AgentBinary, CommandLineHabits) {
  // A port that is taken: --check-config must not try to bind it.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // good.yml listens on the held port. A --check-config that tried to bind would fail, so its
  // status 0 shows no bind was attempted.
  dir.write("good.yml", "listen: 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                            "\nworkers: 2\npanel_url: https://panel.example.net\nvnc_listen: 10.20.0.5\n");
  dir.write("quoted.yml", "listen: 127.0.0.1:0\nworkers: \"4\"\n");
  dir.write("zero.yml", "listen: 127.0.0.1:0\nworkers: 0\n");
  dir.write("vnc.yml", "workers: 1\nvnc_listen: vnc.example.net\n");
  // The security files load as at start-up: a token others may read, a
  // certificate that is not there.
  dir.write("token", "secret-token\n");
  // Mode 0644, the mode the token case's expected message names.
  fs::permissions(dir.path() / "token", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);
  dir.write("token.yml", "listen: 127.0.0.1:0\nworkers: 1\nauth_token_file: token\n");
  dir.write("tls.yml", "listen: 127.0.0.1:0\nworkers: 1\ntls_cert_file: none.pem\ntls_key_file: none.key\n");

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;  // a regular expression
    std::string err;  // a regular expression
  };
  // out and err are matched whole, so an empty pattern demands an empty stream, and "(.|\n)*" is
  // needed because . does not match a newline. --check-config prints its errors without the
  // timestamp header, while a normal start, as in the last case, prefixes it.
  const Case cases[] = {
      {{"--version"}, {}, 0, R"(agent \d+\.\d+\.\d+\nlibvirt \d+\.\d+\.\d+\n)", ""},
      {{"--help"}, {}, 0, R"(Usage: agent \[--config PATH\]\n(.|\n)*Other words are ignored\.\n)", ""},
      {{"--check-config", "--config", "good.yml"}, {}, 0, "configuration OK\n", ""},
      {{"--check-config"}, {"AGENT_CONFIG_PATH=good.yml"}, 0, "configuration OK\n", ""},
      {{"--check-config", "--config", "quoted.yml"}, {}, 1, "",
       regexQuote("cannot parse config: line 2: cannot load !!str `4` into workers (int64)") + "\n"},
      {{"--check-config", "--config", "zero.yml"}, {}, 1, "",
       regexQuote("invalid config: workers must be at least 1, got 0") + "\n"},
      {{"--check-config", "--config", "vnc.yml"}, {}, 1, "",
       regexQuote("invalid config: vnc_listen must be an IPv4 or IPv6 address, got \"vnc.example.net\"") + "\n"},
      {{"--check-config", "--config", "token.yml"}, {}, 1, "",
       regexQuote("invalid config: auth_token_file: token: mode 0644 lets group or others in; chmod 600 it") + "\n"},
      {{"--check-config", "--config", "tls.yml"}, {}, 1, "",
       regexQuote("invalid config: tls_cert_file: open none.pem: no such file or directory") + "\n"},
      {{"--check-config", "--config", "missing.yml"}, {}, 1, "",
       regexQuote("cannot read config: open missing.yml: no such file or directory") + "\n"},
      // "--help" after --config is the file's name.
      {{"--config", "--help", "--check-config"}, {}, 1, "",
       regexQuote("cannot read config: open --help: no such file or directory") + "\n"},
      // Words it does not know start the agent as always (here: up to the
      // missing file).
      {{"-h", "--verbose", "-v"}, {"AGENT_CONFIG_PATH=missing.yml"}, 1, "",
       kInitialHeader + regexQuote("cannot read config: open missing.yml: no such file or directory") + "\n"},
  };
  for (const Case& c : cases) {
    // Lists the arguments, separated by spaces, as context for failure messages.
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    AgentRun r = runAgent(dir.path(), c.args, c.env);
    ASSERT_FALSE(r.timedOut) << what;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << what << "\nout: " << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << what << "\nerr: " << r.err;
    // No case sets up the log, not even the one that starts the agent, since that one fails at the
    // config read.
    EXPECT_FALSE(fs::exists(dir.path() / "logs")) << what;
  }
  close(held);
}

// The datagrams a service manager gets: READY=1 only once the port is bound,
// then keep-alives every half of WATCHDOG_USEC, and STOPPING=1 on SIGTERM.
TEST_F(AgentBinary, TellsSystemdWhenItIsReadyAndKeepsTheWatchdogFed) {
  // Over TLS the watchdog's probe of the HTTP server only checks that it
  // accepts a connection; the keep-alives must come all the same.
  testsupport::TestPKI pki;
  // Two runs: plain HTTP, and TLS with the test PKI's chain and key. extra is appended to
  // agent.yml.
  const struct {
    const char* name;
    std::string extra;
  } variants[] = {{"plain", ""},
                  {"tls", "tls_cert_file: " + pki.path("server-chain.pem") + "\ntls_key_file: " +
                              pki.path("server.key") + "\n"}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    // Each variant binds its own socket path, because close does not remove the path and a second
    // bind to an existing path would fail.
    const std::string sockPath = (dir.path() / ("notify-" + std::string(v.name))).string();
    const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // un is zero-filled and at most size-1 bytes are copied, so sun_path stays terminated.
    std::strncpy(un.sun_path, sockPath.c_str(), sizeof un.sun_path - 1);
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);

    // A free port for the agent.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(probe);
    const std::string listenAddr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    dir.write("agent.yml", "listen: " + listenAddr + "\nworkers: 1\npanel_url: http://127.0.0.1:9\n" + v.extra);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Both streams go to /dev/null; the agent still writes its own log under the work directory.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      std::string notifyEnv = "NOTIFY_SOCKET=" + sockPath;
      // 400000 µs is 400 ms, so keep-alives at half that come every 200 ms, about ten in the
      // two-second window checked below.
      std::string watchdogEnv = "WATCHDOG_USEC=400000";
      // Only these two variables reach the agent.
      char* envp[] = {notifyEnv.data(), watchdogEnv.data(), nullptr};
      char* argv[] = {const_cast<char*>(kAgent.c_str()), const_cast<char*>("--config"),
                      const_cast<char*>("agent.yml"), nullptr};
      execve(kAgent.c_str(), argv, envp);
      _exit(127);
    }

    // Waits up to ms for one datagram and returns it, or "" on timeout. Each recv returns exactly
    // one notification.
    auto next = [&](int ms) -> std::string {
      pollfd p{notify, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return "";
      char buf[512];
      const ssize_t n = recv(notify, buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    };
    // True only while something accepts connections on the agent's address.
    auto connects = [&] {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool ok = connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(c);
      return ok;
    };

    EXPECT_EQ(next(10000), "STATUS=starting");
    EXPECT_EQ(next(10000), "READY=1\nSTATUS=serving on " + listenAddr);
    // Connecting right after READY=1 shows the port was bound before the notification was sent.
    EXPECT_TRUE(connects()) << "READY=1 came before the port was bound";
    int keepAlives = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      const std::string m = next(200);
      if (m == "WATCHDOG=1") ++keepAlives;
      // Within the window only keep-alives may arrive.
      if (!m.empty() && m != "WATCHDOG=1") ADD_FAILURE() << "unexpected: " << m;
    }
    // One every 200 ms; a loaded machine may lose a few.
    EXPECT_GE(keepAlives, 4);

    // SIGTERM: STOPPING=1 first, then the graceful stop ends the agent with 0.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::string stopping;
    // Keep-alives that still arrive are skipped until the first other message comes or 10 s pass.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         stopping.empty() && std::chrono::steady_clock::now() < end;) {
      const std::string m = next(200);
      if (!m.empty() && m != "WATCHDOG=1") stopping = m;
    }
    EXPECT_EQ(stopping, "STOPPING=1\nSTATUS=stopping on SIGTERM");
    int ws = 0;
    pid_t ended = 0;
    // Polls with WNOHANG up to 100 times, 50 ms apart, 5 s in all. ended stays 0 while the agent
    // is still running.
    for (int i = 0; i < 100 && (ended = waitpid(pid, &ws, WNOHANG)) == 0; ++i) usleep(50000);
    if (ended != pid) {
      ADD_FAILURE() << "the agent did not end on SIGTERM";
      // Killed and reaped so that no agent outlives the test.
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    }
    close(notify);
  }
}

// A journal that cannot be opened ends the start before the port opens, with
// the path and the cause, exit status 1: never a silent run without one.
TEST_F(AgentBinary, UnusableTaskJournalEndsTheStart) {
  // state_dir names a directory whose tasks.db holds 8192 bytes of 'x', which the journal cannot
  // open as a database.
  dir.write("agent.yml", "listen: 127.0.0.1:0\nworkers: 1\nstate_dir: ./state\n");
  fs::create_directory(dir.path() / "state");
  dir.write("state/tasks.db", std::string(8192, 'x'));  // garbage, not a database
  // Here state_dir is a regular file, so agent.yml/tasks.db cannot be opened. Only the prefix is
  // checked, since the cause after it comes from the system.
  dir.write("file.yml", "listen: 127.0.0.1:0\nworkers: 1\nstate_dir: ./agent.yml\n");
  struct Case {
    const char* config;
    std::string message;
  };
  const Case cases[] = {
      {"agent.yml", "Ошибка запуска агента: cannot open task journal ./state/tasks.db: prepare: file is not a database"},
      {"file.yml", "Ошибка запуска агента: cannot open task journal ./agent.yml/tasks.db: "},
  };
  for (const Case& c : cases) {
    AgentRun r = runAgent(dir.path(), {"--config", c.config});
    ASSERT_FALSE(r.timedOut) << c.config;
    EXPECT_EQ(r.status, 1) << c.config;
    const auto msgs = messages(r.out);
    ASSERT_FALSE(msgs.empty()) << r.out;
    // The last log line, header stripped, must start with the message.
    EXPECT_EQ(msgs.back().rfind(c.message, 0), 0u) << r.out;
    // No start line appears, since the journal failure comes before the port opens.
    EXPECT_EQ(r.out.find("Агент запущен"), std::string::npos) << r.out;
  }
}

}  // namespace
