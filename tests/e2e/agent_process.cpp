// Starting the agent binary and reading its log file.
#include "agent_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host.h"
#include "http_client.h"

namespace e2e {

namespace {

// A port that nothing listens on right now. The agent binds it a moment
// later; on a machine that runs only this suite nothing takes it in between.
int freeLoopbackPort() {
  // Binds port 0 so the kernel picks a free loopback port, reads it back with getsockname and
  // closes the socket without listening.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

std::string agentBinary() { return AGENT_E2E_BINARY; }

AgentProcess AgentProcess::start(const AgentOptions& options, const std::string& workDir) {
  // A nonzero options.port is used as given; 0 picks a fresh one.
  const int port = options.port != 0 ? options.port : freeLoopbackPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  {
    // The inner scope closes the stream, so agent.yml is fully written before the agent starts.
    // listen is quoted so YAML keeps it a string. extraConfig must end in a newline because
    // shutdown_grace may follow it.
    std::ofstream cfg(workDir + "/agent.yml");
    cfg << "listen: \"" << listen << "\"\n"
        << "log_level: info\n"
        << "workers: " << options.workers << "\n"
        << "panel_url: \"" << options.panelURL << "\"\n"
        << options.extraConfig;
    if (!options.shutdownGrace.empty()) cfg << "shutdown_grace: " << options.shutdownGrace << "\n";
  }
  const std::string tmp = workDir + "/tmp";
  // An existing tmp directory is left as it is.
  mkdir(tmp.c_str(), 0700);
  // Wrapper words come first. {"prlimit", "--nofile=1024"} runs prlimit --nofile=1024, then the
  // binary and its --config.
  std::vector<std::string> argv = options.wrapper;
  argv.insert(argv.end(), {agentBinary(), "--config", workDir + "/agent.yml"});
  ChildProcess process = ChildProcess::spawn(argv, workDir,
                                             workDir + "/stdout.txt",
                                             {"TMPDIR=" + tmp, "NO_PROXY=127.0.0.1,localhost",
                                              "no_proxy=127.0.0.1,localhost"});
  const std::string base = "http://" + listen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Pings every 50 ms, each request with a 2 s limit, until a 200 arrives within 15 s. A process
  // that has ended stops the wait at once.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process.running()) break;
    if (httpRequest("GET", base + "/ping", "", std::chrono::seconds(2)).status == 200) {
      return AgentProcess(std::move(process), base, workDir);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The process is stopped before throwing so it does not outlive a failed start.
  process.stop();
  throw std::runtime_error("the agent did not answer GET /ping; it printed:\n" + readFile(workDir + "/stdout.txt"));
}

std::string AgentProcess::log() const { return readFile(workDir_ + "/logs/agent.log"); }

// Counts lines, not occurrences: a line holding needle twice counts once.
size_t AgentProcess::countInLog(const std::string& needle) const {
  std::istringstream in(log());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// The whole log is reread every 50 ms. The count is checked before the deadline, so a zero limit
// still checks once.
bool AgentProcess::waitForLog(const std::string& needle, std::chrono::milliseconds limit, size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (countInLog(needle) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace e2e
