// The server's access check (bearer token, client certificates), HTTPS and
// reloads, with the agent's real routes on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/access_gate.h"
#include "api/server_security.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "support/tls_client.h"
#include "http_test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TestPKI;
using testsupport::TlsClient;
using testsupport::TlsOptions;

// A fixed token that the tests write into the token file and present in Authorization headers.
const char* const kToken = "Zm9vYmFyLXRva2VuLTAxMjM0NTY3ODk";
// These are the exact bodies of the 401 and 403 answers.
const std::string k401 = R"({"error":"требуется авторизация"})";
const std::string k403 = R"({"error":"доступ запрещён"})";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "secure_server.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  // Writes the file, truncating any earlier content, then sets its mode. The default is 0600
  // because the loader refuses a token file that group or others can read. Returns the full path.
  std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Records any load error as a test failure and returns nullptr, so the test goes on and fails at
// its next check.
std::shared_ptr<const api::ServerSecurity> load(const api::SecurityFiles& files) {
  auto sec = api::loadServerSecurity(files);
  EXPECT_TRUE(sec.ok()) << sec.error().text();
  return sec.ok() ? *sec : nullptr;
}

// The agent's routes over task handlers that count what they queue and an
// image store in a temporary directory.
struct Agent {
  // Every task handler is replaced by `count`, and enqueue runs each task at once. `queued`
  // therefore counts exactly the tasks that got past the access check and were run.
  explicit Agent(std::shared_ptr<const api::ServerSecurity> sec) {
    fs::create_directories(dir.path() / "images");
    fs::create_directories(dir.path() / "tmp");
    api::TaskHandlers h;
    // The generic lambda accepts whatever arguments each handler type passes.
    auto count = [this](auto&&...) {
      ++queued;
      return tasks::Outcome{};
    };
    h.createVM = count;
    h.deleteVM = count;
    h.rebootVM = count;
    h.snapshotVM = count;
    h.rebootHardVM = count;
    h.migrateVM = count;
    h.enqueue = [](queue::TaskFunc f, const queue::AdmitFunc&) {
      f();
      return true;
    };
    auto store = std::make_shared<images::ImageStore>(
        images::StoreSettings{.root = (dir.path() / "images").string(), .tempDir = (dir.path() / "tmp").string()});
    // Members are built in declaration order, so `dir` exists before the body runs. On destruction
    // the server goes first, before its directories are removed.
    server = std::make_unique<apitest::TestServer>(apitest::agentRouter(h, store),
                                                   api::ServerOptions{.security = std::move(sec)});
  }
  uint16_t port() const { return server->port; }
  // Both directories are checked, so a partial upload left in scratch space would also show.
  bool storeEmpty() const {
    return fs::is_empty(dir.path() / "images") && fs::is_empty(dir.path() / "tmp");
  }

  TempDir dir;
  std::atomic<int> queued{0};
  std::unique_ptr<apitest::TestServer> server;
};

std::string auth(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// The boundary must match kMultipartType.
std::string multipart(const std::string& osName, const std::string& archive) {
  const std::string b = "XyZbOuNdArY";
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"os_name\"\r\n\r\n" + osName + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"a.tar.gz\"\r\n"
         "Content-Type: application/gzip\r\n\r\n" +
         archive + "\r\n--" + b + "--\r\n";
}
const std::string kMultipartType = "Content-Type: multipart/form-data; boundary=XyZbOuNdArY\r\n";

// A gzip tar archive holding one file, made with tar.
std::string tarGz(const TempDir& dir, const std::string& content) {
  // Archives the directory's contents with ".", so the entry is ./disk.img.
  fs::create_directories(dir.path() / "rootfs");
  std::ofstream(dir.path() / "rootfs" / "disk.img", std::ios::binary) << content;
  const std::string out = (dir.path() / "img.tar.gz").string();
  const std::string cmd = "tar -czf '" + out + "' -C '" + (dir.path() / "rootfs").string() + "' .";
  // On tar failure an empty string comes back, which callers assert against.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BearerCheck, SchemeAndTokenExactly) {
  const std::string t = "abc123";
  struct Case {
    std::optional<std::string_view> header;
    api::Refusal want;
  };
  // The scheme is matched without regard to case, and spaces or tabs around the token are
  // tolerated. The token itself must match exactly, case included. No header, an empty one,
  // another scheme, no separator, or an empty token gives kNoToken; any other mismatch gives
  // kWrongToken.
  const Case cases[] = {
      {std::nullopt, api::Refusal::kNoToken},
      {"", api::Refusal::kNoToken},
      {"Bearer", api::Refusal::kNoToken},
      {"Basic YWJjMTIz", api::Refusal::kNoToken},
      {"Bearerabc123", api::Refusal::kNoToken},
      {"Bearer abc123", api::Refusal::kNone},
      {"bearer abc123", api::Refusal::kNone},
      {"BEARER \tabc123 ", api::Refusal::kNone},
      {"Bearer abc12", api::Refusal::kWrongToken},
      {"Bearer abc1234", api::Refusal::kWrongToken},
      {"Bearer ABC123", api::Refusal::kWrongToken},
      {"Bearer abc 123", api::Refusal::kWrongToken},
      {"Bearer ", api::Refusal::kNoToken},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::checkBearer(c.header, t), c.want) << (c.header ? *c.header : "(none)");
  }
}

