// The texts an operator reads, byte for byte: the help of the commands that take option
// tables and the `config init` template. A change to an option shows here as a change of
// its text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/config_template.hpp"
#include "support/command_line.hpp"

namespace marlith {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(MARLITH_FIXTURES) / "cli" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every command that takes an option table, the shared groups included.
TEST(HelpGolden, CommandHelpIsUnchanged) {
  struct Case {
    std::vector<std::string> argv;
    std::string file;
  };
  const Case cases[] = {
      {{"serve", "--help"}, "serve-help.txt"},
      {{"serve", "-h"}, "serve-help-short.txt"},
      {{"sync", "--help"}, "sync-help.txt"},
      {{"sync", "-h"}, "sync-help-short.txt"},
      {{"verify-index", "--help"}, "verify-index-help.txt"},
      {{"verify-index", "-h"}, "verify-index-help-short.txt"},
      {{"rebuild-index", "--help"}, "rebuild-index-help.txt"},
      {{"rebuild-index", "-h"}, "rebuild-index-help-short.txt"},
      {{"verify-chain", "--help"}, "verify-chain-help.txt"},
      {{"verify-chain", "-h"}, "verify-chain-help-short.txt"},
      {{"origin", "release", "--help"}, "origin-release-help.txt"},
      {{"origin", "release", "-h"}, "origin-release-help-short.txt"},
      {{"buckets", "migrate", "--help"}, "buckets-migrate-help.txt"},
      {{"buckets", "migrate", "-h"}, "buckets-migrate-help-short.txt"},
      {{"healthcheck", "--help"}, "healthcheck-help.txt"},
      {{"healthcheck", "-h"}, "healthcheck-help-short.txt"},
      {{"create-token", "--help"}, "create-token-help.txt"},
      {{"create-token", "-h"}, "create-token-help-short.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = testing::parse_args(c.argv);
    ASSERT_FALSE(m);
    ASSERT_EQ(m.error().kind(), platform::cli::ParseErrorKind::DisplayHelp);
    EXPECT_EQ(m.error().text(), fixture(c.file));
  }
}

TEST(HelpGolden, ConfigTemplateIsUnchanged) { EXPECT_EQ(config_template(), fixture("config-init.toml")); }

}  // namespace
}  // namespace marlith
