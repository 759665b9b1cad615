// Reading the configuration file and mapping its YAML onto Config.
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using config::Config;
using config::parseConfig;

// A document parseConfig must accept, with the expected result; the braces fill Listen, LogLevel,
// Workers and PanelURL in that order, so these rows depend on Config keeping those four members
// first.
struct OkCase {
  const char* yaml;
  Config want;
};

// Only the four original fields are compared, so these rows say nothing about the other keys;
// ASSERT_TRUE returns from this helper alone, which lets the loop go on to the next row after
// printing the parse error.
void expectConfig(const char* yaml, const Config& want) {
  util::Result<Config> got = parseConfig(yaml);
  ASSERT_TRUE(got.ok()) << "yaml: " << yaml << "\nerror: " << got.error().text();
  EXPECT_EQ(got->Listen, want.Listen) << yaml;
  EXPECT_EQ(got->LogLevel, want.LogLevel) << yaml;
  EXPECT_EQ(got->Workers, want.Workers) << yaml;
  EXPECT_EQ(got->PanelURL, want.PanelURL) << yaml;
}

// Empty, comment-only, bare document-marker and null documents all give a default Config; text
// fields keep a scalar's text as written; workers takes 0x and 0o prefixes while 017 stays decimal
// 17, and floats are cut toward zero, so 9.2e18, which is below INT64_MAX (about 9.22e18), becomes
// 9200000000000000000 and 1e-400 becomes 0.
TEST(ParseConfig, AcceptedDocuments) {
  const OkCase cases[] = {
      {"", {}},
      {"# only\n# comments\n", {}},
      {"---\n", {}},
      {"~\n", {}},
      {"listen: 127.0.0.1:8080\nlog_level: info\nworkers: 2\npanel_url: http://127.0.0.1:9000\n",
       {"127.0.0.1:8080", "info", 2, "http://127.0.0.1:9000"}},
      {"{listen: ':80', workers: 3}", {":80", "", 3, ""}},
      // Keys other than the four are ignored whatever their value.
      {"listen: a\nextra: {x: [1, 2]}\nother: [a, b]\nnum: \"4\"\nworkers: 3\n", {"a", "", 3, ""}},
      {"? [complex, key]\n: 1\nworkers: 1\n", {"", "", 1, ""}},
      // Keys match exactly, case included.
      {"Listen: a\nWORKERS: 3\npanel-url: x\n", {}},
      {"\"listen\": a\n'workers': 2\n", {"a", "", 2, ""}},
      // Absent, null or empty values keep the zero value.
      {"listen:\nworkers:\npanel_url: ~\nlog_level: null\n", {}},
      {"listen: ''\n", {}},
      // Text fields take any scalar as written.
      {"listen: 8080\n", {"8080", "", 0, ""}},
      {"listen: 0x1F\nlog_level: 1.50\npanel_url: true\n", {"0x1F", "1.50", 0, "true"}},
      {"listen: \"null\"\n", {"null", "", 0, ""}},
      {"log_level: |\n  two\n  lines\n", {"", "two\nlines\n", 0, ""}},
      {"panel_url: !!str 12\n", {"", "", 0, "12"}},
      // workers: integers in every YAML form, floats truncated toward zero.
      {"workers: -3\n", {"", "", -3, ""}},
      {"workers: +5\n", {"", "", 5, ""}},
      {"workers: 0x10\n", {"", "", 16, ""}},
      {"workers: 0o17\n", {"", "", 15, ""}},
      {"workers: 017\n", {"", "", 17, ""}},  // decimal: a leading zero is not octal
      {"workers: 4.9\n", {"", "", 4, ""}},
      {"workers: 2.9\n", {"", "", 2, ""}},
      {"workers: -1.5\n", {"", "", -1, ""}},
      {"workers: .5\n", {"", "", 0, ""}},
      {"workers: 1e3\n", {"", "", 1000, ""}},
      {"workers: 1e-400\n", {"", "", 0, ""}},
      {"workers: 9.2e18\n", {"", "", 9200000000000000000, ""}},
      {"workers: 9223372036854775807\n", {"", "", INT64_MAX, ""}},
      {"workers: -9223372036854775808\n", {"", "", INT64_MIN, ""}},
      {"workers: !!int 7\n", {"", "", 7, ""}},
      {"workers: !!float 3.7\n", {"", "", 3, ""}},
      {"n: &n 6\nworkers: *n\n", {"", "", 6, ""}},
  };
  for (const OkCase& c : cases) expectConfig(c.yaml, c.want);
}