TEST(RefusalLog, OneLinePerIntervalWithTheCountOfTheRest) {
  testsupport::LogCapture log;
  // With an hour's interval only the first of the six notes is logged; the other five produce no
  // line. With a zero interval every note is logged. The path is quoted with inner quotes escaped.
  api::RefusalLog slow(std::chrono::seconds(3600));
  slow.note("10.0.0.9", "POST", "/task", "wrong bearer token");
  for (int i = 0; i < 5; ++i) slow.note("10.0.0.9", "POST", "/task", "wrong bearer token");
  api::RefusalLog every(std::chrono::seconds(0));
  every.note("10.0.0.8", "GET", "/a\"b", "no bearer token");
  every.note("10.0.0.8", "GET", "/c", "no bearer token");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                R"(access refused: 10.0.0.9 POST "/task": wrong bearer token)",
                                R"(access refused: 10.0.0.8 GET "/a\"b": no bearer token)",
                                R"(access refused: 10.0.0.8 GET "/c": no bearer token)",
                            }));
}

TEST(LoadServerSecurity, RefusesFilesThatWouldNotServe) {
  TestPKI pki;
  TempDir dir;
  const std::string token = dir.file("token", "t0k3n\n");
  const std::string open = dir.file("open-token", "t0k3n\n", 0644);
  const std::string notPem = dir.file("junk.pem", "not a certificate\n");
  struct Case {
    const char* what;
    api::SecurityFiles files;
    std::string wantPrefix;
  };
  // Each case holds files that could not serve. Only the start of the error is checked: the
  // setting's name, the path and the cause, where one is given. The rest of the text comes from
  // the library that failed.
  const Case cases[] = {
      {"token readable by others", {.tokenFile = open},
       "auth_token_file: " + open + ": mode 0644 lets group or others in; chmod 600 it"},
      {"missing token", {.tokenFile = dir.path().string() + "/none"},
       "auth_token_file: open " + dir.path().string() + "/none: no such file or directory"},
      {"key of another certificate",
       {.certFile = pki.path("server-chain.pem"), .keyFile = pki.path("client.key")},
       "tls_cert_file " + pki.path("server-chain.pem") + " with tls_key_file " + pki.path("client.key") + ": "},
      {"certificate file without a certificate", {.certFile = notPem, .keyFile = pki.path("server.key")},
       "tls_cert_file " + notPem + " with tls_key_file " + pki.path("server.key") + ": "},
      {"missing key", {.certFile = pki.path("server-chain.pem"), .keyFile = pki.path("none.key")},
       "tls_key_file: open " + pki.path("none.key") + ": no such file or directory"},
      {"client CA without a certificate",
       {.certFile = pki.path("server-chain.pem"), .keyFile = pki.path("server.key"), .clientCAFile = notPem},
       "tls_client_ca_file " + notPem + ": "},
  };
  for (const Case& c : cases) {
    auto got = api::loadServerSecurity(c.files);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(got.error().text().starts_with(c.wantPrefix)) << c.what << ": " << got.error().text();
  }
  auto good = api::loadServerSecurity({.tokenFile = token,
                                       .certFile = pki.path("server-chain.pem"),
                                       .keyFile = pki.path("server.key"),
                                       .clientCAFile = pki.path("ca.pem")});
  ASSERT_TRUE(good.ok()) << good.error().text();
  // The trailing newline written to the token file is not part of the token.
  EXPECT_EQ((*good)->token, "t0k3n");
  // Giving a client CA file is what turns on mutual TLS.
  EXPECT_TRUE((*good)->mutualTLS());
}

