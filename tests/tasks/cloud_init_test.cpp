// The cloud-init data and the seed image: gateway, texts, scratch directory,
// and cloud-localds runs (a stand-in script on PATH, and the real tool).
#include "tasks/cloud_init.h"
#include "support/scoped_env.h"
#include "tasks/task_env.h"

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace tasks {
namespace {

namespace fs = std::filesystem;
using util::Status;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, since
// nothing is inserted into the stream.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using testsupport::EnvVar;

// gatewayFor keeps the first three of exactly four dot-separated pieces and puts "1" in place of
// the fourth. The pieces may be empty or non-numeric ("..." gives "...1"). Three pieces, five
// pieces, an empty string or a single piece all give nullopt.
TEST(CloudInit, Gateway) {
  struct {
    const char* ip;
    std::optional<std::string> want;
  } cases[] = {
      {"10.0.0.15", "10.0.0.1"}, {"a.b.c.d", "a.b.c.1"}, {"1..2.3", "1..2.1"}, {"...", "...1"},
      {"10.0.0", std::nullopt},  {"10.0.0.15.7", std::nullopt}, {"", std::nullopt}, {"10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayFor(c.ip), c.want) << c.ip;
}

TEST(CloudInit, UserDataAndMetaData) {
  // The hash follows "root:" as given, the IP gets a "/24" suffix, and the DNS list is copied
  // verbatim between the brackets, commas and all.
  EXPECT_EQ(userData("$6$salt$hash", "10.0.0.15", "10.0.0.1", kDNSServers),
            "#cloud-config\n"
            "ssh_pwauth: true\n"
            "chpasswd:\n"
            "  list: |\n"
            "    root:$6$salt$hash\n"
            "  expire: False\n"
            "\n"
            "network:\n"
            "  version: 2\n"
            "  ethernets:\n"
            "    eth0:\n"
            "      dhcp4: false\n"
            "      addresses: [10.0.0.15/24]\n"
            "      gateway4: 10.0.0.1\n"
            "      nameservers:\n"
            "        addresses: [8.8.8.8,8.8.4.4]\n"
            "\n"
            "package_update: true\n"
            "packages:\n"
            "  - qemu-guest-agent\n"
            "\n"
            "disable_root: false\n"
            "write_files:\n"
            "  - path: /etc/ssh/sshd_config.d/00-root-password-login.conf\n"
            "    permissions: '0644'\n"
            "    content: |\n"
            "      PermitRootLogin yes\n"
            "      PasswordAuthentication yes\n");
  // Empty IP and gateway are not refused: the text still carries "[/24]" and a bare "gateway4: ".
  const std::string empty = userData("x", "", "", kDNSServers);
  EXPECT_NE(empty.find("\n      addresses: [/24]\n      gateway4: \n"), std::string::npos);
  // The one name serves as both the instance id and the host name.
  EXPECT_EQ(metaData("vm1"), "instance-id: vm1\nlocal-hostname: vm1\n");
}

TEST(CloudInit, networkConfig) {
  // Matched by MAC address and renamed eth0, so that it applies whatever the
  // guest's own name for the card (enp0s3, ens3, ...).
  EXPECT_EQ(networkConfig("52:54:00:3f:a1:07", "10.77.0.15", "10.77.0.1", kDNSServers),
            "version: 2\n"
            "ethernets:\n"
            "  eth0:\n"
            "    match:\n"
            "      macaddress: \"52:54:00:3f:a1:07\"\n"
            "    set-name: eth0\n"
            "    dhcp4: false\n"
            "    addresses: [\"10.77.0.15/24\"]\n"
            "    gateway4: \"10.77.0.1\"\n"
            "    nameservers:\n"
            "      addresses: [\"8.8.8.8\", \"8.8.4.4\"]\n");

  // Each case compares only what follows the fixed head, which does not depend on the address,
  // gateway or DNS values.
  struct {
    const char* label;
    const char* ip;
    const char* gateway;
    const char* dns;
    const char* want;  // the lines after "dhcp4: false"
  } cases[] = {
      // No gateway (an address of three pieces): no default route rather
      // than a null one.
      {"no gateway", "10.0.0", "", "8.8.8.8",
       "    addresses: [\"10.0.0/24\"]\n    nameservers:\n      addresses: [\"8.8.8.8\"]\n"},
      {"no address", "", "", "8.8.8.8,,8.8.4.4,",
       "    nameservers:\n      addresses: [\"8.8.8.8\", \"8.8.4.4\"]\n"},
      // The address comes from the panel: it stays one quoted YAML string and
      // cannot add keys of its own.
      {"markup in the address", "1.2.3.4\"]\n    dhcp4: true #", "1.2.3.1", "",
       "    addresses: [\"1.2.3.4\\\"]\\n    dhcp4: true #/24\"]\n    gateway4: \"1.2.3.1\"\n"
       "    nameservers:\n      addresses: []\n"},
  };
  // The MAC is fixed here so that the head can be spelled out once for all cases. From the cases:
  // an empty gateway drops the gateway4 line, and an empty IP also drops the addresses line. Empty
  // DNS items from ",," or a trailing comma are skipped, and an empty DNS string gives "[]". A
  // quote and a newline inside a value are escaped as \" and \n.
  for (const auto& c : cases) {
    const std::string text = networkConfig("52:54:00:00:00:01", c.ip, c.gateway, c.dns);
    const std::string head =
        "version: 2\nethernets:\n  eth0:\n    match:\n      macaddress: \"52:54:00:00:00:01\"\n"
        "    set-name: eth0\n    dhcp4: false\n";
    EXPECT_EQ(text, head + c.want) << c.label;
  }
}

// scratchDir joins TMPDIR, normalised, with "seed-" and the name.
TEST(CloudInit, ScratchDirectory) {
  {
    EnvVar tmp("TMPDIR", "/var/tmp/");
    // A trailing slash on TMPDIR does not double the separator.
    EXPECT_EQ(scratchDir("vm1"), "/var/tmp/seed-vm1");
  }
  {
    EnvVar tmp("TMPDIR", "/x//y/./z/..");
    // Doubled slashes and "." are dropped, and "z/.." cancels out, leaving "/x/y".
    EXPECT_EQ(scratchDir("vm1"), "/x/y/seed-vm1");
  }
  {
    EnvVar tmp("TMPDIR", "");
    // An empty TMPDIR falls back to /tmp; the dot in the name is kept.
    EXPECT_EQ(scratchDir("vm.2"), "/tmp/seed-vm.2");
  }
}

TEST(CloudInit, seedImagePath) {
  // The image is "<dir>/<name>-seed.iso"; the first case shows kSeedImageDir is
  // /var/lib/libvirt/images.
  EXPECT_EQ(seedImagePath(kSeedImageDir, "vm1"), "/var/lib/libvirt/images/vm1-seed.iso");
  EXPECT_EQ(seedImagePath("/tmp/seeds", "vm1"), "/tmp/seeds/vm1-seed.iso");
}

// CreateCloudInitISO with TMPDIR, PATH and the image inside a temporary
// directory; `cloud-localds` is a script the test writes, unless the test
// puts the real one first.
class CreateISOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cloud-init-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "images");
    fs::create_directories(root_ / "seen");
    // TMPDIR keeps its trailing slash; scratchDir normalises it, so the scratch directory is
    // tmp/seed-vm1.
    tmpdir_ = std::make_unique<EnvVar>("TMPDIR", (root_ / "tmp").string() + "/");
    // bin comes first so the script written there shadows any installed cloud-localds.
    // /usr/bin:/bin still supply sh, stat, cp and dirname for the script.
    path_ = std::make_unique<EnvVar>("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    iso_ = (root_ / "images" / "vm1-seed.iso").string();
  }
  // The EnvVar objects are dropped before the tree that their values point into is deleted.
  void TearDown() override {
    path_.reset();
    tmpdir_.reset();
    fs::remove_all(root_);
  }

  // A stand-in cloud-localds: records what it was given, then runs `body`
  // with the image path as $1. It is called as
  //   cloud-localds --network-config=FILE IMAGE USER-DATA META-DATA
  void fakeTool(const std::string& body) {
    // Each call truncates and rewrites the same script, so one test can swap bodies between cases.
    const fs::path p = root_ / "bin" / "cloud-localds";
    const std::string seen = (root_ / "seen").string();
    // After the prefix is stripped and the shift, $1 is the image, $2 user-data and $3 meta-data.
    // The scratch directory is found as the parent of user-data. Modes are printed in the order:
    // directory, user-data, meta-data, network-config. The files are copied into seen because the
    // scratch directory is gone once the call returns.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "printf '%s\\n' \"$@\" > " << seen << "/args\n"
                     << "nc=\"${1#--network-config=}\"; shift\n"
                     << "stat -c '%a' \"$(dirname \"$2\")\" \"$2\" \"$3\" \"$nc\" > " << seen << "/modes\n"
                     << "cp \"$2\" " << seen << "/user-data; cp \"$3\" " << seen << "/meta-data\n"
                     << "cp \"$nc\" " << seen << "/network-config\n"
                     << body;
    // owner_all (0700) makes the script executable for its owner.
    fs::permissions(p, fs::perms::owner_all);
  }
  // Everything but the name is fixed, including a 16-character password and the MAC passed on to
  // the network config.
  Status create(std::string_view name = "vm1") {
    return CreateCloudInitISO(name, "10.0.0.15", "10.0.0.1", kDNSServers, "RootPass16chars0", iso_,
                              "52:54:00:3f:a1:07");
  }
  std::string seen(const char* file) { return readFile(root_ / "seen" / file); }
  // Checks only the directory of the default name "vm1".
  bool scratchExists() { return fs::exists(root_ / "tmp" / "seed-vm1"); }

  fs::path root_;
  std::string iso_;
  std::unique_ptr<EnvVar> tmpdir_, path_;
};

TEST_F(CreateISOTest, Success) {
  fakeTool("echo image > \"$1\"; echo done\n");
  Status s = create();
  ASSERT_TRUE(s.ok()) << s.error().text();

  const std::string scratch = (root_ / "tmp" / "seed-vm1").string();
  // The option comes first, then the image, user-data and meta-data, all three data files inside
  // the scratch directory.
  EXPECT_EQ(seen("args"), "--network-config=" + scratch + "/network-config\n" + iso_ + "\n" + scratch +
                              "/user-data\n" + scratch + "/meta-data\n");
  // The scratch directory is 700 and each of its three files is 600 while the tool runs.
  EXPECT_EQ(seen("modes"), "700\n600\n600\n600\n");
  EXPECT_EQ(seen("meta-data"), "instance-id: vm1\nlocal-hostname: vm1\n");
  EXPECT_EQ(seen("network-config"), networkConfig("52:54:00:3f:a1:07", "10.0.0.15", "10.0.0.1", kDNSServers));

  // user-data carries the password's SHA-512 crypt hash, never the password.
  const std::string ud = seen("user-data");
  EXPECT_EQ(ud.find("RootPass16chars0"), std::string::npos);
  // at points at the newline before "    root:"; that prefix is 1 + 4 + 5 = 10 characters, so the
  // hash starts at at + 10. Its length runs to the next newline.
  const size_t at = ud.find("\n    root:$6$");
  ASSERT_NE(at, std::string::npos) << ud;
  const std::string hash = ud.substr(at + 10, ud.find('\n', at + 1) - at - 10);
  // make_unique value-initialises the crypt_data, so it starts zeroed as crypt_r expects.
  auto data = std::make_unique<crypt_data>();
  // Hashing the password again with the stored hash as its setting gives the same string only if
  // the hash came from this password.
  EXPECT_STREQ(crypt_r("RootPass16chars0", hash.c_str(), data.get()), hash.c_str());
  // Apart from the random hash, user-data is exactly what userData builds.
  EXPECT_EQ(ud, userData(hash, "10.0.0.15", "10.0.0.1", "8.8.8.8,8.8.4.4"));

  EXPECT_FALSE(scratchExists());
  struct stat st{};
  ASSERT_EQ(stat(iso_.c_str(), &st), 0);
  // The image ends up 0600 whatever mode the tool created it with.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The error text is "cloud-localds error: ", the exit or signal description, a newline, then the
// tool's output. Both stderr (first case) and stdout (second) are included.
TEST_F(CreateISOTest, ToolFailures) {
  struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"echo 'genisoimage: No space left' >&2; exit 1\n",
       "cloud-localds error: exit status 1\ngenisoimage: No space left\n"},
      {"echo partial; kill -KILL $$\n", "cloud-localds error: signal: killed\npartial\n"},
      {"exit 3\n", "cloud-localds error: exit status 3\n"},
      // Exit 0 without an image is no success either.
      {"exit 0\n", ""},
  };
  for (const auto& c : cases) {
    fakeTool(c.body);
    Status s = create();
    ASSERT_FALSE(s.ok()) << c.body;
    // An empty want stands for the exit-0 case: with no image, the chmod of the image path fails
    // instead.
    const std::string want = *c.want ? c.want : "chmod " + iso_ + ": no such file or directory";
    EXPECT_EQ(s.error().text(), want) << c.body;
    // The scratch directory is removed after every failure.
    EXPECT_FALSE(scratchExists()) << c.body;
  }
}

TEST_F(CreateISOTest, ToolMissing) {
  // bin holds no script here, so the tool is looked up and not found.
  EnvVar path("PATH", (root_ / "bin").string());
  Status s = create();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "cloud-localds error: exec: \"cloud-localds\": executable file not found in $PATH\n");
  EXPECT_FALSE(scratchExists());
}

