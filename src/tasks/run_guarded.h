// Keeps a task handler from throwing toward the worker that runs it.
//
//   void HandleRebootVM(uint64_t, const Payload& p) {
//     RunGuarded("reboot_vm", [&] { rebootVM(p); });
//   }
// Failures the handlers expect are values and log lines of their own; this
// only catches what nobody expects (allocation failure and the like) and logs
// it with the task type in brackets.
#pragma once

#include <exception>
#include <string_view>

#include "logger/logger.h"

namespace tasks {

template <class Body>
void RunGuarded(std::string_view taskType, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    LOGF("[%s] unexpected failure: %s", taskType, e.what());
  } catch (...) {
    LOGF("[%s] unexpected failure", taskType);
  }
}

}  // namespace tasks
