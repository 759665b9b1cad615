// Which configuration file is chosen from the command line and AGENT_CONFIG_PATH.
#include "config/config_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// One resolution scenario: the command-line words, what the fake environment returns for
// AGENT_CONFIG_PATH, and the path getConfigPath must return.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> env;  // AGENT_CONFIG_PATH; nullopt = unset
  std::string want;
};

TEST(GetConfigPath, ResolutionOrder) {
  const std::string def = config::kDefaultConfigPath;
  // The rows fix the order: the first --config with a following word wins, even if that word is
  // empty or starts with dashes; otherwise a non-empty AGENT_CONFIG_PATH; otherwise the default.
  const Case cases[] = {
      {"nothing given", {}, std::nullopt, def},
      {"option", {"--config", "/a.yml"}, std::nullopt, "/a.yml"},
      {"option beats env", {"--config", "a.yml"}, "/env.yml", "a.yml"},
      {"first option wins", {"--config", "A", "--config", "B"}, std::nullopt, "A"},
      {"option value is the word --config", {"--config", "--config", "B"}, std::nullopt, "--config"},
      {"option value starting with dashes", {"--config", "-x"}, std::nullopt, "-x"},
      {"empty option value, env not consulted", {"--config", ""}, "/env.yml", ""},
      {"trailing option ignored, env used", {"x", "--config"}, "/env.yml", "/env.yml"},
      {"trailing option ignored, default used", {"--config"}, std::nullopt, def},
      {"equals form is an ordinary word", {"--config=/a.yml"}, std::nullopt, def},
      {"equals form, env used", {"--config=/a.yml"}, "/env.yml", "/env.yml"},
      {"other words ignored", {"-v", "serve", "--config", "p", "q"}, std::nullopt, "p"},
      {"option in the middle", {"a", "b", "--config", "c.yml", "d"}, std::nullopt, "c.yml"},
      {"case matters", {"--Config", "a"}, std::nullopt, def},
      {"env", {}, "rel/agent.yml", "rel/agent.yml"},
      {"empty env counts as unset", {}, "", def},
  };
  for (const Case& c : cases) {
    std::vector<const char*> asked;
    // Stands in for getenv so the real environment is never read; it records each name asked for
    // and answers only AGENT_CONFIG_PATH, with a null pointer when the row leaves it unset.
    auto getenv = [&](const char* name) -> const char* {
      asked.push_back(name);
      if (std::string(name) != "AGENT_CONFIG_PATH" || !c.env) return nullptr;
      return c.env->c_str();
    };
    EXPECT_EQ(config::getConfigPath(c.args, getenv), c.want) << c.name;
    // Asking for any other variable fails the row; an empty list also passes, so this does not
    // require the variable to be read.
    for (const char* n : asked) EXPECT_STREQ(n, "AGENT_CONFIG_PATH") << c.name;
  }
}

}  // namespace
