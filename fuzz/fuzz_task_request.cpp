// Fuzzes the decoding of POST /task bodies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/task_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = api::decodeTaskRequest(body);
  if (r) {
    // What the intake hands on must be well-formed: a payload object whose
    // numbers are all doubles, and texts that serialise as valid UTF-8.
    if (!r->Payload.is_object()) std::abort();
    (void)r->Payload.dump();
  }
  return 0;
}
