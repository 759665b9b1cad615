// Fuzzes start-up on a damaged task journal: a log with a torn or garbage
// tail, a garbled database file. Opening must either refuse with an error or
// recover a journal whose records read back; it must never crash.
//
// Input: byte 0 picks the damage, bytes 1..4 an offset, the rest the bytes
// written there.
//   0: the log cut at the offset, the bytes appended
//   1: the log overwritten from the offset with the bytes
//   2: the database file overwritten from the offset with the bytes
//   3: the database file replaced by the bytes, no log
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "queue/task_journal.h"

namespace {

namespace fs = std::filesystem;

struct Image {
  std::string db;
  std::string wal;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Scratch space on tmpfs when there is one (the journal syncs every
// commit), removed when the fuzzer exits.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                       "/fuzz-journal-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

fs::path scratch() {
  static const Scratch s;
  return s.dir();
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "base journal: %s\n", what);
    std::abort();
  }
}

// A journal as a crash leaves it: older tasks checkpointed into the
// database file, newer ones (queued, running, done, a result being posted, a
// result waiting for a retry) only in the log.
const Image& base() {
  static const Image image = [] {
    const fs::path dir = scratch() / "base";
    fs::remove_all(dir);
    {
      auto j = queue::TaskJournal::open({.dir = dir.string()});
      require(bool(j), "open");
      for (int i = 0; i < 4; ++i) require(bool((*j)->append({"old-" + std::to_string(i), "reboot_vm", "{}"})), "append");
    }  // closing checkpoints into the database file
    auto j = queue::TaskJournal::open({.dir = dir.string()});
    require(bool(j), "reopen");
    queue::TaskJournal& jj = **j;
    int64_t seqs[6];
    for (int i = 0; i < 6; ++i) {
      auto s = jj.append({"new-" + std::to_string(i), i % 2 ? "create_vm" : "delete_vm", "{\"payload\":{}}"});
      require(bool(s), "append");
      seqs[i] = *s;
    }
    for (int i = 0; i < 4; ++i) require(bool(jj.markRunning(seqs[i])), "start");
    require(bool(jj.markDone(seqs[0], "success", "done")), "finish");
    require(bool(jj.finishWithResult(seqs[1], "success", "root=*** vnc_pass=*** vnc_port=5900", "success", "m")),
            "finish with result");
    require(bool(jj.finishWithResult(seqs[3], "error", "e", "error", "e")), "finish with result");
    require(bool(jj.resultFailed(seqs[3])), "fail result");
    Image img{readAll(dir / "tasks.db"), readAll(dir / "tasks.db-wal")};
    require(!img.db.empty() && !img.wal.empty(), "files");
    return img;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const Image& img = base();
  const int mode = data[0] % 4;
  const size_t offset = (size_t{data[1]} | size_t{data[2]} << 8 | size_t{data[3]} << 16 | size_t{data[4]} << 24);
  const std::string bytes(reinterpret_cast<const char*>(data) + 5, size - 5);

  std::string db = img.db;
  std::string wal = img.wal;
  const auto overwrite = [&](std::string& file) {
    const size_t at = offset % (file.size() + 1);
    if (file.size() < at + bytes.size()) file.resize(at + bytes.size());
    file.replace(at, bytes.size(), bytes);
  };
  switch (mode) {
    case 0:
      wal.resize(offset % (wal.size() + 1));
      wal += bytes;
      break;
    case 1:
      overwrite(wal);
      break;
    case 2:
      overwrite(db);
      break;
    default:
      db = bytes;
      wal.clear();
      break;
  }

  const fs::path dir = scratch() / "run";
  fs::remove_all(dir);
  fs::create_directories(dir);
  writeAll(dir / "tasks.db", db);
  if (!wal.empty()) writeAll(dir / "tasks.db-wal", wal);

  auto j = queue::TaskJournal::open({.dir = dir.string()});
  if (!j) return 0;  // refused, with its message
  auto r = (*j)->recover({.postsResult = [](const queue::TaskRecord& t) { return t.type == "create_vm"; },
                          .interruptedMessage = "the agent stopped during the task"});
  if (!r) return 0;
  for (size_t i = 1; i < r->queued.size(); ++i) {
    if (r->queued[i - 1].seq >= r->queued[i].seq) std::abort();  // order lost
  }
  for (const auto& t : r->interrupted) {
    if (t.state != queue::TaskState::Interrupted) std::abort();
  }
  // What recovery left must read back, and new tasks must go in after it.
  for (auto st : {queue::TaskState::Queued, queue::TaskState::Running}) {
    auto rows = (*j)->list(st);
    if (rows && st == queue::TaskState::Running && !rows->empty()) std::abort();  // none left running
  }
  (void)(*j)->dueResults(INT64_MAX);
  (void)(*j)->append({"after", "reboot_vm", "{}"});
  return 0;
}
