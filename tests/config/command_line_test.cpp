// Which command the words of the command line ask for.
#include "config/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config {
namespace {

TEST(CommandOf, OnlyTheExactWordsAct) {
  struct Case {
    std::vector<std::string> args;
    Command want;
  } cases[] = {
      {{}, Command::kServe},
      {{"--config", "agent.yml"}, Command::kServe},
      {{"-h", "-v", "help", "--Help", "--version=1", "--check"}, Command::kServe},
      {{"--help"}, Command::kHelp},
      {{"--version"}, Command::kVersion},
      {{"--check-config"}, Command::kCheckConfig},
      {{"--check-config", "--config", "agent.yml"}, Command::kCheckConfig},
      {{"--config", "agent.yml", "--check-config"}, Command::kCheckConfig},
      // The word after --config is a path, whatever it says.
      {{"--config", "--help"}, Command::kServe},
      {{"--config", "--version", "--check-config"}, Command::kCheckConfig},
      // --help wins over --version, which wins over --check-config.
      {{"--check-config", "--version"}, Command::kVersion},
      {{"--version", "--help", "--check-config"}, Command::kHelp},
      // A --config that is the last word takes nothing with it.
      {{"--version", "--config"}, Command::kVersion},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const auto& a : c.args) words += "[" + a + "]";
    EXPECT_EQ(commandOf(c.args), c.want) << words;
  }
}

TEST(Usage, NamesEveryOption) {
  const std::string text(usage());
  for (const char* word : {"--config PATH", "--check-config", "--version", "--help", "configuration OK"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace config