TEST(TokenAccess, EveryRouteButPingNeedsTheToken) {
  TempDir dir;
  Agent agent(load({.tokenFile = dir.file("token", std::string(kToken) + "\n")}));
  testsupport::LogCapture log;
  const std::string taskBody = R"({"task_id":"t1","type":"reboot_vm","payload":{"name":"vm1"}})";

  struct Request {
    std::string method, target, body, headers;
    int statusWithToken;
  };
  // Each target has the status it gets with the token. The unknown route, the redirect and the
  // HEAD are all refused without it, so the check runs before routing.
  const Request requests[] = {
      {"POST", "/task", taskBody, "", 202},
      {"DELETE", "/delete_os/debian12", "", "", 200},
      {"POST", "/upload_os", multipart("..", "x"), kMultipartType, 400},
      {"GET", "/no-such-route", "", "", 404},
      {"GET", "/ping/", "", "", 301},
      {"HEAD", "/ping", "", "", 404},
  };
  // Refused variants: no header, a wrong token, a prefix of the right one, the right one with an
  // extra character, the Basic scheme, and no scheme.
  const std::string refusedHeaders[] = {
      "",
      auth("wrong-token"),
      auth(std::string(kToken).substr(0, 10)),
      auth(std::string(kToken) + "x"),
      "Authorization: Basic " + std::string(kToken) + "\r\n",
      "Authorization: " + std::string(kToken) + "\r\n",
  };
  for (const Request& r : requests) {
    for (const std::string& h : refusedHeaders) {
      apitest::HttpResponse resp = apitest::call(agent.port(), r.method, r.target, r.body, r.headers + h);
      EXPECT_EQ(resp.status, 401) << r.method << " " << r.target << " with " << h;
      // Every 401 carries this challenge; HEAD answers have no body to compare.
      EXPECT_EQ(resp.header("WWW-Authenticate"), "Bearer") << r.target;
      if (r.method != "HEAD") {
        EXPECT_EQ(resp.body, k401) << r.target;
      }
    }
    apitest::HttpResponse ok = apitest::call(agent.port(), r.method, r.target, r.body, r.headers + auth(kToken));
    EXPECT_EQ(ok.status, r.statusWithToken) << r.method << " " << r.target;
  }
  EXPECT_EQ(agent.queued.load(), 1);  // only the task sent with the token

  apitest::HttpResponse ping = apitest::call(agent.port(), "GET", "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"status":"pong"})");

  // Refusals are logged (rate-limited), with the client and never with what it presented.
  const std::vector<std::string> lines = log.messages();
  ASSERT_FALSE(lines.empty());
  // The first request sent had no header at all. Later refusals may be dropped by the rate limit,
  // so only the first line is checked exactly.
  EXPECT_EQ(lines[0], R"(access refused: 127.0.0.1 POST "/task": no bearer token)");
  // No line may contain a token that a client presented.
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("wrong-token"), std::string::npos) << l;
    EXPECT_EQ(l.find(std::string(kToken).substr(0, 10)), std::string::npos) << l;
  }
}

