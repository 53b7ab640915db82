#include "cli/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace marlith {
namespace {

using Env = std::map<std::string, std::string>;

class LogFormatSettling : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marlith-app-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(std::string_view content) {
    auto path = dir_ / fmt::format("c{}.toml", n_++);
    std::ofstream(path) << content;
    return path.string();
  }

  // Parses like the program does and settles the format.
  Result<LogFormat> settle(const std::vector<std::string>& argv, const Env& env = {}) {
    cli::EnvLookup lookup = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto m = cli::parse(cli_command(), argv, lookup);
    EXPECT_TRUE(m) << m.error().text();
    cli::Matches copy = *m;
    auto c = read_cli(copy);
    EXPECT_TRUE(c);
    return settle_log_format(*c, *m);
  }

  std::filesystem::path dir_;
  int n_ = 0;
};

TEST_F(LogFormatSettling, PrecedenceAndFileValues) {
  struct Case {
    std::string content;                     // of the file named by --config
    std::vector<std::string> before, after;  // arguments around "--config FILE"
    Env env;
    Result<LogFormat> expect;
  };
  const Case cases[] = {
      {"log-format = \"JSON\"\n", {"serve"}, {}, {}, LogFormat::Json},
      {"log-format = \"json\"\n", {}, {}, {}, LogFormat::Json},
      {"log-format = \"Text\"\n", {"sync"}, {}, {}, LogFormat::Text},
      {"log-format = \"json\"\n", {"serve"}, {"--log-format", "text"}, {}, LogFormat::Text},
      {"log-format = \"json\"\n", {"serve"}, {}, {{"MARLITH_LOG_FORMAT", "text"}}, LogFormat::Text},
      {"log-format = \"text\"\n", {"--log-format", "json", "serve"}, {}, {}, LogFormat::Json},
      {"log-format = \"xml\"\n", {"config", "init"}, {}, {}, LogFormat::Text},
      {"log-format = \"xml\"\n", {"serve"}, {"--log-format", "json"}, {}, LogFormat::Json},
      {"log-format = \"xml\"\n", {"serve"}, {}, {}, fail("log-format: invalid variant: xml")},
      {"log-format = \"xml\"\n", {}, {}, {}, fail("log-format: invalid variant: xml")},
      {"log-format = \" json\"\n", {"serve"}, {}, {}, fail("log-format: invalid variant:  json")},
      {"log-format = [\n", {"serve"}, {}, {}, LogFormat::Text},
      {"log-format = 7\n", {"serve"}, {}, {}, LogFormat::Text},
      {"[serve]\nlog-format = \"json\"\n", {"serve"}, {}, {}, LogFormat::Text},
      {"", {"serve"}, {}, {}, LogFormat::Text},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.before;
    argv.push_back("--config");
    argv.push_back(file(c.content));
    argv.insert(argv.end(), c.after.begin(), c.after.end());
    SCOPED_TRACE(fmt::format("{} | {}", c.content, fmt::join(argv, " ")));
    auto r = settle(argv, c.env);
    ASSERT_EQ(r.has_value(), c.expect.has_value()) << (r ? "" : r.error().report());
    if (r) EXPECT_EQ(*r, *c.expect);
    else EXPECT_EQ(r.error().chain(), c.expect.error().chain());
  }
}

TEST_F(LogFormatSettling, UnreadableFileNamesIt) {
  std::string missing = (dir_ / "absent.toml").string();
  auto r = settle({"serve", "--config", missing});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading config " + missing);
  EXPECT_EQ(r.error().causes().size(), 1u);
  // `config` never reads the file, and an explicit format skips it too.
  EXPECT_EQ(settle({"config", "init", "--config", missing}), LogFormat::Text);
  EXPECT_EQ(settle({"serve", "--config", missing}, {{"MARLITH_LOG_FORMAT", "json"}}), LogFormat::Json);
}

}  // namespace
}  // namespace marlith
