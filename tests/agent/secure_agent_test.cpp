// The real agent binary with its security keys: the token, HTTPS, client
// certificates, SIGHUP rotation, the authenticated result post and the
// start-up warnings, driven with the curl command on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/router.h"
#include "api/server.h"
#include "api/server_security.h"
#include "support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TestPKI;

// The agent executable under the build directory named by the AGENT_BINARY_DIR macro; AgentRun
// execs this path directly, with no PATH lookup.
const std::string kAgent = AGENT_BINARY_DIR "/agent";
// The exact JSON every refused request must end with; the token test compares it against the tail
// of curl's -i output, which also holds the headers.
const std::string k401 = R"({"error":"требуется авторизация"})";

// Whole file as bytes; a file that cannot be opened gives an empty string, since the failed stream
// yields no characters.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates, writes, then applies the mode with chmod, so the mode holds even for a file that
// already existed; the default 0600 is what the agent accepts for token files, while 0644 makes it
// refuse to start (see the end of StartUpWarningsAndRefusals).
void writeText(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// Binds to loopback port 0 so the kernel assigns an unused port, reads that number back, and
// closes the socket so the agent can bind the port itself.
uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  return ntohs(sin.sin_port);
}

// True if a TCP connect to the loopback port succeeds, which is how waitServing detects that the
// agent is listening; nothing is sent before closing.
bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

