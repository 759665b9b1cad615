// snapshot_vm against libvirt's test driver, and the snapshot document.
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvirt_env.h"
#include "support/log_capture.h"
#include "tasks/handlers.h"
#include "tasks/snapshot_xml.h"

namespace {

using nlohmann::json;
using vmtest::Events;
using vmtest::State;

TEST(SnapshotXML, Bytes) {
  struct Case {
    const char* name;
    const char* xml;
  };
  const Case cases[] = {
      {"nightly",
       "\n<domainsnapshot>\n  <name>nightly</name>\n"
       "  <description>Snapshot created by Olvane</description>\n</domainsnapshot>"},
      {"snap-1700000000",
       "\n<domainsnapshot>\n  <name>snap-1700000000</name>\n"
       "  <description>Snapshot created by Olvane</description>\n</domainsnapshot>"},
      {"до-обновления",
       "\n<domainsnapshot>\n  <name>до-обновления</name>\n"
       "  <description>Snapshot created by Olvane</description>\n</domainsnapshot>"},
      // Markup in the name stays text.
      {"a</name><x>&b",
       "\n<domainsnapshot>\n  <name>a&lt;/name&gt;&lt;x&gt;&amp;b</name>\n"
       "  <description>Snapshot created by Olvane</description>\n</domainsnapshot>"},
  };
  for (const Case& c : cases) EXPECT_EQ(tasks::snapshotXML(c.name), c.xml);
  EXPECT_EQ(tasks::snapshotXML("nightly").size(), 114u);
}

class SnapshotVMTest : public vmtest::LibvirtTest {
 protected:
  std::vector<std::string> run(const json& payload) { return runTask(tasks::HandleSnapshotVM, payload); }
};

TEST_F(SnapshotVMTest, NamedSnapshot) {
  // The second name reaches libvirt as text, not as markup.
  for (const char* snapshot : {"nightly", "a<b&c>"}) {
    SCOPED_TRACE(snapshot);
    const std::string vm = std::string("snp-named-") + (snapshot[0] == 'n' ? "1" : "2");
    defineDomain(vm, State::kRunning);

    EXPECT_EQ(run({{"name", vm}, {"snapshot_name", snapshot}}),
              (std::vector<std::string>{"[snapshot_vm] Snapshot " + std::string(snapshot) +
                                        " успешно создан для ВМ " + vm}));
    EXPECT_EQ(trace_, vmtest::openLookupRelease());
    EXPECT_TRUE(hasSnapshot(vm, snapshot));
    EXPECT_EQ(snapshotCount(vm), 1);
  }
}

TEST_F(SnapshotVMTest, UnnamedSnapshotIsNamedAfterTheClock) {
  const std::regex line(R"(\[snapshot_vm\] Snapshot (snap-(\d{10})) успешно создан для ВМ (snp-auto-\d))");
  const json names[] = {json(), json(""), json(12)};  // absent, empty, not a string
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i].dump());
    const std::string vm = "snp-auto-" + std::to_string(i);
    defineDomain(vm, State::kShutOff);
    json payload = {{"name", vm}};
    if (!names[i].is_null()) payload["snapshot_name"] = names[i];

    const long long before = std::time(nullptr);
    auto lines = run(payload);
    const long long after = std::time(nullptr);

    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
    EXPECT_GE(std::stoll(m[2]), before);
    EXPECT_LE(std::stoll(m[2]), after);
    EXPECT_EQ(m[3], vm);
    EXPECT_TRUE(hasSnapshot(vm, m[1]));
    EXPECT_EQ(trace_, vmtest::openLookupRelease());
  }
}

TEST_F(SnapshotVMTest, RefusedSnapshot) {
  // A second snapshot under a name that is taken.
  defineDomain("snp-refused", State::kRunning);
  ASSERT_EQ(run({{"name", "snp-refused"}, {"snapshot_name", "daily"}}).size(), 1u);

  auto lines = run({{"name", "snp-refused"}, {"snapshot_name", "daily"}});

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[snapshot_vm] Ошибка создания снапшота daily для snp-refused: virError(Code="))
      << lines[0];
  EXPECT_EQ(trace_, vmtest::openLookupRelease());
  EXPECT_EQ(snapshotCount("snp-refused"), 1);
}

TEST_F(SnapshotVMTest, UnknownDomain) {
  auto lines = run({{"name", "snp-none"}, {"snapshot_name", "x"}});

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[snapshot_vm] ВМ snp-none не найдена: virError(Code=")) << lines[0];
  EXPECT_EQ(trace_, (Events{"open test:///default c1", "close c1 -> 0"}));
}

}  // namespace
