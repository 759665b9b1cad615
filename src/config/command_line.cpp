// The command-line words that ask for something other than serving.
#include "config/command_line.h"

#include <algorithm>

namespace config {

// The commands are ordered kServe < kCheckConfig < kVersion < kHelp, and std::max keeps the
// strongest seen, so the order of the words does not matter. "--check-config --version" and
// "--version --check-config" both give kVersion. --help is the highest, so it is assigned
// directly.
Command commandOf(std::span<const std::string> args) {
  Command cmd = Command::kServe;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--config") {
      // Skipping the next word keeps "--config --help" from asking for help. When "--config" is
      // the last word, i moves past the end and the loop stops.
      ++i;  // its path, whatever it says
    } else if (w == "--help") {
      cmd = Command::kHelp;
    } else if (w == "--version") {
      cmd = std::max(cmd, Command::kVersion);
    } else if (w == "--check-config") {
      cmd = std::max(cmd, Command::kCheckConfig);
    }
  }
  return cmd;
}

// The text is a string literal, so the returned view stays valid for the whole program.
std::string_view usage() {
  return "Usage: agent [--config PATH]\n"
         "       agent --check-config [--config PATH]\n"
         "       agent --version\n"
         "       agent --help\n"
         "\n"
         "The hypervisor-host agent: serves the panel's HTTP API (GET /ping, POST /task,\n"
         "POST /upload_os, DELETE /delete_os/NAME, GET /metrics) and runs the VM tasks\n"
         "through libvirt on qemu:///system.\n"
         "\n"
         "  --config PATH    the configuration file; without it $AGENT_CONFIG_PATH,\n"
         "                   else /usr/local/agent/agent.yml\n"
         "  --check-config   read and check the configuration, print \"configuration OK\"\n"
         "                   or what is wrong, exit with 0 or 1; opens neither the log\n"
         "                   nor the port\n"
         "  --version        the agent's version and the libvirt library's\n"
         "  --help           this text\n"
         "\n"
         "Other words are ignored.\n";
}

}  // namespace config