// A fresh temporary directory per test with a tmp subdirectory that AgentRun passes to the agent
// as TMPDIR; the destructor removes the whole tree.
class WorkDir {
 public:
  WorkDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer,
    // here the string's data().
    std::string tmpl = (fs::temp_directory_path() / "secure_agent.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    fs::create_directories(path_ / "tmp");
  }
  ~WorkDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Returns a string rather than a path so results can be concatenated straight into YAML and curl
  // command lines.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The agent binary running in `dir` with `yaml` (plus listen and workers);
// standard output and error go to dir/out.txt.
class AgentRun {
 public:
  AgentRun(const WorkDir& dir, const std::string& yaml, std::string listenHost = "127.0.0.1")
      : dir_(dir), port_(freePort()) {
    // listen and workers come first and the test's yaml is appended after them; the file holds no
    // secret, hence 0644.
    writeText(dir.path() / "agent.yml",
              "listen: \"" + listenHost + ":" + std::to_string(port_) + "\"\nworkers: 1\n" + yaml, 0644);
    // In the child: redirect output, enter the work directory and exec the agent; the parent keeps
    // pid_ for running, signal and stop.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Output and error share one file opened with O_TRUNC, so each run in the same WorkDir
      // starts with an empty log; the sequential blocks of ResultPostWithTokenAndClientCertificate
      // rely on this when they wait for the same log line again.
      const int out = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      // _exit in the child skips the atexit handlers and test state copied by fork; status 127
      // here or after a failed execve is what waitExit then reports.
      if (::chdir(dir.path().c_str()) != 0) _exit(127);
      const std::string tmp = "TMPDIR=" + (dir / "tmp");
      // Only PATH and TMPDIR are passed, so nothing else from the test runner's environment
      // reaches the agent, and its temporary files land in dir/tmp where the tests look for
      // leftovers.
      char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                            const_cast<char*>(tmp.c_str()), nullptr};
      const std::string config = dir / "agent.yml";
      char* const argv[] = {const_cast<char*>(kAgent.c_str()), const_cast<char*>("--config"),
                            const_cast<char*>(config.c_str()), nullptr};
      ::execve(kAgent.c_str(), argv, envp);
      _exit(127);
    }
  }
  ~AgentRun() { stop(); }

  // Waits until the port accepts connections, or the agent has ended.
  bool waitServing() {
    // 150 rounds of 100 ms give up after about 15 s; the running() check ends the wait early when
    // the agent exits at start-up, for example on a refused config.
    for (int i = 0; i < 150; ++i) {
      if (accepts(port_)) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Reaps without blocking; once the child has exited it records the exit code (-1 for a death by
  // signal) and sets pid_ to -1, so stop() then does nothing.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Waits for the agent to end by itself (up to 15 s); its exit status.
  int waitExit() {
    // Returns -1 if the agent is still running after about 15 s, because exitStatus_ is set only
    // when running() reaps the child.
    for (int i = 0; i < 150 && running(); ++i) std::this_thread::sleep_for(100ms);
    return exitStatus_;
  }
  // Delivers SIGHUP for the certificate and token reload.
  void signal(int sig) const { ::kill(pid_, sig); }
  // SIGKILL followed by a blocking waitpid, so no listening agent or zombie outlives the object;
  // the destructor calls it, which ends each block's agent before the next one starts in the same
  // WorkDir.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Rereads the whole log on each call, so it shows what the agent has written so far.
  std::string output() const { return readText(dir_.path() / "out.txt"); }
  // Polls every 50 ms until needle appears or limit passes; this is how tests wait for work the
  // agent logs after a request or signal, which they have no other way to observe.
  bool waitOutput(const std::string& needle, std::chrono::milliseconds limit = 10s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  uint16_t port() const { return port_; }
  // Uses the host name localhost, which is the name curl checks the server certificate against
  // over https.
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://localhost:" + std::to_string(port_) + path;
  }

 private:
  // A reference: the WorkDir must outlive this object, which holds in every test because the
  // WorkDir is declared first.
  const WorkDir& dir_;
  uint16_t port_;
  pid_t pid_ = -1;
  // Set by running() when it reaps the child; stays -1 until then and for a death by signal.
  int exitStatus_ = -1;
};

// The status code curl prints through -w and the saved body; with -i that body also holds the
// response headers.
struct CurlResult {
  std::string code;  // "000" when no HTTP answer came
  std::string body;
};

// Runs the curl command with `args` (shell words) and returns the status and body.
CurlResult curl(const WorkDir& dir, const std::string& args) {
  // A fixed body file, removed first so a request with no answer reads as an empty body instead of
  // the previous one.
  const std::string bodyFile = dir / "curl-body";
  std::remove(bodyFile.c_str());
  // -s hides progress, --noproxy '*' keeps loopback requests direct and --max-time bounds a
  // stalled request; args are pasted in as shell words, so callers quote paths themselves.
  const std::string cmd = "curl -s --noproxy '*' --max-time 60 -o '" + bodyFile + "' -w '%{http_code}' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed popen gives an empty code, which matches none of the expected statuses.
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return {out, readText(bodyFile)};
}

// Ends with a space so it can be prefixed directly to further arguments.
std::string bearer(const std::string& token) { return "-H 'Authorization: Bearer " + token + "' "; }

// Each guarded route answers 401 with a Bearer challenge for no token, a wrong one, one with an
// extra character and one missing its first character, then its own status with the right token;
// /ping needs none.
TEST(SecureAgent, TokenGuardsEveryRouteButPing) {
  WorkDir dir;
  // The file has a trailing newline while the test presents the token without it, so the expected
  // statuses hold only if the agent strips that newline.
  writeText(dir.path() / "token", "t0k3n-" + std::to_string(::getpid()) + "\n");
  const std::string token = "t0k3n-" + std::to_string(::getpid());
  AgentRun agent(dir, "panel_url: \"https://127.0.0.1:1\"\nauth_token_file: " + (dir / "token") + "\n");
  ASSERT_TRUE(agent.waitServing()) << agent.output();
  // 8 << 20 bytes, 8 MiB of 'x', as the archive for the refused uploads.
  writeText(dir.path() / "image.tar.gz", std::string(8 << 20, 'x'), 0644);
  // Unique per process, so the delete and the existence check below concern only this run's name.
  const std::string image = "agent-secure-test-" + std::to_string(::getpid());

  struct Route {
    std::string args;
    std::string withToken;  // status with the right token
  };
  // With the right token the unknown task type gives 400, the delete gives 200 and os_name=..
  // gives 400, so each status shows the route itself was reached.
  const Route routes[] = {
      {"-X POST -d '{\"type\":\"no_such_type\"}' " + agent.url("http", "/task"), "400"},
      {"-X DELETE " + agent.url("http", "/delete_os/" + image), "200"},
      {"-F os_name=.. -F 'archive=@" + (dir / "image.tar.gz") + "' " + agent.url("http", "/upload_os"), "400"},
  };
  for (const Route& r : routes) {
    // Besides no header and an unrelated value, two near misses that differ from the real token by
    // one character.
    for (const std::string& auth : {std::string(), bearer("wrong"), bearer(token + "x"), bearer(token.substr(1))}) {
      // -i writes the headers into the body file, which is where the WWW-Authenticate check looks.
      const CurlResult got = curl(dir, "-i " + auth + r.args);
      EXPECT_EQ(got.code, "401") << r.args << " " << auth;
      EXPECT_NE(got.body.find("WWW-Authenticate: Bearer"), std::string::npos) << got.body;
      EXPECT_TRUE(got.body.ends_with(k401)) << got.body;
    }
    EXPECT_EQ(curl(dir, bearer(token) + r.args).code, r.withToken) << r.args;
  }
  const CurlResult ping = curl(dir, agent.url("http", "/ping"));
  EXPECT_EQ(ping.code, "200");
  EXPECT_EQ(ping.body, R"({"status":"pong"})");

  // The refused uploads left nothing behind: no spilled part, no image.
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
  EXPECT_FALSE(fs::exists("/var/lib/olvane/os-images/" + image));
  // Refusals are logged without what was presented.
  const std::string out = agent.output();
  // The first request sent had no Authorization header; the line names client address, method,
  // path and reason.
  EXPECT_NE(out.find("access refused: 127.0.0.1 POST \"/task\": no bearer token"), std::string::npos) << out;
  // Neither a wrong nor the right token may appear anywhere in the log.
  EXPECT_EQ(out.find("wrong"), std::string::npos);
  EXPECT_EQ(out.find(token), std::string::npos);
}

// The agent serves only HTTPS and admits a client only with a certificate from the configured CA
// named panel; no certificate and the stranger and intruder certificates of TestPKI are refused.
TEST(SecureAgent, HttpsWithClientCertificates) {
  TestPKI pki;
  WorkDir dir;
  AgentRun agent(dir, "panel_url: \"https://127.0.0.1:1\"\ntls_cert_file: " + pki.path("server-chain.pem") +
                          "\ntls_key_file: " + pki.path("server.key") +
                          "\ntls_client_ca_file: " + pki.path("ca.pem") + "\ntls_client_names: [panel]\n");
  ASSERT_TRUE(agent.waitServing()) << agent.output();
  // curl trusts the test CA so the server chain verifies.
  const std::string ca = "--cacert '" + pki.path("ca.pem") + "' ";
  auto cert = [&](const std::string& name) {
    return "--cert '" + pki.path(name + ".pem") + "' --key '" + pki.path(name + ".key") + "' ";
  };
  const std::string task = "-X POST -d '{\"type\":\"no_such_type\"}' " + agent.url("https", "/task");

  const CurlResult ok = curl(dir, ca + cert("client") + agent.url("https", "/ping"));
  EXPECT_EQ(ok.code, "200");
  EXPECT_EQ(ok.body, R"({"status":"pong"})");
  // 400 for the unknown task type shows the request passed client verification and reached the
  // route.
  EXPECT_EQ(curl(dir, ca + cert("client") + task).code, "400");  // the route ran

  // Refused: at the handshake ("000") or with 403 before any route runs.
  for (const std::string& who : {std::string(), cert("stranger"), cert("intruder")}) {
    const CurlResult got = curl(dir, ca + who + task);
    EXPECT_TRUE(got.code == "403" || got.code == "000") << who << ": " << got.code;
    // The looked-for text belongs to the task route's answer; its absence shows no handler ran.
    EXPECT_EQ(got.body.find("неподдерживаемый"), std::string::npos) << got.body;
  }
  // Security level 0 lets curl's OpenSSL offer TLS 1.1 at all (by default it
  // refuses on its own, and the check would prove nothing about the agent).
  EXPECT_EQ(curl(dir, ca + cert("client") + "--tls-max 1.1 --ciphers 'DEFAULT@SECLEVEL=0' " +
                          agent.url("https", "/ping"))
                .code,
            "000");
  // Plain HTTP to the TLS port gets no HTTP answer at all.
  const CurlResult plain = curl(dir, agent.url("http", "/ping"));
  EXPECT_EQ(plain.code, "000");
  EXPECT_EQ(plain.body.find("pong"), std::string::npos);
  // No warning: mutual TLS guards the port.
  EXPECT_EQ(agent.output().find("no authentication"), std::string::npos);
}

// After SIGHUP new connections get the new certificate while an upload begun under the old one
// still completes; a reload whose key fails to load keeps the set in force.
TEST(SecureAgent, SighupRotatesWithoutDroppingAnUpload) {
  TestPKI pki;
  WorkDir dir;
  // Copies, so the test can overwrite them before signalling.
  fs::copy_file(pki.path("server-chain.pem"), dir / "cert.pem");
  fs::copy_file(pki.path("server.key"), dir / "key.pem");
  AgentRun agent(dir, "panel_url: \"https://127.0.0.1:1\"\ntls_cert_file: " + (dir / "cert.pem") +
                          "\ntls_key_file: " + (dir / "key.pem") + "\n");
  ASSERT_TRUE(agent.waitServing()) << agent.output();
  ASSERT_EQ(curl(dir, "--cacert '" + pki.path("ca.pem") + "' " + agent.url("https", "/ping")).code, "200");

  // A slow upload (about 4 s) begins under the old certificate.
  writeText(dir.path() / "image.tar.gz", std::string(16 << 20, 'x'), 0644);
  // Written by the uploader thread and read only after join().
  CurlResult upload;
  std::thread uploader([&] {
    // --limit-rate 4M stretches the 16 MiB upload to about 16 / 4 = 4 s, so the SIGHUP sent about
    // 1 s in lands mid-transfer.
    upload = curl(dir, "--cacert '" + pki.path("ca.pem") + "' --limit-rate 4M -F os_name=.. -F 'archive=@" +
                           (dir / "image.tar.gz") + "' " + agent.url("https", "/upload_os"));
  });
  std::this_thread::sleep_for(1s);

  // A second, unrelated root: a client trusting only the first CA fails against the new
  // certificate, which is how the test tells which set is in force.
  pki.makeRoot("ca2", "Second Root CA");
  pki.issueServer("server2", "ca2");
  fs::copy_file(pki.path("server2.pem"), dir / "cert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(pki.path("server2.key"), dir / "key.pem", fs::copy_options::overwrite_existing);
  agent.signal(SIGHUP);
  // The reload is not synchronous with kill(), so the test waits for its log line before probing.
  ASSERT_TRUE(agent.waitOutput("SIGHUP: certificates and tokens reloaded")) << agent.output();
  EXPECT_EQ(curl(dir, "--cacert '" + pki.path("ca2.pem") + "' " + agent.url("https", "/ping")).code, "200");
  // 000: the old CA does not verify the new chain, so the handshake fails.
  EXPECT_EQ(curl(dir, "--cacert '" + pki.path("ca.pem") + "' " + agent.url("https", "/ping")).code, "000");

  uploader.join();
  // The whole form was read over the old connection, then the name refused.
  EXPECT_EQ(upload.code, "400");
  EXPECT_EQ(upload.body, R"({"error":"недопустимое имя ОС"})");

  // A key that does not load keeps the set in force.
  writeText(dir.path() / "key.pem", "not a key\n");
  agent.signal(SIGHUP);
  // The message names both files and then the load error, whose wording is not checked.
  ASSERT_TRUE(agent.waitOutput("SIGHUP: keeping the current certificates and tokens: tls_cert_file " +
                               (dir / "cert.pem") + " with tls_key_file " + (dir / "key.pem") + ": "))
      << agent.output();
  // Still 200 with the second CA: the certificate and key loaded before stay in use.
  EXPECT_EQ(curl(dir, "--cacert '" + pki.path("ca2.pem") + "' " + agent.url("https", "/ping")).code, "200");
}

// A panel on loopback that takes results only over mutual TLS with its token.
struct TestPanel {
  // Runs a real server on a system-chosen loopback port with the token file, the PKI server chain
  // and client verification against the same CA for the name panel; setup failures are reported
  // through EXPECT and leave server null, which the test checks first.
  TestPanel(const TestPKI& pki, const std::string& tokenFile) {
    auto router = std::make_shared<api::Router>(api::RouterOutputs{});
    router->handle(
        "POST", "/agent/result",
        [this](api::Request& req, api::Response& resp) {
          std::lock_guard lock(mu);
          bodies.push_back(req.body());
          authorizations.emplace_back(req.header("Authorization").value_or(""));
          resp.json(200, {{"ok", true}});
        },
        api::BodyPolicy{api::BodyPolicy::Kind::kWhole, 1 << 20, {}});
    auto sec = api::loadServerSecurity({.tokenFile = tokenFile,
                                        .certFile = pki.path("server-chain.pem"),
                                        .keyFile = pki.path("server.key"),
                                        .clientCAFile = pki.path("ca.pem"),
                                        .clientNames = {"panel"}});
    EXPECT_TRUE(sec.ok()) << sec.error().text();
    auto s = api::Server::start("127.0.0.1:0", router, {.security = *sec});
    EXPECT_TRUE(s.ok());
    if (s.ok()) server = std::move(*s);
  }
  // localhost, the name the agent's TLS check of the panel certificate is made against.
  std::string url() const { return "https://localhost:" + std::to_string(server->port()); }
  size_t received() {
    std::lock_guard lock(mu);
    return bodies.size();
  }

  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> authorizations;
  std::unique_ptr<api::Server> server;
};

// The panel takes a result only with both the token and the agent's client certificate; each block
// runs a fresh agent in the same WorkDir, and received() staying at 1 shows the later posts never
// reached the handler.
TEST(SecureAgent, ResultPostWithTokenAndClientCertificate) {
  TestPKI pki;  // the panel's certificate and the agent's client certificate ("panel") share its CA
  WorkDir dir;
  // Panel and agent read this same file, so the bearer values agree.
  writeText(dir.path() / "panel-token", "panel-secret\n");
  TestPanel panel(pki, dir / "panel-token");
  ASSERT_TRUE(panel.server);

  const std::string common = "panel_url: \"" + panel.url() + "\"\npanel_ca_file: " + pki.path("ca.pem") + "\n";
  // The empty payload makes create_vm fail, so each run quickly produces an error result to post.
  const std::string task = "-X POST -d '{\"task_id\":\"t-77\",\"type\":\"create_vm\",\"payload\":{}}' ";
  {
    // Token and client certificate: the panel takes the result.
    AgentRun agent(dir, common + "panel_token_file: " + (dir / "panel-token") + "\npanel_client_cert_file: " +
                            pki.path("client.pem") + "\npanel_client_key_file: " + pki.path("client.key") + "\n");
    ASSERT_TRUE(agent.waitServing()) << agent.output();
    // 202: the task is accepted and runs in the background, so the test waits for the log line
    // rather than the response.
    ASSERT_EQ(curl(dir, task + agent.url("http", "/task")).code, "202");
    ASSERT_TRUE(agent.waitOutput("sendTask done: task_id=t-77 status=error")) << agent.output();
    ASSERT_EQ(panel.received(), 1u);
    EXPECT_TRUE(panel.bodies[0].starts_with(R"({"task_id":"t-77","status":"error","message":"invalid payload: )"))
        << panel.bodies[0];
    // The agent sends the file's contents without the trailing newline.
    EXPECT_EQ(panel.authorizations[0], "Bearer panel-secret");
  }
  {
    // Without the client certificate the panel refuses it (its answer is
    // not looked at, so the agent still logs the post as done).
    AgentRun agent(dir, common + "panel_token_file: " + (dir / "panel-token") + "\n");
    ASSERT_TRUE(agent.waitServing()) << agent.output();
    ASSERT_EQ(curl(dir, task + agent.url("http", "/task")).code, "202");
    ASSERT_TRUE(agent.waitOutput("sendTask done: task_id=t-77 status=error")) << agent.output();
    // Still 1: the panel refused this post before its handler ran.
    EXPECT_EQ(panel.received(), 1u);
  }
  {
    // Without panel_ca_file the panel's private certificate is not trusted.
    AgentRun agent(dir, "panel_url: \"" + panel.url() + "\"\n");
    ASSERT_TRUE(agent.waitServing()) << agent.output();
    ASSERT_EQ(curl(dir, task + agent.url("http", "/task")).code, "202");
    // The line quotes the URL posted to and then the TLS error, whose wording is not checked.
    ASSERT_TRUE(agent.waitOutput("sendTask http error: task_id=t-77: Post \"" + panel.url() + "/agent/result\": "))
        << agent.output();
    EXPECT_EQ(panel.received(), 1u);
  }
}

TEST(SecureAgent, StartUpWarningsAndRefusals) {
  WorkDir dir;
  const std::string openWarning = "WARNING: the API on 0.0.0.0:";
  const std::string httpWarning =
      "WARNING: panel_url is plain http: every create_vm result carries the new machine's root and VNC "
      "passwords across the network in clear; use https";
  {
    AgentRun agent(dir, "panel_url: \"http://panel.example\"\n", "0.0.0.0");
    ASSERT_TRUE(agent.waitServing()) << agent.output();
    ASSERT_TRUE(agent.waitOutput(httpWarning)) << agent.output();
    const std::string out = agent.output();
    EXPECT_NE(out.find(openWarning), std::string::npos) << out;
    EXPECT_NE(out.find(" has no authentication: whoever reaches the port can create and delete machines on this "
                       "host; set auth_token_file or tls_client_ca_file"),
              std::string::npos)
        << out;
  }
  // Written with the default mode 0600, which the agent accepts.
  writeText(dir.path() / "token", "tok\n");
  {
    AgentRun agent(dir, "panel_url: \"https://panel.example\"\nauth_token_file: " + (dir / "token") + "\n",
                   "0.0.0.0");
    ASSERT_TRUE(agent.waitServing()) << agent.output();
    // Waits for the start-up line before checking that no warning was printed.
    ASSERT_TRUE(agent.waitOutput("Агент запущен на")) << agent.output();
    EXPECT_EQ(agent.output().find("WARNING"), std::string::npos) << agent.output();
  }
  {
    // Loopback without authentication gets no warning, unlike 0.0.0.0.
    AgentRun agent(dir, "panel_url: \"https://panel.example\"\n", "127.0.0.1");
    ASSERT_TRUE(agent.waitServing()) << agent.output();
    ASSERT_TRUE(agent.waitOutput("Агент запущен на")) << agent.output();
    EXPECT_EQ(agent.output().find("WARNING"), std::string::npos) << agent.output();
  }
  ::chmod((dir / "token").c_str(), 0644);
  {
    // No waitServing here: the agent is expected to end on its own with status 1.
    AgentRun agent(dir, "auth_token_file: " + (dir / "token") + "\n");
    EXPECT_EQ(agent.waitExit(), 1);
    EXPECT_NE(agent.output().find("invalid config: auth_token_file: " + (dir / "token") +
                                  ": mode 0644 lets group or others in; chmod 600 it"),
              std::string::npos)
        << agent.output();
  }
}

}  // namespace
