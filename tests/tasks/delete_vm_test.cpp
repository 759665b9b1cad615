// delete_vm against libvirt's test driver: what is destroyed, undefined and
// removed, the log lines, and that every handle is given back.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvirt_env.h"
#include "support/log_capture.h"
#include "tasks/handlers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vmtest::Events;
using vmtest::State;

// What sits at a path handed to the delete.
enum class Entry { kFile, kMissing, kEmptyDir, kFullDir, kEmptyPath };

class DeleteVMTest : public vmtest::LibvirtTest {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of tmpl in place, so after the call tmpl holds the name of the
    // directory it created; a null return fails the assertion and ends SetUp.
    std::string tmpl = (fs::temp_directory_path() / "delete_vm_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The base TearDown stops the trace first; then the whole temp directory is removed, including
    // any full directory the delete was expected to leave behind.
    vmtest::LibvirtTest::TearDown();
    fs::remove_all(dir_);
  }

  // Creates what `e` describes under the temp dir and returns its path.
  std::string make(Entry e, const std::string& stem) {
    const fs::path p = dir_ / stem;
    switch (e) {
      case Entry::kFile: std::ofstream(p) << "disk"; break;
      case Entry::kMissing: break;
      case Entry::kEmptyDir: fs::create_directory(p); break;
      // A directory with one file inside, which the delete cannot remove, so its expected line
      // ends in "directory not empty".
      case Entry::kFullDir:
        fs::create_directory(p);
        std::ofstream(p / "inside") << "x";
        break;
      // Nothing is created, and the payload gets an empty string as the path.
      case Entry::kEmptyPath: return "";
    }
    return p.string();
  }

  // Runs the delete handler with VM ID 7; runTask fills trace_ and outcome_ and returns the
  // captured log lines.
  std::vector<std::string> run(const json& payload) { return runTask(tasks::HandleDeleteVM, payload, 7); }

  // Set once by SetUp and removed with everything under it by TearDown.
  fs::path dir_;
};

// Expected log lines: one each for a removed disk and a removed seed ISO, and the final line for a
// delete that ended cleanly or with errors.
std::string removed(const std::string& path) { return "[delete_vm] диск " + path + " удалён"; }
std::string seedRemoved(const std::string& path) { return "[delete_vm] cloud-init ISO " + path + " удалён"; }
std::string deleted(const std::string& name) { return "[delete_vm] ВМ " + name + " успешно удалена"; }
std::string deletedWithErrors(const std::string& name) { return "[delete_vm] ВМ " + name + " удалена с ошибками"; }

TEST_F(DeleteVMTest, DestroysOnlyARunningDomainThenUndefinesAndRemovesBothFiles) {
  struct Case {
    const char* name;
    State state;
    bool snapshot;       // a snapshot taken before the delete
    int stateAfter;      // -1: the domain is gone
  };
  // A paused domain is not destroyed: undefining leaves it running on as a
  // transient, still paused domain (libvirt's VIR_DOMAIN_PAUSED is 3).
  const Case cases[] = {
      {"del-running", State::kRunning, false, -1},
      {"del-shutoff", State::kShutOff, false, -1},
      {"del-paused", State::kPaused, false, 3},
      {"del-snapshotted", State::kShutOff, true, -1},
  };
  // Every case uses a domain name of its own, since the test driver keeps its domains across cases
  // as long as conn_ stays open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defineDomain(c.name, c.state);
    if (c.snapshot) {
      // The snapshot is made on the test's own connection before run(), while the trace is not
      // recording, so this lookup and free stay out of trace_.
      virDomainPtr dom = virDomainLookupByName(conn_, c.name);
      ASSERT_NE(dom, nullptr);
      virDomainSnapshotPtr snap = virDomainSnapshotCreateXML(dom, "<domainsnapshot/>", 0);
      ASSERT_NE(snap, nullptr);
      virDomainSnapshotFree(snap);
      virDomainFree(dom);
    }
    const std::string disk = make(Entry::kFile, std::string(c.name) + ".qcow2");
    const std::string seed = make(Entry::kFile, std::string(c.name) + "-seed.iso");

    auto lines = run({{"name", c.name}, {"disk_path", disk}, {"cloud_init_path", seed}});

    // The disk line comes before the seed line, and the final line, which runTask also checks
    // against the outcome's message, comes last.
    EXPECT_EQ(lines, (std::vector<std::string>{removed(disk), seedRemoved(seed), deleted(c.name)}));
    // One connection and one domain handle, both given back: the close reports 0 remaining
    // references.
    EXPECT_EQ(trace_, vmtest::openLookupRelease());
    // -1 means a lookup on the test's own connection found no domain of that name.
    EXPECT_EQ(domainState(c.name), c.stateAfter);
    EXPECT_FALSE(fs::exists(disk));
    EXPECT_FALSE(fs::exists(seed));
  }
}

