// Resolution of the configuration file path from the command line and environment.
#include "config/config_path.h"

namespace config {

std::string getConfigPath(std::span<const std::string> args, const EnvLookup& getenv) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config") return args[i + 1];
  }
  if (getenv) {
    const char* env = getenv(kConfigPathEnv);
    if (env != nullptr && *env != '\0') return env;
  }
  return kDefaultConfigPath;
}

}  // namespace config