// A document parseConfig must refuse, with the full error text; when there are several errors they
// are joined by newlines with no trailing newline.
struct ErrCase {
  const char* yaml;
  const char* want;
};

// Each message gives the 1-based line of the offending node, its tag, the scalar in backticks
// (none for maps and sequences), the target key and the expected type; a leading blank line shifts
// the line to 2, and a block sequence is reported where it starts. Duplicate keys are compared
// after unquoting, so 'listen' clashes with listen; 9223372036854775808 is INT64_MAX plus one and
// 9.3e18 also exceeds it.
TEST(ParseConfig, RejectedDocumentsNameLineTypeValueAndExpectedType) {
  const ErrCase cases[] = {
      {"- a\n- b\n", "line 1: cannot load !!seq into the configuration (mapping)"},
      {"hello\n", "line 1: cannot load !!str `hello` into the configuration (mapping)"},
      {"'x'\n", "line 1: cannot load !!str `x` into the configuration (mapping)"},
      {"listen: a\nworkers: 2\nlisten: b\n", "line 3: key \"listen\" already given at line 1"},
      {"x: 1\ny: 2\nx: [3]\n", "line 3: key \"x\" already given at line 1"},
      {"listen: a\n'listen': a\n", "line 2: key \"listen\" already given at line 1"},
      {"{workers: 1, workers: 1}", "line 1: key \"workers\" already given at line 1"},
      {"workers: \"4\"\n", "line 1: cannot load !!str `4` into workers (int64)"},
      {"workers: '4'\n", "line 1: cannot load !!str `4` into workers (int64)"},
      {"workers: ''\n", "line 1: cannot load !!str `` into workers (int64)"},
      {"workers: !!str 5\n", "line 1: cannot load !!str `5` into workers (int64)"},
      {"workers: true\n", "line 1: cannot load !!bool `true` into workers (int64)"},
      {"workers: four\n", "line 1: cannot load !!str `four` into workers (int64)"},
      {"workers: 1_000\n", "line 1: cannot load !!str `1_000` into workers (int64)"},
      {"workers: 0x\n", "line 1: cannot load !!str `0x` into workers (int64)"},
      {"workers: !foo 3\n", "line 1: cannot load !foo `3` into workers (int64)"},
      {"workers: !!int abc\n", "line 1: cannot load !!int `abc` into workers (int64)"},
      {"\nworkers: {a: 1}\n", "line 2: cannot load !!map into workers (int64)"},
      {"workers: [1]\n", "line 1: cannot load !!seq into workers (int64)"},
      {"workers: 9223372036854775808\n",
       "line 1: cannot load !!int `9223372036854775808` into workers (int64)"},
      {"workers: -9223372036854775809\n",
       "line 1: cannot load !!int `-9223372036854775809` into workers (int64)"},
      {"workers: 0x8000000000000000\n",
       "line 1: cannot load !!int `0x8000000000000000` into workers (int64)"},
      {"workers: 9.3e18\n", "line 1: cannot load !!float `9.3e18` into workers (int64)"},
      {"workers: 1e400\n", "line 1: cannot load !!float `1e400` into workers (int64)"},
      {"workers: .inf\n", "line 1: cannot load !!float `.inf` into workers (int64)"},
      {"workers: -.Inf\n", "line 1: cannot load !!float `-.Inf` into workers (int64)"},
      {"workers: .nan\n", "line 1: cannot load !!float `.nan` into workers (int64)"},
      {"listen: {a: b}\n", "line 1: cannot load !!map into listen (string)"},
      {"log_level: [a]\n", "line 1: cannot load !!seq into log_level (string)"},
      {"panel_url:\n  - http://x\n", "line 2: cannot load !!seq into panel_url (string)"},
      // Every misfit is reported, one per line, in document order.
      {"workers: \"4\"\nlisten: [a]\nworkers: 5\n",
       "line 1: cannot load !!str `4` into workers (int64)\n"
       "line 2: cannot load !!seq into listen (string)\n"
       "line 3: key \"workers\" already given at line 1"},
      // Malformed text: the reader's description with its position.
      {"a: [1\n", "line 2, column 1: end of sequence flow not found"},
      {"a: b: c\n", "line 1, column 5: illegal map value"},
  };
  // ASSERT_FALSE ends the whole test at the first document that is wrongly accepted, because it is
  // used directly in the test body.
  for (const ErrCase& c : cases) {
    util::Result<Config> got = parseConfig(c.yaml);
    ASSERT_FALSE(got.ok()) << "accepted: " << c.yaml;
    EXPECT_EQ(got.error().text(), c.want) << "yaml: " << c.yaml;
  }
}

