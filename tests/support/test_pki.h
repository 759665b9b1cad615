// Test helper: a small certificate authority made with the openssl command
// in a temporary directory.
//
//   testsupport::TestPKI pki;                 // CA, intermediate, server, clients
//   pki.path("server-chain.pem");             // leaf (127.0.0.1, localhost) + intermediate
//   pki.issueServer("server2", "ca2");        // another server certificate
//
// Files (EC P-256 keys, mode 0600):
//   ca.pem / ca.key             the root the clients trust
//   inter.pem                   intermediate CA under ca
//   server-chain.pem / server.key   server leaf under inter, chain file
//   client.pem / client.key     client certificate under ca, CN "panel"
//   intruder.pem / .key         client certificate under ca, CN "intruder"
//   other-ca.pem                an unrelated root
//   stranger.pem / .key         client certificate under other-ca, CN "panel"
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testsupport {

class TestPKI {
 public:
  TestPKI() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "test_pki.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    write("server.ext",
          "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
          "basicConstraints=CA:FALSE\n");
    write("client.ext", "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n");
    write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    makeRoot("ca", "Test Root CA");
    makeRoot("other-ca", "Other Root CA");
    issue("inter", "Test Intermediate CA", "ca", "ca.ext");
    issue("server", "localhost", "inter", "server.ext");
    write("server-chain.pem", read("server.pem") + read("inter.pem"));
    issue("client", "panel", "ca", "client.ext");
    issue("intruder", "intruder", "ca", "client.ext");
    issue("stranger", "panel", "other-ca", "client.ext");
  }
  ~TestPKI() { std::filesystem::remove_all(dir_); }
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // A new root CA named `name` (name.pem, name.key).
  void makeRoot(const std::string& name, const std::string& cn) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + cn +
        "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
        q(name + ".key") + " -out " + q(name + ".pem"));
    ::chmod(path(name + ".key").c_str(), 0600);
  }
  // A server certificate for 127.0.0.1 and localhost under `ca` (name.pem,
  // name.key), with subject CN `cn`.
  void issueServer(const std::string& name, const std::string& ca, const std::string& cn = "localhost") {
    issue(name, cn, ca, "server.ext");
  }

  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::string q(const std::string& name) const { return "'" + path(name) + "'"; }

  void issue(const std::string& name, const std::string& cn, const std::string& ca, const std::string& ext) {
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + cn + "' -keyout " +
        q(name + ".key") + " -out " + q(name + ".csr"));
    run("openssl x509 -req -days 2 -in " + q(name + ".csr") + " -CA " + q(ca + ".pem") + " -CAkey " +
        q(ca + ".key") + " -CAcreateserial -CAserial " + q(ca + ".srl") + " -extfile " + q(ext) + " -out " +
        q(name + ".pem"));
    ::chmod(path(name + ".key").c_str(), 0600);
  }

  static void run(const std::string& cmd) {
    if (std::system((cmd + " 2>/dev/null >/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }

  std::filesystem::path dir_;
};

}  // namespace testsupport
