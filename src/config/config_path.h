// Which configuration file the agent reads.
//
//   std::vector<std::string> args(argv + 1, argv + argc);
//   std::string path = config::getConfigPath(args, std::getenv);
//
// "--config PATH" on the command line wins (the first "--config" that has a
// word after it, whatever that word holds); else AGENT_CONFIG_PATH when it is
// set and not empty; else the default path. Other words are ignored.
#pragma once

#include <functional>
#include <span>
#include <string>

namespace config {

inline constexpr const char kDefaultConfigPath[] = "/usr/local/agent/agent.yml";
inline constexpr const char kConfigPathEnv[] = "AGENT_CONFIG_PATH";

// Looks up an environment variable; nullptr when it is unset.
using EnvLookup = std::function<const char*(const char* name)>;

// `args` are the command-line words after the program name.
std::string getConfigPath(std::span<const std::string> args, const EnvLookup& getenv);

}  // namespace config