// Gives each test its own fresh directory under the system temp directory; the destructor removes
// it with all its contents, so files written there do not outlive the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "config_test.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer in place, which is why a mutable string is passed;
    // throwing on failure stops the test before any path inside the directory is used.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// 100000 bytes with a NUL at index 5 and "end" at the close show that the whole file comes back
// byte for byte, not only a first chunk or the text up to a zero byte.
TEST(ReadConfigFile, ReadsTheWholeFile) {
  TempDir dir;
  const std::string path = (dir.path() / "agent.yml").string();
  std::string content(100000, 'x');
  content[5] = '\0';
  content += "end";
  // The temporary ofstream is flushed and closed at the end of this statement, before
  // readConfigFile opens the file.
  std::ofstream(path, std::ios::binary) << content;
  util::Result<std::string> got = config::readConfigFile(path);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, content);
}

// Errors take the form "operation path: reason" with a lowercase reason; an empty path fails at
// open, while a directory gets past open and fails only at read.
TEST(ReadConfigFile, ErrorsNameOperationPathAndReason) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.yml").string();
  const std::string d = dir.path().string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {"", "open : no such file or directory"},
      {d, "read " + d + ": is a directory"},
  };
  for (const auto& [path, want] : cases) {
    util::Result<std::string> got = config::readConfigFile(path);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(ReadConfigFile, PermissionDenied) {
  // Root ignores permission bits, so the open would succeed and the expected error could not
  // occur.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  const std::string path = (dir.path() / "secret.yml").string();
  std::ofstream(path) << "workers: 1\n";
  // With no permission bits at all, opening the file for reading fails.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  util::Result<std::string> got = config::readConfigFile(path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "open " + path + ": permission denied");
}

// validate refuses any workers value below 1 and prints the value in full decimal, INT64_MIN
// included.
TEST(Validate, NeedsAtLeastOneWorker) {
  const std::pair<int64_t, const char*> refused[] = {
      {0, "workers must be at least 1, got 0"},
      {-1, "workers must be at least 1, got -1"},
      {INT64_MIN, "workers must be at least 1, got -9223372036854775808"},
  };
  for (const auto& [n, want] : refused) {
    Config c;
    c.Workers = n;
    util::Status s = config::validate(c);
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_EQ(s.error().text(), want);
  }
  Config one;
  one.Workers = 1;
  EXPECT_TRUE(config::validate(one).ok());
}

// parseConfig stores domain_type as written and checks only that it is a scalar; validate then
// accepts exactly "", "auto", "kvm" and "qemu", so case and trailing spaces matter.
TEST(DomainTypeKey, ReadAndChecked) {
  util::Result<Config> got = parseConfig("workers: 1\ndomain_type: kvm\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->DomainType, "kvm");
  got = parseConfig("workers: 1\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->DomainType, "");  // auto
  got = parseConfig("domain_type: [kvm]\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "line 1: cannot load !!seq into domain_type (string)");

  for (const char* ok : {"", "auto", "kvm", "qemu"}) {
    Config c;
    c.Workers = 1;
    c.DomainType = ok;
    EXPECT_TRUE(config::validate(c).ok()) << ok;
  }
  for (const char* bad : {"KVM", "xen", "qemu ", "hvf"}) {
    Config c;
    c.Workers = 1;
    c.DomainType = bad;
    util::Status s = config::validate(c);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().text(), std::string("domain_type must be auto, kvm or qemu, got \"") + bad + "\"");
  }
}

// The migration keys default to 150 and 800 when absent or null; validate accepts 1 to 86400
// inclusive for each.
TEST(MigrationKeys, DefaultsReadAndChecked) {
  util::Result<Config> got = parseConfig("workers: 1\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->MigrationStall, 150);
  EXPECT_EQ(got->MigrationTimeoutPerGiB, 800);
  EXPECT_TRUE(config::validate(*got).ok());

  struct Read {
    const char* yaml;
    int64_t stall, perGiB;
  };
  const Read read[] = {
      {"migration_stall: 10\nmigration_timeout_per_gib: 60\n", 10, 60},
      {"migration_stall: 7.9\n", 7, 800},  // like workers: a float is cut toward zero
      {"migration_timeout_per_gib: 0x20\n", 150, 32},
      {"migration_stall:\nmigration_timeout_per_gib: ~\n", 150, 800},  // null keeps the default
  };
  for (const Read& r : read) {
    got = parseConfig(r.yaml);
    ASSERT_TRUE(got.ok()) << r.yaml << got.error().text();
    EXPECT_EQ(got->MigrationStall, r.stall) << r.yaml;
    EXPECT_EQ(got->MigrationTimeoutPerGiB, r.perGiB) << r.yaml;
  }
  // Both errors are reported together; 10 s is a plain string, not a number with a unit.
  got = parseConfig("migration_stall: \"10\"\nmigration_timeout_per_gib: 10 s\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "line 1: cannot load !!str `10` into migration_stall (int64)\n"
            "line 2: cannot load !!str `10 s` into migration_timeout_per_gib (int64)");

  struct Bound {
    int64_t stall, perGiB;
    const char* error;  // nullptr: accepted
  };
  // Both edges, 1 and 86400, are accepted; 0, a negative value, 86401 and INT64_MAX are refused
  // with the value as given.
  const Bound bounds[] = {
      {1, 1, nullptr},
      {86400, 86400, nullptr},
      {0, 800, "migration_stall must be between 1 and 86400 seconds, got 0"},
      {-5, 800, "migration_stall must be between 1 and 86400 seconds, got -5"},
      {86401, 800, "migration_stall must be between 1 and 86400 seconds, got 86401"},
      {150, 0, "migration_timeout_per_gib must be between 1 and 86400 seconds, got 0"},
      {150, INT64_MAX, "migration_timeout_per_gib must be between 1 and 86400 seconds, got 9223372036854775807"},
  };
  for (const Bound& b : bounds) {
    Config c;
    c.Workers = 1;
    c.MigrationStall = b.stall;
    c.MigrationTimeoutPerGiB = b.perGiB;
    util::Status s = config::validate(c);
    if (!b.error) {
      // The streamed message is built only when the expectation fails, so error() is read only for
      // a refused Config.
      EXPECT_TRUE(s.ok()) << b.stall << " " << b.perGiB << ": " << s.error().text();
      continue;
    }
    ASSERT_FALSE(s.ok()) << b.stall << " " << b.perGiB;
    EXPECT_EQ(s.error().text(), b.error);
  }
}

// parseConfig takes vnc_listen as written; validate allows empty or a literal IPv4 or IPv6 address
// only, so host names, ports, brackets, surrounding spaces, an octet of 256 and trailing
// characters are all refused.
TEST(VNCListenKey, ReadAndCheckedAsAnAddress) {
  util::Result<Config> got = parseConfig("workers: 1\nvnc_listen: 10.20.0.5\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->VNCListen, "10.20.0.5");
  got = parseConfig("workers: 1\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->VNCListen, "");  // libvirt's own default

  for (const char* ok : {"", "127.0.0.1", "0.0.0.0", "10.20.0.5", "::", "::1", "fd00::5"}) {
    Config c;
    c.Workers = 1;
    c.VNCListen = ok;
    EXPECT_TRUE(config::validate(c).ok()) << ok;
  }
  for (const char* bad : {"localhost", "10.20.0.5:5900", "[::1]", " 10.20.0.5", "10.20.0.256", "10.20.0.5'/>"}) {
    Config c;
    c.Workers = 1;
    c.VNCListen = bad;
    util::Status s = config::validate(c);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().text(), std::string("vnc_listen must be an IPv4 or IPv6 address, got \"") + bad + "\"");
  }
}

// The defaults are 64 GiB for uploads (68719476736 bytes), 256 GiB for images, one million image
// entries, 2 GiB of free space to keep and 5 percent of free space to keep.
TEST(StoreLimitKeys, DefaultsReadAndChecked) {
  util::Result<Config> got = parseConfig("workers: 1\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->UploadMaxBytes, int64_t{64} << 30);
  EXPECT_EQ(got->ImageMaxBytes, int64_t{256} << 30);
  EXPECT_EQ(got->ImageMaxEntries, 1000000);
  EXPECT_EQ(got->StoreMinFree, int64_t{2} << 30);
  EXPECT_EQ(got->StoreMinFreePercent, 5);
  EXPECT_TRUE(config::validate(*got).ok());

  // Numeric forms are read as for workers: 0x100000 is 1048576, which is 1 << 20, and 1e9 becomes
  // 1000000000; a store_min_free of 0 is kept and passes validate.
  got = parseConfig(
      "workers: 1\nupload_max_bytes: 0x100000\nimage_max_bytes: 1e9\nimage_max_entries: 500\n"
      "store_min_free: 0\nstore_min_free_percent: 10\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->UploadMaxBytes, 1 << 20);
  EXPECT_EQ(got->ImageMaxBytes, 1000000000);
  EXPECT_EQ(got->ImageMaxEntries, 500);
  EXPECT_EQ(got->StoreMinFree, 0);
  EXPECT_EQ(got->StoreMinFreePercent, 10);
  EXPECT_TRUE(config::validate(*got).ok());

  got = parseConfig("image_max_entries: many\nstore_min_free: \"2G\"\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "line 1: cannot load !!str `many` into image_max_entries (int64)\n"
            "line 2: cannot load !!str `2G` into store_min_free (int64)");

  const struct {
    const char* yaml;
    const char* want;
  } refused[] = {
      {"upload_max_bytes: 0", "upload_max_bytes must be at least 1, got 0"},
      {"image_max_bytes: -1", "image_max_bytes must be at least 1, got -1"},
      {"image_max_entries: 0", "image_max_entries must be at least 1, got 0"},
      {"store_min_free: -5", "store_min_free must not be negative, got -5"},
      {"store_min_free_percent: 101", "store_min_free_percent must be between 0 and 100, got 101"},
      {"store_min_free_percent: -1", "store_min_free_percent must be between 0 and 100, got -1"},
  };
  for (const auto& c : refused) {
    // Each refused value parses without error and fails only at validate; workers: 1 leaves the
    // rule under test as the only one broken. Byte and entry limits need at least 1,
    // store_min_free only needs to be non-negative, and the percentage must be from 0 to 100.
    got = parseConfig(std::string("workers: 1\n") + c.yaml + "\n");
    ASSERT_TRUE(got.ok()) << c.yaml;
    util::Status s = config::validate(*got);
    ASSERT_FALSE(s.ok()) << c.yaml;
    EXPECT_EQ(s.error().text(), c.want);
  }
}

// The defaults are 4096 connections, 512 per address, a 10-unit header timeout, a minimum body
// rate of 1024, no trusted proxies and an upload memory budget of 256 MiB.
TEST(ClientLimitKeys, DefaultsValuesAndUnits) {
  util::Result<Config> got = parseConfig("workers: 1\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->MaxConnections, 4096);
  EXPECT_EQ(got->MaxConnectionsPerIP, 512);
  EXPECT_EQ(got->HeaderTimeout, 10);
  EXPECT_EQ(got->MinBodyRate, 1024);
  EXPECT_TRUE(got->TrustedProxies.empty());
  EXPECT_EQ(got->UploadMemoryBudget, 256ull << 20);

  got = parseConfig(
      "max_connections: 100\nmax_connections_per_ip: 0\nheader_timeout: 3\nmin_body_rate: 0\n"
      "trusted_proxies: [10.0.0.5, \"192.168.0.0/16\"]\nupload_memory_budget: 64MiB\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->MaxConnections, 100);
  EXPECT_EQ(got->MaxConnectionsPerIP, 0);
  EXPECT_EQ(got->HeaderTimeout, 3);
  EXPECT_EQ(got->MinBodyRate, 0);
  EXPECT_EQ(got->TrustedProxies, (std::vector<std::string>{"10.0.0.5", "192.168.0.0/16"}));
  EXPECT_EQ(got->UploadMemoryBudget, 64ull << 20);

  // A size is a bare non-negative integer, or a number with B, KiB, MiB, GiB or TiB, with an
  // optional space, quoted or not; the units are binary, so 4 KiB is 4096.
  const std::pair<const char*, uint64_t> sizes[] = {
      {"0", 0}, {"1048576", 1 << 20}, {"512B", 512}, {"4 KiB", 4096}, {"1GiB", 1ull << 30},
      {"2TiB", 2ull << 40}, {"\"8MiB\"", 8ull << 20},
  };
  for (const auto& [text, want] : sizes) {
    got = parseConfig(std::string("upload_memory_budget: ") + text + "\n");
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    EXPECT_EQ(got->UploadMemoryBudget, want) << text;
  }
  // The expected-type text that every rejected size ends with.
  const char* kSize = "(size: bytes, or a number with B, KiB, MiB, GiB or TiB)";
  // Decimal units such as MB, negative numbers, fractions and overflow are refused: 99999999 TiB
  // is about 1.1e20 bytes, past the largest uint64_t (about 1.8e19). Unlike workers,
  // max_connections refuses a float instead of truncating it.
  const std::pair<const char*, std::string> bad[] = {
      {"upload_memory_budget: 256MB", std::string("line 1: cannot load !!str `256MB` into upload_memory_budget ") + kSize},
      {"upload_memory_budget: -1", std::string("line 1: cannot load !!int `-1` into upload_memory_budget ") + kSize},
      {"upload_memory_budget: 1.5GiB", std::string("line 1: cannot load !!str `1.5GiB` into upload_memory_budget ") + kSize},
      {"upload_memory_budget: 99999999TiB", std::string("line 1: cannot load !!str `99999999TiB` into upload_memory_budget ") + kSize},
      {"max_connections: 4.5", "line 1: cannot load !!float `4.5` into max_connections (int64)"},
      {"max_connections_per_ip: \"8\"", "line 1: cannot load !!str `8` into max_connections_per_ip (int64)"},
      {"trusted_proxies: {a: b}", "line 1: cannot load !!map into trusted_proxies (list of strings)"},
      {"trusted_proxies: [[10.0.0.1]]", "line 1: cannot load !!seq into trusted_proxies (string)"},
  };
  for (const auto& [yaml, want] : bad) {
    got = parseConfig(yaml);
    ASSERT_FALSE(got.ok()) << yaml;
    EXPECT_EQ(got.error().text(), want);
  }
}

// The file keys keep their text as written, and tls_client_names takes a single scalar as a
// one-element list.
TEST(SecurityKeys, ReadAsWritten) {
  util::Result<Config> got = parseConfig(
      "auth_token_file: /etc/agent/token\n"
      "tls_cert_file: /etc/agent/cert.pem\n"
      "tls_key_file: /etc/agent/key.pem\n"
      "tls_client_ca_file: /etc/agent/panel-ca.pem\n"
      "tls_client_names: [panel.example, \"spiffe://panel\"]\n"
      "panel_token_file: /etc/agent/panel-token\n"
      "panel_ca_file: /etc/agent/ca.pem\n"
      "panel_client_cert_file: /etc/agent/agent.pem\n"
      "panel_client_key_file: /etc/agent/agent.key\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->AuthTokenFile, "/etc/agent/token");
  EXPECT_EQ(got->TLSCertFile, "/etc/agent/cert.pem");
  EXPECT_EQ(got->TLSKeyFile, "/etc/agent/key.pem");
  EXPECT_EQ(got->TLSClientCAFile, "/etc/agent/panel-ca.pem");
  EXPECT_EQ(got->TLSClientNames, (std::vector<std::string>{"panel.example", "spiffe://panel"}));
  EXPECT_EQ(got->PanelTokenFile, "/etc/agent/panel-token");
  EXPECT_EQ(got->PanelCAFile, "/etc/agent/ca.pem");
  EXPECT_EQ(got->PanelClientCertFile, "/etc/agent/agent.pem");
  EXPECT_EQ(got->PanelClientKeyFile, "/etc/agent/agent.key");

  got = parseConfig("tls_client_names: panel.example\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->TLSClientNames, (std::vector<std::string>{"panel.example"}));

  const std::pair<const char*, const char*> refused[] = {
      {"tls_client_names:\n  - [a]\n", "line 2: cannot load !!seq into tls_client_names (string)"},
      {"tls_client_names: {a: b}\n", "line 1: cannot load !!map into tls_client_names (list of strings)"},
      {"auth_token_file: [a]\n", "line 1: cannot load !!seq into auth_token_file (string)"},
  };
  for (const auto& [yaml, want] : refused) {
    got = parseConfig(yaml);
    ASSERT_FALSE(got.ok()) << yaml;
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(ClientLimitKeys, RangesAndProxiesChecked) {
  struct Case {
    // A plain function pointer; the captureless lambdas in the table convert to it.
    void (*set)(Config&);
    const char* want;
  };
  // validate allows max_connections from 1 to 1000000, max_connections_per_ip from 0 to 1000000,
  // header_timeout from 1 to 3600 and any non-negative min_body_rate; each trusted proxy must be
  // an address or a network, and the error names the entry that fails.
  const Case cases[] = {
      {[](Config& c) { c.MaxConnections = 0; }, "max_connections must be from 1 to 1000000, got 0"},
      {[](Config& c) { c.MaxConnectionsPerIP = -1; }, "max_connections_per_ip must be from 0 to 1000000, got -1"},
      {[](Config& c) { c.HeaderTimeout = 0; }, "header_timeout must be from 1 to 3600, got 0"},
      {[](Config& c) { c.MinBodyRate = -5; }, "min_body_rate must be from 0 to 9223372036854775807, got -5"},
      {[](Config& c) { c.TrustedProxies = {"10.0.0.1", "proxy.local"}; },
       "trusted_proxies: invalid address or network \"proxy.local\""},
  };
  for (const Case& k : cases) {
    Config c;
    c.Workers = 1;
    k.set(c);
    util::Status s = config::validate(c);
    ASSERT_FALSE(s.ok()) << k.want;
    EXPECT_EQ(s.error().text(), k.want);
  }
  Config ok;
  ok.Workers = 1;
  // An IPv4 address and an IPv6 network in CIDR form are both accepted.
  ok.TrustedProxies = {"10.0.0.1", "fd00::/8"};
  EXPECT_TRUE(config::validate(ok).ok());
}

TEST(SecurityKeys, PairsChecked) {
  struct Case {
    const char* what;
    Config cfg;
    const char* want;  // "" when valid
  };
  // Builds a Config with Workers = 1 so that only the pair rule under test can fail.
  auto with = [](auto set) {
    Config c;
    c.Workers = 1;
    set(c);
    return c;
  };
  // TLS cert and key must both be set or both be empty; a client CA needs both; client names need
  // a client CA; and the panel client cert and key also go together. A token file alone needs
  // nothing else.
  const Case cases[] = {
      {"token alone", with([](Config& c) { c.AuthTokenFile = "t"; }), ""},
      {"cert and key", with([](Config& c) { c.TLSCertFile = "c", c.TLSKeyFile = "k"; }), ""},
      {"cert without key", with([](Config& c) { c.TLSCertFile = "c"; }),
       "tls_cert_file and tls_key_file go together: set both or neither"},
      {"key without cert", with([](Config& c) { c.TLSKeyFile = "k"; }),
       "tls_cert_file and tls_key_file go together: set both or neither"},
      {"client CA without TLS", with([](Config& c) { c.TLSClientCAFile = "ca"; }),
       "tls_client_ca_file needs tls_cert_file and tls_key_file: client certificates are asked for over TLS only"},
      {"names without client CA",
       with([](Config& c) { c.TLSCertFile = "c", c.TLSKeyFile = "k", c.TLSClientNames = {"p"}; }),
       "tls_client_names needs tls_client_ca_file"},
      {"mutual TLS with names",
       with([](Config& c) {
         // The comma operator sets all four fields in one expression statement.
         c.TLSCertFile = "c", c.TLSKeyFile = "k", c.TLSClientCAFile = "ca", c.TLSClientNames = {"p"};
       }),
       ""},
      {"panel cert without key", with([](Config& c) { c.PanelClientCertFile = "c"; }),
       "panel_client_cert_file and panel_client_key_file go together: set both or neither"},
      {"panel pair", with([](Config& c) { c.PanelClientCertFile = "c", c.PanelClientKeyFile = "k"; }), ""},
  };
  for (const Case& tc : cases) {
    util::Status s = config::validate(tc.cfg);
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(s.ok()) << tc.what << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.ok()) << tc.what;
      EXPECT_EQ(s.error().text(), tc.want) << tc.what;
    }
  }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The defaults are a ./state directory, 7 days (168 h) of task history, a 60 s shutdown grace
// period and 24 h of result retries.
TEST(StateKeys, DefaultsAndDurations) {
  util::Result<Config> got = parseConfig("workers: 1\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->StateDir, "./state");
  EXPECT_EQ(got->TaskHistory, std::chrono::hours(24 * 7));
  EXPECT_EQ(got->ShutdownGrace, 60s);
  EXPECT_EQ(got->ResultRetryFor, std::chrono::hours(24));

  // Durations are written with units, so 1m30s is 90 s; a bare 0 is accepted and gives zero.
  got = parseConfig(
      "state_dir: /var/lib/agent\ntask_history: 72h\nshutdown_grace: 1m30s\nresult_retry_for: 0\n"
      "workers: 1\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->StateDir, "/var/lib/agent");
  EXPECT_EQ(got->TaskHistory, 72h);
  EXPECT_EQ(got->ShutdownGrace, 90s);
  EXPECT_EQ(got->ResultRetryFor, 0ms);

  // Units can be combined and fractions are allowed: 1.5s is 1500 ms and 2h30m is 150 min.
  const std::pair<const char*, std::chrono::milliseconds> durations[] = {
      {"250ms", 250ms}, {"1.5s", 1500ms}, {"2h30m", 150min}, {"10s", 10s}, {"0", 0ms}};
  for (const auto& [text, want] : durations) {
    auto d = config::parseDuration(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(*d, want) << text;
  }
  // Refused: empty text, a bare non-zero number, a sign, a space before the unit, a unit with no
  // number, days, two decimal points, unknown unit words and overflow; 99999999999999 h is about
  // 3.6e20 ms, past INT64_MAX.
  for (const char* bad : {"", "60", "-5s", "5 s", "s", "1d", "1.2.3s", "5sec", "99999999999999h"}) {
    EXPECT_FALSE(config::parseDuration(bad).ok()) << bad;
  }

  // A bare integer in YAML is refused as a duration with its !!int tag; only 0 passes as a bare
  // number.
  got = parseConfig("shutdown_grace: 60\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "line 1: cannot load !!int `60` into shutdown_grace (duration)");

  Config empty;
  empty.Workers = 1;
  // The default state_dir is not empty, so this test sets it to empty by hand to reach validate's
  // check.
  empty.StateDir = "";
  util::Status s = config::validate(empty);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "state_dir must not be empty");
}

}  // namespace
