// Running an external command found through PATH, with its standard output
// and standard error collected together.
//
//   auto out = util::CombinedOutput("cloud-localds", {iso, userData, metaData});
//   if (!out) {
//     out.error().text();    // "exit status 1", "signal: killed",
//                            // "exec: \"cloud-localds\": executable file not found in $PATH"
//     out.error().output;    // what the command wrote before it ended
//   }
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

struct CommandError {
  std::string reason;  // why it did not succeed, in the texts shown above
  std::string output;  // stdout and stderr, interleaved as written
  const std::string& text() const { return reason; }
};

// The executable that PATH gives for `file` (used as it is when it holds a
// "/"). Errors: exec: "NAME": executable file not found in $PATH, or
// exec: "NAME": cannot run executable found relative to current directory.
[[nodiscard]] Result<std::string> LookPath(std::string_view file);

// Runs `file` with `args` and gives its combined output when it exits 0.
[[nodiscard]] Result<std::string, CommandError> CombinedOutput(std::string_view file,
                                                               const std::vector<std::string>& args);

// The system's word for a signal: "killed", "terminated", "segmentation
// fault", ...; "signal N" for one without a name.
std::string SignalName(int sig);

// How a process ended, from its wait status: "exit status N", or
// "signal: NAME" with " (core dumped)" when it dumped core.
std::string WaitStatusText(int status);

}  // namespace util