// Each name is refused before any file is written: tmp stays empty and the script never runs, so
// no args file appears.
TEST_F(CreateISOTest, BadNamesTouchNothing) {
  fakeTool("echo image > \"$1\"\n");
  struct {
    std::string_view name;
    const char* want;
  } cases[] = {
      {"a/b", "invalid vm name \"a/b\": must be a plain file name"},
      {"..", "invalid vm name \"..\": must be a plain file name"},
      {".", "invalid vm name \".\": must be a plain file name"},
      {"", "invalid vm name \"\": must be a plain file name"},
      {std::string_view("a\0b", 3), "invalid vm name \"a\\x00b\": must be a plain file name"},
  };
  for (const auto& c : cases) {
    Status s = create(c.name);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
  }
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_FALSE(fs::exists(root_ / "seen" / "args"));
}

TEST_F(CreateISOTest, FileSystemFailures) {
  fakeTool("echo image > \"$1\"\n");
  // The scratch directory's place is taken by a file.
  std::ofstream(root_ / "tmp" / "seed-vm1") << "x";
  Status s = create();
  ASSERT_FALSE(s.ok());
  // A file in the scratch directory's place fails at mkdir with this text.
  EXPECT_EQ(s.error().text(), "mkdir " + (root_ / "tmp" / "seed-vm1").string() + ": not a directory");
  // Cleared so that the next step starts from an empty tmp.
  fs::remove(root_ / "tmp" / "seed-vm1");

  // A missing TMPDIR is made, parents included.
  {
    // No trailing slash, and two missing levels; after success the TMPDIR stays but the scratch
    // directory under it is gone.
    EnvVar tmp("TMPDIR", (root_ / "tmp" / "deep" / "er").string());
    Status ok = create();
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_TRUE(fs::is_directory(root_ / "tmp" / "deep" / "er"));
    EXPECT_FALSE(fs::exists(root_ / "tmp" / "deep" / "er" / "seed-vm1"));
  }

  // A symbolic link in place of the scratch directory or of user-data is
  // not followed.
  fs::create_directories(root_ / "elsewhere");
  // A symlink to a real directory is refused with "file exists" and left in place.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "tmp" / "seed-vm1");
  s = create();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "mkdir " + (root_ / "tmp" / "seed-vm1").string() + ": file exists");
  EXPECT_TRUE(fs::is_symlink(root_ / "tmp" / "seed-vm1"));  // not ours to remove
  fs::remove(root_ / "tmp" / "seed-vm1");
  // Nor is a directory of another user reused.
  if (geteuid() == 0) {
    fs::create_directories(root_ / "tmp" / "seed-vm1");
    // Only root can hand the directory to uid 65534; a directory owned by another user is refused
    // with the same text.
    ASSERT_EQ(chown((root_ / "tmp" / "seed-vm1").c_str(), 65534, 65534), 0);
    s = create();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "mkdir " + (root_ / "tmp" / "seed-vm1").string() + ": file exists");
    // Ownership goes back to root so the next step can reuse this directory; when not root, the
    // next line creates it instead.
    ASSERT_EQ(chown((root_ / "tmp" / "seed-vm1").c_str(), 0, 0), 0);
  }
  fs::create_directories(root_ / "tmp" / "seed-vm1");
  std::ofstream(root_ / "elsewhere" / "victim") << "keep";
  // user-data is a symlink to a file outside; the open fails with ELOOP and the target keeps its
  // content.
  fs::create_symlink(root_ / "elsewhere" / "victim", root_ / "tmp" / "seed-vm1" / "user-data");
  s = create();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "open " + (root_ / "tmp" / "seed-vm1" / "user-data").string() +
                                  ": too many levels of symbolic links");
  EXPECT_EQ(readFile(root_ / "elsewhere" / "victim"), "keep");
  // The scratch directory existed before the call, but the failure still removes it, link
  // included.
  EXPECT_FALSE(scratchExists());

  // user-data cannot be written: a directory stands in its place.
  fs::create_directories(root_ / "tmp" / "seed-vm1" / "user-data");
  s = create();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "open " + (root_ / "tmp" / "seed-vm1" / "user-data").string() + ": is a directory");
  EXPECT_FALSE(scratchExists());
}

