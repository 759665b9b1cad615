// Running an external command found through PATH, with its standard output
// and standard error collected together.
//
//   util::CommandOutput run = util::combinedOutput("cloud-localds", {iso, userData, metaData});
//   if (!run.status) {
//     run.status.error().text();  // "exit status 1", "signal: killed",
//                                 // "exec: \"cloud-localds\": executable file not found in $PATH"
//   }
//   run.output;                   // what the command wrote, whatever the outcome
//
// The command gets argv as given (no shell), standard input from /dev/null,
// the agent's environment and working directory, and default signal
// dispositions with nothing blocked. The call waits for it to end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

// How a command ended and what it wrote.
struct CommandOutput {
  std::string output;  // stdout and stderr, interleaved as written
  Status status;       // ok for exit status 0; else why not, in the texts shown above
};

// The executable that PATH gives for `file` (used as it is when it holds a
// "/"). Errors: exec: "NAME": executable file not found in $PATH, or
// exec: "NAME": cannot run executable found relative to current directory.
[[nodiscard]] Result<std::string> lookPath(std::string_view file);

// Runs `file` with `args` and waits for it to end.
[[nodiscard]] CommandOutput combinedOutput(std::string_view file, const std::vector<std::string>& args);

// The system's word for a signal: "killed", "terminated", "segmentation
// fault", ...; "signal N" for one without a name.
std::string signalName(int sig);

// How a process ended, from its wait status: "exit status N", or
// "signal: NAME" with " (core dumped)" when it dumped core.
std::string waitStatusText(int status);

}  // namespace util