TEST_F(DeleteVMTest, UnknownOrMissingNameStopsBeforeAnyRemoval) {
  const std::string disk = make(Entry::kFile, "kept.qcow2");
  // Three ways the name fails: the key is absent (null), no domain has the name, or it is a number
  // instead of a string.
  for (const json& name : {json(), json("del-no-such-vm"), json(42)}) {
    SCOPED_TRACE(name.dump());
    json payload = {{"disk_path", disk}};
    // A null name leaves the key out of the payload rather than setting it to null.
    if (!name.is_null()) payload["name"] = name;

    auto lines = run(payload);

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[delete_vm] domain not found: virError(Code=")) << lines[0];
    // The failed lookup is not recorded, so the trace holds only the open and the close of the one
    // connection.
    EXPECT_EQ(trace_, (Events{"open test:///default c1", "close c1 -> 0"}));
    EXPECT_TRUE(fs::exists(disk));
  }
}

TEST_F(DeleteVMTest, FailedUndefineStillRemovesFilesAndEndsWithErrors) {
  // A running transient domain vanishes with the destroy, so the undefine
  // that follows finds nothing to undefine.
  defineDomain("del-transient", State::kTransientRunning);
  const std::string disk = make(Entry::kFile, "t.qcow2");
  const std::string seed = make(Entry::kFile, "t-seed.iso");

  auto lines = run({{"name", "del-transient"}, {"disk_path", disk}, {"cloud_init_path", seed}});

  // Four lines in this order: the undefine error, both removals despite it, and the final line
  // with errors.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("[delete_vm] undefine error: virError(Code=")) << lines[0];
  EXPECT_EQ(lines[1], removed(disk));
  EXPECT_EQ(lines[2], seedRemoved(seed));
  EXPECT_EQ(lines[3], deletedWithErrors("del-transient"));
  // The failure changes nothing in the handles: one lookup, freed, and the connection closed with
  // 0 remaining.
  EXPECT_EQ(trace_, vmtest::openLookupRelease());
  EXPECT_FALSE(fs::exists(disk));
  EXPECT_FALSE(fs::exists(seed));
}

TEST_F(DeleteVMTest, RemovalLinesAndFinalLine) {
  struct Case {
    const char* name;
    Entry disk;
    std::optional<Entry> seed;  // nullopt: cloud_init_path as given in seedValue
    json seedValue;             // used when seed is nullopt; null: key absent
    // Whether the final line is the clean one or the one with errors.
    bool clean;
  };
  // A file already gone is logged but does not spoil the final line.
  const Case cases[] = {
      {"del-rm-file", Entry::kFile, std::nullopt, nullptr, true},
      {"del-rm-missing", Entry::kMissing, std::nullopt, "", true},
      {"del-rm-emptypath", Entry::kEmptyPath, std::nullopt, 7, true},
      {"del-rm-emptydir", Entry::kEmptyDir, Entry::kFile, nullptr, true},
      {"del-rm-fulldir", Entry::kFullDir, Entry::kMissing, nullptr, false},
      {"del-rm-seedfull", Entry::kFile, Entry::kFullDir, nullptr, false},
      {"del-rm-seedempty", Entry::kFile, Entry::kEmptyDir, nullptr, true},
  };
  // A file or an empty directory gives its removed line, a full directory "directory not empty",
  // anything else "no such file or directory"; for kEmptyPath the path is "", giving "remove : no
  // such file or directory".
  auto expectedLine = [](Entry e, const std::string& path, bool isSeed) {
    const std::string failed =
        isSeed ? "[delete_vm] удаление cloud-init ISO не удалось: " : "[delete_vm] удаление диска не удалось: ";
    switch (e) {
      case Entry::kFile:
      case Entry::kEmptyDir: return isSeed ? seedRemoved(path) : removed(path);
      case Entry::kFullDir: return failed + "remove " + path + ": directory not empty";
      case Entry::kMissing:
      case Entry::kEmptyPath: break;
    }
    return failed + "remove " + path + ": no such file or directory";
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defineDomain(c.name, State::kShutOff);
    const std::string disk = make(c.disk, std::string(c.name) + ".qcow2");
    json payload = {{"name", c.name}, {"disk_path", disk}};
    std::vector<std::string> want = {expectedLine(c.disk, disk, false)};
    std::string seed;
    if (c.seed) {
      seed = make(*c.seed, std::string(c.name) + "-seed.iso");
      payload["cloud_init_path"] = seed;
      want.push_back(expectedLine(*c.seed, seed, true));
    } else if (!c.seedValue.is_null()) {
      payload["cloud_init_path"] = c.seedValue;
    }
    want.push_back(c.clean ? deleted(c.name) : deletedWithErrors(c.name));

    EXPECT_EQ(run(payload), want);
    EXPECT_EQ(trace_, vmtest::openLookupRelease());
    // Only a full directory is left behind; a file or an empty directory is removed, and a missing
    // path stays missing.
    EXPECT_EQ(fs::exists(disk), c.disk == Entry::kFullDir);
    if (c.seed) {
      EXPECT_EQ(fs::exists(seed), *c.seed == Entry::kFullDir);
    }
  }
}

}  // namespace