TEST_F(CreateISOTest, RealCloudLocalds) {
  // bin is empty in this test, so the PATH lookup reaches /usr/bin/cloud-localds.
  if (access("/usr/bin/cloud-localds", X_OK) != 0) GTEST_SKIP() << "cloud-localds is not installed";
  Status s = create();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE(scratchExists());
  struct stat st{};
  ASSERT_EQ(stat(iso_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string image = readFile(iso_);
  // An ISO 9660 image labelled "cidata", which cloud-init's NoCloud source
  // looks for, holding both files as written.
  ASSERT_GT(image.size(), 0x8000u + 72);
  // The ISO 9660 primary volume descriptor is in sector 16 (16 × 2048 = 0x8000); "CD001" is at
  // byte 1 of it.
  EXPECT_EQ(image.substr(0x8001, 5), "CD001");
  // The volume identifier starts at offset 40 (0x28) of that descriptor.
  EXPECT_EQ(image.substr(0x8028, 6), "cidata");
  // The data files are stored as plain bytes, so their texts can be found by substring.
  EXPECT_NE(image.find("instance-id: vm1\nlocal-hostname: vm1\n"), std::string::npos);
  EXPECT_NE(image.find("#cloud-config\nssh_pwauth: true\n"), std::string::npos);
  EXPECT_NE(image.find("    root:$6$"), std::string::npos);
  EXPECT_EQ(image.find("RootPass16chars0"), std::string::npos);
  EXPECT_NE(image.find(networkConfig("52:54:00:3f:a1:07", "10.0.0.15", "10.0.0.1", kDNSServers)),
            std::string::npos);
  // The Rock Ridge name that cloud-init reads.
  EXPECT_NE(image.find("network-config"), std::string::npos) << "no network-config file in the image";
}

}  // namespace
}  // namespace tasks
