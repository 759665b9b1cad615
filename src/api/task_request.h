// TaskRequest, the body of POST /task, and its decoding from JSON.
//
//   util::Result<api::TaskRequest> r = api::decodeTaskRequest(body);
//   if (!r) ...;   // answered 400 "неверный JSON"
//
// The panel's JSON is read the way Go's encoding/json reads it into the
// panel's own struct:
//   - only the first JSON value of the body counts (white space before it is
//     allowed, whatever follows it is ignored); it must be complete and
//     well-formed; an empty body fails;
//   - it must be an object or null (null gives an empty request);
//   - keys match "task_id", "type", "vm_id" and "payload" without regard to
//     case; a later key overwrites an earlier one; other keys are ignored;
//   - task_id and type: a string or null (null leaves the field as it is);
//   - vm_id: a plain integer literal 0..18446744073709551615, or null;
//   - payload: an object (merged into what an earlier "payload" key gave) or
//     null (empties it); inside, any JSON, every number as a double (one too
//     large for a double fails), at most 10000 levels deep in all;
//   - invalid UTF-8 and lone surrogate escapes in strings become U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tasks/payload.h"
#include "util/result.h"

namespace api {

struct TaskRequest {
  std::string TaskID;                                 // "task_id"
  std::string Type;                                   // "type"
  uint64_t VMID = 0;                                  // "vm_id"
  tasks::Payload Payload = tasks::Payload::object();  // "payload"
};

[[nodiscard]] util::Result<TaskRequest> decodeTaskRequest(std::string_view body);

}  // namespace api
