// GET /tasks/:task_id: what became of a task, from the task journal.
//
//   router.handle("GET", "/tasks/:task_id", api::taskStatusHandler(journal));
//
// 200 {"accepted_at":"2026-12-17T14:29:10.123Z","finished_at":null,
//      "message":"","outcome":"","state":"queued","task_id":"t-1","type":"reboot_vm"}
// for the latest task with that id; 404 {"error":"задача не найдена"} for an
// id the journal does not know (tasks sent without a task_id are never
// found); 500 when the journal cannot be read. Times are RFC 3339 in UTC with
// milliseconds; finished_at is the moment the task became done or
// interrupted, null before. A create_vm success shows
// "root=*** vnc_pass=*** vnc_port=N", never the passwords.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/http.h"
#include "queue/task_journal.h"

namespace api {

// "2026-12-17T14:29:10.123Z" for Unix time in milliseconds.
std::string rfc3339UTC(int64_t unixMs);

Handler taskStatusHandler(std::shared_ptr<queue::TaskJournal> journal);

}  // namespace api
