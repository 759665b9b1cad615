// What a task came to, for the task journal and GET /tasks/{id}: success or
// error, and the text of the log line that says what happened.
//
//   return LOGF_OUTCOME(true, "[reboot_vm] VM %s перезапущена", name);  // logs it, returns it
//
// The line is logged exactly as LOGF would log it, with the caller's
// position.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "logger/logger.h"
#include "util/format.h"

namespace tasks {

struct Outcome {
  bool ok = false;
  std::string message;
};

template <class... A>
Outcome loggedOutcome(logger::Position position, bool ok, std::string_view format, const A&... args) {
  std::string text = util::format(format, args...);
  logger::writeLine(position, text);
  return Outcome{ok, std::move(text)};
}

}  // namespace tasks

#define LOGF_OUTCOME(ok, format, ...) \
  ::tasks::loggedOutcome(LOGGER_POSITION, ok, format __VA_OPT__(, ) __VA_ARGS__)
