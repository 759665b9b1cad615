// What the agent is asked to do on its command line.
//
//   agent [--config PATH]                    serve (the unit's way)
//   agent --check-config [--config PATH]     check the configuration, then exit
//   agent --version                          print the versions, then exit
//   agent --help                             print the usage, then exit
//
// Only these exact words act; every other word is ignored, as it always was.
// The word after "--config" is the path, whatever it holds ("--config
// --help" names a file called --help). With several of them, --help wins
// over --version, which wins over --check-config.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace config {

enum class Command { kServe, kCheckConfig, kVersion, kHelp };

// `args` are the words after the program name.
Command commandOf(std::span<const std::string> args);

// The text of --help.
std::string_view usage();

}  // namespace config