TEST(TokenAccess, UploadWithoutTokenIsAnsweredBeforeItsBodyAndClosed) {
  TempDir dir;
  Agent agent(load({.tokenFile = dir.file("token", kToken)}));
  // Announces 256 MiB but sends only the start: the answer must come without
  // the rest, and nothing may reach the store or its scratch directory.
  const std::string body = multipart("debian12", std::string(1 << 20, 'A'));
  // The header announces 268435456 bytes (256 MiB), but only 64 KiB of body follow.
  std::string head = "POST /upload_os HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kMultipartType +
                     "Content-Length: 268435456\r\n\r\n";
  const int fd = apitest::connectTo(agent.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(apitest::sendAll(fd, head + body.substr(0, 64 * 1024)));
  // Reads until the server closes or 5000 ms pass.
  const std::string raw = apitest::readAll(fd, 5000);  // returns once the server closes
  ::close(fd);
  const apitest::HttpResponse resp = apitest::parse(raw);
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, k401);
  // The server closes the connection instead of reading the rest of the announced body.
  EXPECT_EQ(resp.header("Connection"), "close");
  EXPECT_TRUE(agent.storeEmpty());

  // With an "Expect: 100-continue" the client is told no before it sends anything.
  const int fd2 = apitest::connectTo(agent.port());
  ASSERT_GE(fd2, 0);
  ASSERT_TRUE(apitest::sendAll(fd2, "POST /upload_os HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kMultipartType +
                                        "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n"));
  const std::string raw2 = apitest::readAll(fd2, 5000);
  ::close(fd2);
  EXPECT_TRUE(raw2.starts_with("HTTP/1.1 401 ")) << raw2;
  // No interim 100 Continue comes before the 401, so the client never starts sending the body.
  EXPECT_EQ(raw2.find("100 Continue"), std::string::npos) << raw2;
}

class TlsTest : public ::testing::Test {
 protected:
  TestPKI pki;
  TempDir dir;
  // Content-Length is always sent, even when it is zero.
  std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                      const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The chain file includes the intermediate certificate. No token is set, so only TLS matters in
  // these tests.
  api::SecurityFiles tlsFiles() const {
    return {.certFile = pki.path("server-chain.pem"), .keyFile = pki.path("server.key")};
  }
};

