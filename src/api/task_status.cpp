// GET /tasks/:task_id over the task journal.
#include "api/task_status.h"

#include <ctime>
#include <utility>

#include "logger/logger.h"
#include "util/format.h"

namespace api {

std::string rfc3339UTC(int64_t unixMs) {
  int64_t secs = unixMs / 1000;
  int64_t ms = unixMs % 1000;
  if (ms < 0) ms += 1000, --secs;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

Handler taskStatusHandler(std::shared_ptr<queue::TaskJournal> journal) {
  return [journal = std::move(journal)](Request& req, Response& resp) {
    // An empty id gets the same 404 as an unknown one and never reaches the journal.
    const std::string id(req.param("task_id"));
    if (id.empty()) {
      resp.json(404, {{"error", "задача не найдена"}});
      return;
    }
    // The result has two layers. A failed lookup means the journal could not be read, which is
    // logged and answered with 500. A successful lookup holding nothing means no such task, which
    // is answered with 404.
    auto found = journal->find(id);
    if (!found) {
      LOGF("GET /tasks: журнал задач недоступен: %v", found.error());
      resp.json(500, {{"error", "журнал задач недоступен"}});
      return;
    }
    if (!*found) {
      resp.json(404, {{"error", "задача не найдена"}});
      return;
    }
    const queue::TaskRecord& t = **found;
    // finished_at starts as JSON null and is replaced only when the record carries a finish time.
    nlohmann::json answer = {{"task_id", t.taskID},
                             {"type", t.type},
                             {"state", std::string(queue::stateName(t.state))},
                             {"outcome", t.outcome},
                             {"message", t.message},
                             {"accepted_at", rfc3339UTC(t.acceptedAtMs)},
                             {"finished_at", nullptr}};
    if (t.finishedAtMs) answer["finished_at"] = rfc3339UTC(*t.finishedAtMs);
    resp.json(200, answer);
  };
}

}  // namespace api
