// Helper of the journal crash test: appends tasks from several threads until
// it is killed, and reports each write once it is acknowledged.
//
//   queue_journal_writer <state-dir> <id-prefix> <threads>
//
// Thread t appends "<prefix>-<t>-<i>" for i = 0, 1, ...; every third task is
// then marked running and every sixth done. After each acknowledged write
// one line goes to standard output in a single write(2):
//   "A <id> <seq>", "R <id>", "D <id>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "queue/task_journal.h"

namespace {

void report(const std::string& line) {
  const std::string l = line + "\n";
  if (::write(STDOUT_FILENO, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <state-dir> <id-prefix> <threads>\n", argv[0]);
    return 2;
  }
  auto journal = queue::TaskJournal::open({.dir = argv[1]});
  if (!journal) {
    std::fprintf(stderr, "%s\n", journal.error().text().c_str());
    return 1;
  }
  const std::string prefix = argv[2];
  const int threads = std::atoi(argv[3]);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        const std::string id = prefix + "-" + std::to_string(t) + "-" + std::to_string(i);
        auto seq = (*journal)->append({id, "reboot_vm", "{\"type\":\"reboot_vm\",\"task_id\":\"" + id + "\"}"});
        if (!seq) std::_Exit(4);
        report("A " + id + " " + std::to_string(*seq));
        if (i % 3 != 0) continue;
        auto running = (*journal)->markRunning(*seq);
        if (!running || !*running) std::_Exit(5);
        report("R " + id);
        if (i % 6 != 0) continue;
        auto done = (*journal)->markDone(*seq, "success", "ok");
        if (!done || !*done) std::_Exit(6);
        report("D " + id);
      }
    });
  }
  for (auto& th : pool) th.join();  // never: the test kills the process
  return 0;
}