TEST_F(TlsTest, ServesTheWholeChainOverTls12And13Only) {
  Agent agent(load(tlsFiles()));
  // Each priority string allows a single protocol version.
  for (const char* priority : {"NORMAL:-VERS-ALL:+VERS-TLS1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}) {
    TlsClient c(agent.port(), {.caFile = pki.path("ca.pem"), .priority = priority});
    ASSERT_TRUE(c.ok()) << priority << ": " << c.error();
    // Verified against the root alone: the intermediate came from the server.
    EXPECT_EQ(c.peerChainLength(), 2u);
    // The trust check is against the root alone, so the intermediate must have come from the
    // server; the chain length of 2 shows it did.
    ASSERT_TRUE(c.send(request("GET", "/ping")));
    const std::string answer = c.readResponse();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"status":"pong"})")) << answer;
  }
  // Handshakes limited to TLS 1.1 or 1.0 must fail.
  for (const char* priority : {"NORMAL:-VERS-ALL:+VERS-TLS1.1", "NORMAL:-VERS-ALL:+VERS-TLS1.0"}) {
    TlsClient c(agent.port(), {.caFile = pki.path("ca.pem"), .priority = priority});
    EXPECT_FALSE(c.ok()) << priority;
  }
  // Weak ciphers are not offered even over TLS 1.2.
  TlsClient cbc(agent.port(), {.caFile = pki.path("ca.pem"),
                               .priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:+SHA1:+SHA256"});
  // The client offers only CBC ciphers with SHA-1 or SHA-256 MACs, so no cipher suite is shared.
  EXPECT_FALSE(cbc.ok());
}

TEST_F(TlsTest, PlainHttpToTheTlsPortLearnsNothing) {
  Agent agent(load(tlsFiles()));
  const int fd = apitest::connectTo(agent.port());
  ASSERT_GE(fd, 0);
  apitest::sendAll(fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = apitest::readAll(fd, 5000);
  ::close(fd);
  // The reply to plaintext has neither an HTTP status line nor the ping body.
  EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
  EXPECT_EQ(got.find("pong"), std::string::npos) << got;
}

// Needs a certificate from ca.pem with a name in clientNames, and the bearer token as well.
TEST_F(TlsTest, ClientCertificatesFromTheCAOnlyAndWithAnAllowedName) {
  api::SecurityFiles files = tlsFiles();
  files.clientCAFile = pki.path("ca.pem");
  files.clientNames = {"panel"};
  files.tokenFile = dir.file("token", kToken);
  Agent agent(load(files));
  // The right CA and name, but made for a server (every agent's own
  // certificate may come from the panel's CA): not a client.
  pki.issueServer("server-named-panel", "ca", "panel");
  testsupport::LogCapture log;

  struct Case {
    const char* what;
    std::string cert, key;
    int want;  // 0: refused at the handshake
  };
  // Every case but one expects a 403 after a completed handshake, so certificate problems are
  // answered at the HTTP level. The `continue` branch expects 0 for any handshake that fails.
  const Case cases[] = {
      {"no certificate", "", "", 403},
      {"certificate of another CA", pki.path("stranger.pem"), pki.path("stranger.key"), 403},
      {"name not allowed", pki.path("intruder.pem"), pki.path("intruder.key"), 403},
      {"server certificate", pki.path("server-named-panel.pem"), pki.path("server-named-panel.key"), 403},
      {"the panel", pki.path("client.pem"), pki.path("client.key"), 202},
  };
  for (const Case& tc : cases) {
    TlsClient c(agent.port(), {.caFile = pki.path("ca.pem"), .certFile = tc.cert, .keyFile = tc.key});
    if (!c.ok()) {
      EXPECT_EQ(tc.want, 0) << tc.what << ": " << c.error();
      continue;
    }
    // Every request carries the right token, so only the certificate decides.
    ASSERT_TRUE(c.send(request("POST", "/task", auth(kToken), R"({"type":"reboot_vm","payload":{}})")));
    const std::string answer = c.readResponse();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(tc.want) + " ")) << tc.what << ": " << answer;
    if (tc.want == 403) {
      EXPECT_TRUE(answer.ends_with(k403)) << answer;
      // The connection is closed after a 403 as well.
      EXPECT_TRUE(c.closedByServer()) << tc.what;
    }
  }
  EXPECT_EQ(agent.queued.load(), 1);  // the route ran for the panel alone

  // The client check holds for the open route too, and says why in the log.
  TlsClient anonymous(agent.port(), {.caFile = pki.path("ca.pem")});
  ASSERT_TRUE(anonymous.ok());
  anonymous.send(request("GET", "/ping"));
  EXPECT_TRUE(anonymous.readResponse().starts_with("HTTP/1.1 403 "));
  const std::vector<std::string> lines = log.messages();
  ASSERT_FALSE(lines.empty());
  // The first case sent no certificate, and the log says so.
  EXPECT_EQ(lines[0], R"(access refused: 127.0.0.1 POST "/task": no client certificate)");

  // With mutual TLS the token may be left out.
  files.tokenFile.clear();
  // The same files without a token file: the client certificate alone admits the request.
  Agent noToken(load(files));
  TlsClient panel(noToken.port(), {.caFile = pki.path("ca.pem"), .certFile = pki.path("client.pem"),
                                   .keyFile = pki.path("client.key")});
  ASSERT_TRUE(panel.ok()) << panel.error();
  panel.send(request("POST", "/task", "", R"({"type":"reboot_vm","payload":{}})"));
  EXPECT_TRUE(panel.readResponse().starts_with("HTTP/1.1 202 "));
}

