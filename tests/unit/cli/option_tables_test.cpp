// Every row of every option table reaches the four places built from it: the command
// line of each command that takes it, the file reader of its table, the template, and
// (the other way round) nothing the reader or the template knows lacks a row.
#include "config/shared_options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/config_template.hpp"
#include "config/file.hpp"
#include "config/serve_options.hpp"
#include "config/sync_options.hpp"
#include "cli/declared_keys.hpp"

namespace marlith {
namespace {

// One row as the checks see it, whatever its table.
struct RowView {
  std::string id;
  cli::ArgSpec spec;
  std::string key;     // empty: never read from the file
  std::string sample;  // a TOML value of the key's type
  bool shown;          // has template text
};

template <typename Row>
RowView view(const Row& o) {
  std::string sample = std::visit(
      [](auto m) -> std::string {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::monostate>) {
          return {};
        } else {
          using T = std::remove_cvref_t<decltype(std::declval<typename Row::File&>().*m)>;
          if constexpr (std::is_same_v<T, std::optional<bool>>) return "true";
          else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) return "[\"x\"]";
          else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                             std::is_same_v<T, std::optional<std::filesystem::path>>)
            return "\"x\"";
          else return "7";
        }
      },
      o.file);
  return {o.id(), o.arg.spec(), o.file_key(), std::move(sample), o.template_text.has_value()};
}

template <typename Row>
std::vector<RowView> views(const std::vector<Row>& rows) {
  std::vector<RowView> out;
  for (const Row& o : rows) out.push_back(view(o));
  return out;
}

// One table and where its rows must stand.
struct Table {
  std::string name;
  std::vector<std::vector<std::string>> commands;  // paths of subcommands
  std::string file_table;                          // "" for the top level
  std::vector<RowView> rows;
};

std::vector<Table> tables() {
  std::vector<RowView> serve;
  for (const ServeOption* o : serve_options()) serve.push_back(view(*o));
  std::vector<RowView> sync;
  for (const SyncOption* o : sync_options()) sync.push_back(view(*o));
  return {
      {"serve", {{"serve"}}, "serve", std::move(serve)},
      {"storage",
       {{"serve"},
        {"verify-index"},
        {"rebuild-index"},
        {"verify-chain"},
        {"origin", "release"},
        {"buckets", "migrate"}},
       "serve",
       views(storage_option_table())},
      {"private names", {{"serve"}, {"sync"}}, "", views(private_option_table())},
      {"mirror filters", {{"serve"}, {"sync"}}, "mirror", views(mirror_option_table())},
      {"sync", {{"sync"}}, "sync", std::move(sync)},
  };
}

// Null when a name on the path is no subcommand.
const cli::Command* find_command(const cli::Command& top, const std::vector<std::string>& path) {
  const cli::Command* c = &top;
  for (const std::string& name : path)
    if (c) c = c->find_subcommand(name);
  return c;
}

// The commented-out key lines of the template, by table.
std::map<std::string, std::set<std::string>> template_keys() {
  std::map<std::string, std::set<std::string>> out;
  static const std::regex kKeyLine(R"(^# ([a-z0-9-]+) = .*$)");
  std::string_view text = config_template();
  std::string table;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    std::string line(text.substr(start, end - start));
    if (line.starts_with('[')) table = line.substr(1, line.find(']') - 1);
    std::smatch m;
    if (std::regex_match(line, m, kKeyLine)) out[table].insert(m[1]);
    start = end + 2;
  }
  return out;
}

// The keys the reader declares in a table.
std::set<std::string> declared_key_set(const std::string& table) {
  const auto keys = testing::declared_keys(table);
  return {keys.begin(), keys.end()};
}

const config::KeyPositions& positions(const config::ConfigFile& f, const std::string& table) {
  return table.empty()      ? f.positions
         : table == "serve" ? f.serve.positions
         : table == "sync"  ? f.sync.positions
                            : f.mirror.positions;
}

TEST(OptionTables, EveryRowStandsInTheCommandsTheReaderAndTheTemplate) {
  const cli::Command top = cli_command();
  const auto in_template = template_keys();
  for (const Table& t : tables()) {
    SCOPED_TRACE(t.name);
    ASSERT_FALSE(t.rows.empty());
    for (const RowView& row : t.rows) {
      SCOPED_TRACE(row.id);
      for (const auto& path : t.commands) {
        const cli::Command* command = find_command(top, path);
        ASSERT_NE(command, nullptr) << path.back();
        SCOPED_TRACE(command->name());
        const cli::Arg* defined = nullptr;
        for (const cli::Arg& a : command->args())
          if (a.id() == row.id) defined = &a;
        ASSERT_NE(defined, nullptr) << "not defined";
        EXPECT_EQ(defined->spec().long_flag, row.spec.long_flag);
        EXPECT_EQ(defined->spec().env, row.spec.env);
        EXPECT_EQ(defined->spec().help, row.spec.help);
        EXPECT_EQ(defined->spec().default_value, row.spec.default_value);
      }
      if (row.key.empty()) {
        // Never read from the file, and never shown in the template.
        auto r = config::decode_config_file(
            fmt::format("{}{} = \"x\"\n", t.file_table.empty() ? "" : "[" + t.file_table + "]\n", row.spec.long_flag));
        EXPECT_FALSE(r) << "read from the file";
        EXPECT_FALSE(row.shown) << "template text for a key the file never has";
        EXPECT_FALSE(in_template.contains(t.file_table) && in_template.at(t.file_table).contains(row.spec.long_flag));
        continue;
      }
      auto r = config::decode_config_file(
          fmt::format("{}{} = {}\n", t.file_table.empty() ? "" : "[" + t.file_table + "]\n", row.key, row.sample));
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(positions(*r, t.file_table).find(row.key)) << "the reader does not fill " << row.key;
      // No row of the file is left out of the template.
      EXPECT_TRUE(row.shown) << "no template text";
      ASSERT_TRUE(in_template.contains(t.file_table));
      EXPECT_TRUE(in_template.at(t.file_table).contains(row.key)) << "the template does not show " << row.key;
    }
  }
}

TEST(OptionTables, EveryKeyOfTheReaderAndTheTemplateHasARow) {
  // Keys that are not options: the tables themselves, the per-bucket tables, the
  // top-level log format (an option of the whole program) and the deprecated [sync]
  // spellings of the private patterns, still read for old files.
  const std::map<std::string, std::set<std::string>> not_rows = {
      {"", {"log-format", "mirror", "serve", "sync"}},
      {"serve", {"bucket"}},
      {"sync", {"private-patterns", "private-patterns-from"}},
  };
  std::map<std::string, std::set<std::string>> row_keys;
  for (const Table& t : tables())
    for (const RowView& row : t.rows)
      if (!row.key.empty()) row_keys[t.file_table].insert(row.key);
  const auto in_template = template_keys();
  for (const std::string table : {"", "serve", "mirror", "sync"}) {
    SCOPED_TRACE("[" + table + "]");
    std::set<std::string> expected = row_keys[table];
    std::set<std::string> declared = declared_key_set(table);
    std::set<std::string> shown = in_template.contains(table) ? in_template.at(table) : std::set<std::string>{};
    if (auto it = not_rows.find(table); it != not_rows.end()) {
      for (const std::string& key : it->second) {
        declared.erase(key);
        shown.erase(key);
      }
    }
    EXPECT_EQ(declared, expected) << "the reader";
    EXPECT_EQ(shown, expected) << "the template";
  }
}

}  // namespace
}  // namespace marlith