TEST_F(TlsTest, ReloadKeepsAnUploadInFlightAndNewConnectionsGetTheNewSet) {
  api::SecurityFiles files = tlsFiles();
  files.tokenFile = dir.file("token", "old-token");
  Agent agent(load(files));
  // The archived file is 4 MiB of 'z' plus "end".
  const std::string archive = tarGz(dir, std::string(4 << 20, 'z') + "end");
  ASSERT_FALSE(archive.empty());
  const std::string body = multipart("debian12", archive);

  // An upload begins under the old certificate and token...
  TlsClient upload(agent.port(), {.caFile = pki.path("ca.pem")});
  ASSERT_TRUE(upload.ok()) << upload.error();
  // The headers carry the old token and the full Content-Length. Half of the body follows, so the
  // request is still being read during the reload.
  ASSERT_TRUE(upload.send("POST /upload_os HTTP/1.1\r\nHost: localhost\r\n" + auth("old-token") + kMultipartType +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_TRUE(upload.send(body.substr(0, body.size() / 2)));

  // ...the set is replaced: another CA's certificate, another token...
  pki.makeRoot("ca2", "Second Root CA");
  // server2 is issued by the new root ca2. The new set has no client CA.
  pki.issueServer("server2", "ca2");
  files = {.tokenFile = dir.file("token", "new-token"),
           .certFile = pki.path("server2.pem"),
           .keyFile = pki.path("server2.key")};
  // After the reload, new connections use the new certificate and token.
  ASSERT_TRUE(agent.server->server->reload(load(files)).ok());

  // ...new connections see the new certificate and need the new token...
  TlsClient fresh(agent.port(), {.caFile = pki.path("ca2.pem")});
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // The certificate presented is compared byte for byte with server2's DER.
  EXPECT_EQ(fresh.peerCertificate(), TlsClient::derOfPemFile(pki.path("server2.pem")));
  fresh.send(request("DELETE", "/delete_os/other", auth("old-token")));
  // On a new connection the old token is refused and the new one accepted.
  EXPECT_TRUE(fresh.readResponse().starts_with("HTTP/1.1 401 "));
  TlsClient fresh2(agent.port(), {.caFile = pki.path("ca2.pem")});
  ASSERT_TRUE(fresh2.ok()) << fresh2.error();
  fresh2.send(request("DELETE", "/delete_os/other", auth("new-token")));
  EXPECT_TRUE(fresh2.readResponse().starts_with("HTTP/1.1 200 "));
  TlsClient oldCA(agent.port(), {.caFile = pki.path("ca.pem")});
  // A client trusting only the old root cannot verify the new certificate.
  EXPECT_FALSE(oldCA.ok());

  // ...and the upload that began before finishes on its old connection.
  ASSERT_TRUE(upload.send(body.substr(body.size() / 2)));
  // The rest of the body goes over the same connection, which still runs under the old set, and
  // the upload completes.
  const std::string answer = upload.readResponse();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"message":"ОС загружена"})")) << answer;
  // (4u << 20) + 3 is 4194304 'z' bytes plus the three of "end".
  EXPECT_EQ(fs::file_size(agent.dir.path() / "images" / "debian12" / "disk.img"), (4u << 20) + 3);
}

// Answers over TLS arrive whole and at once one after another on a kept-alive
// connection, whatever sizes come first: small ones leave as one record,
// larger ones as the server sends them.
TEST_F(TlsTest, KeptAliveAnswersArriveWholeAndAtOnce) {
  apitest::TestServer server(
      [](api::RouterOutputs out) {
        auto r = std::make_shared<api::Router>(std::move(out));
        // Answers with n bytes of 'x', so the test controls each answer's size.
        r->handle("GET", "/size/:n", [](api::Request& req, api::Response& resp) {
          resp.send(200, "text/plain", std::string(std::stoul(std::string(req.param("n"))), 'x'));
        });
        return r;
      },
      api::ServerOptions{.security = load(tlsFiles())});
  // Whether libmicrohttpd corks the socket before an answer depends on its
  // size and on what went before: 20 (one packet), 3000 (several, held),
  // 100 KiB (not held).
  const std::vector<std::vector<size_t>> orders = {
      {20, 20, 3000, 20, 100 << 10, 20, 20},
      {3000, 20, 20, 500, 20, 3000, 20},
      {100 << 10, 20, 20, 3000, 20},
  };
  for (const auto& sizes : orders) {
    // Each order uses one kept-alive connection for all three of its rounds.
    TlsClient c(server.port, {.caFile = pki.path("ca.pem")});
    ASSERT_TRUE(c.ok()) << c.error();
    // The orders make 21, 21 and 15 answers. A 200 ms stall on just ten of them would pass the two
    // seconds allowed below.
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 3; ++round) {
      for (const size_t n : sizes) {
        ASSERT_TRUE(c.send(request("GET", "/size/" + std::to_string(n))));
        const std::string answer = c.readResponse();
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << n << ": " << answer.substr(0, 200);
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::string(n, 'x'))) << n;
        // An answer of up to 3000 bytes must arrive as a single TLS record.
        if (n <= 3000) {
          EXPECT_EQ(c.records(), 1u) << n;
        }
      }
    }
    // An answer left on a socket the kernel holds back (TCP_CORK) would take
    // 200 ms each.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << sizes[0];
  }
}

}  // namespace
