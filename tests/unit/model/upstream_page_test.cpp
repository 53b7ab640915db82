/*
 * Checks how parse_raw_index turns the text of a project index into a page and which texts it
 * refuses. The tests cover the file entries, the project status, and the exact wording and
 * position of errors. Two distinctions run through them: a null or missing value against an empty
 * but present one, and a malformed value that fails the whole parse against a malformed project
 * status, which only sets a flag on a page that still parses.
 */
#include "model/upstream_page.hpp"

#include <gtest/gtest.h>

namespace marlith {
namespace {

namespace json = platform::json;

// The placeholder is not valid JSON, so a missing document cannot compare equal to a stored one
// such as false.
std::string compact(const std::optional<json::Document>& d) { return d ? json::to_compact(d->root()) : "<absent>"; }

TEST(UpstreamPage, Files) {
  // The second entry repeats sha256 inside hashes, where the last value wins ("AB", then "cd"),
  // and has an unknown member that is ignored. The third gives its fields by position and may stop
  // early: its seventh element, true, is yanked. The blank and newline at the end are accepted.
  auto page = parse_raw_index(
      "{\"meta\":{\"api-version\":\"9.9\"},\"name\":\"demo\",\"versions\":[\"1.0\"],\"files\":["
      "{\"filename\":\"demo-1.0.tar.gz\",\"url\":\"https://x/demo-1.0.tar.gz\"},"
      "{\"filename\":\"demo-1.0-py3-none-any.whl\",\"url\":\"u\",\"hashes\":{\"sha256\":\"AB\",\"md5\":\"m\",\"sha256\":\"cd\"},"
      "\"size\":0,\"upload-time\":\"not a time\",\"requires-python\":\">=3\",\"yanked\":\"\",\"core-metadata\":false,"
      "\"dist-info-metadata\":{\"sha256\":\"ef\"},\"provenance\":\"p\",\"data-dist-info-metadata\":true,\"future\":[1]},"
      "[\"demo-1.0.tar.gz\",\"u2\",{},null,null,null,true],"
      "{\"filename\":\"x\",\"url\":\"y\",\"size\":null,\"core-metadata\":null,\"upload-time\":null}]} \n");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->files.size(), 4u);
  const SimpleFile& plain = page->files[0];
  EXPECT_EQ(plain.filename, "demo-1.0.tar.gz");
  EXPECT_TRUE(plain.hashes.empty());
  EXPECT_FALSE(plain.yanked.is_yanked());
  EXPECT_FALSE(plain.size || plain.upload_time || plain.requires_python || plain.provenance);
  EXPECT_EQ(compact(plain.core_metadata), "<absent>");

  const SimpleFile& full = page->files[1];
  EXPECT_EQ(full.hashes, (std::map<std::string, std::string>{{"md5", "m"}, {"sha256", "cd"}}));
  // A size of 0 must stay distinct from no size; an empty optional would not equal 0u.
  EXPECT_EQ(full.size, 0u);
  EXPECT_EQ(full.upload_time, "not a time");
  EXPECT_EQ(full.requires_python, ">=3");
  EXPECT_EQ(full.yanked, Yanked::reason(""));
  // A false is kept as a document, whereas the null in the last entry reads as absent.
  EXPECT_EQ(compact(full.core_metadata), "false");
  EXPECT_EQ(compact(full.dist_info_metadata), "{\"sha256\":\"ef\"}");
  EXPECT_EQ(full.provenance, "p");

  EXPECT_EQ(page->files[2].filename, "demo-1.0.tar.gz");  // duplicates stay
  EXPECT_EQ(page->files[2].yanked, Yanked::flag(true));
  EXPECT_FALSE(page->files[3].size);
  EXPECT_EQ(compact(page->files[3].core_metadata), "<absent>");
  EXPECT_FALSE(page->status);
  EXPECT_FALSE(page->status_unreadable);
}

TEST(UpstreamPage, ProjectStatus) {
  using enum ProjectStatus;
  struct Case {
    std::string_view body;
    std::optional<ProjectStatusDoc> status;
    bool unreadable;
  };
  // A null status counts as none, not as unreadable. A repeated key takes its last value, so
  // "gone" followed by "deprecated" is readable, while "gone" alone is not. Both the page and the
  // status may be arrays read by position; a status array with a third element is unreadable.
  const Case cases[] = {
      {"{}", std::nullopt, false},
      {"[]", std::nullopt, false},
      {"{\"project-status\":null}", std::nullopt, false},
      {"{\"project-status\":{\"status\":\"archived\"}}", ProjectStatusDoc{Archived, std::nullopt}, false},
      {"{\"project-status\":{\"status\":\"quarantined\",\"reason\":\"bad\",\"x\":1}}",
       ProjectStatusDoc{Quarantined, "bad"}, false},
      {"{\"project-status\":{\"status\":\"gone\",\"status\":\"deprecated\"}}",
       ProjectStatusDoc{Deprecated, std::nullopt}, false},
      {"{\"project-status\":[\"active\",\"r\"]}", ProjectStatusDoc{Active, "r"}, false},
      {"{\"project-status\":{\"reason\":\"only\"}}", std::nullopt, true},
      {"{\"project-status\":{\"status\":\"gone\"}}", std::nullopt, true},
      {"{\"project-status\":{\"status\":\"active\",\"reason\":1}}", std::nullopt, true},
      {"{\"project-status\":\"archived\"}", std::nullopt, true},
      {"{\"project-status\":[\"active\",null,null]}", std::nullopt, true},
      {"[[],{\"status\":\"archived\"}]", ProjectStatusDoc{Archived, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    auto page = parse_raw_index(c.body);
    ASSERT_TRUE(page) << c.body << ": " << page.error().message();
    EXPECT_EQ(page->status, c.status) << c.body;
    EXPECT_EQ(page->status_unreadable, c.unreadable) << c.body;
  }
}

TEST(UpstreamPage, Refusals) {
  // The fixed part is 35 characters long, so added members start at column 36; with a size of -1
  // the digit lands on the expected column 45.
  auto with_file = [](std::string_view members) {
    return "{\"files\":[{\"filename\":\"f\",\"url\":\"u\"" + std::string(members) + "}]}";
  };
  struct Case {
    // Owns its text because with_file returns a temporary string, which a view would outlive.
    std::string body;
    std::string_view message;
  };
  // Unlike a key inside hashes, a repeated struct field is an error. In the last case 9 characters
  // precede the brackets, so column 136 is the 127th bracket: with the outer object, the 128th
  // level of nesting is refused.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n", "EOF while parsing a value at line 2 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"page\"", "invalid type: string \"page\", expected struct RawIndex at line 1 column 6"},
      {"{\"files\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
      {"{\"files\":[],\"files\":[]}", "duplicate field `files` at line 1 column 19"},
      {"{\"files\":[1]}", "invalid type: integer `1`, expected struct SimpleFile at line 1 column 11"},
      {"{\"files\":[{\"url\":\"u\"}]}", "missing field `filename` at line 1 column 21"},
      {"{\"files\":[{\"filename\":\"f\"}]}", "missing field `url` at line 1 column 26"},
      {"{\"files\":[[]]}", "invalid length 0, expected struct SimpleFile with 10 elements at line 1 column 12"},
      {"{\"files\":[[\"f\"]]}", "invalid length 1, expected struct SimpleFile with 10 elements at line 1 column 15"},
      {"{\"files\":[[\"f\",\"u\",{},null,null,null,false,null,null,null,null]]}",
       "trailing characters at line 1 column 59"},
      {with_file(",\"yanked\":null"), "data did not match any variant of untagged enum Yanked at line 1 column 50"},
      {with_file(",\"size\":-1"), "invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {with_file(",\"size\":1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
      {with_file(",\"size\":18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 63"},
      {with_file(",\"hashes\":{\"sha256\":1}"), "invalid type: integer `1`, expected a string at line 1 column 56"},
      {with_file(",\"hashes\":null"), "invalid type: null, expected a map at line 1 column 49"},
      {with_file(",\"url\":\"v\""), "duplicate field `url` at line 1 column 41"},
      {with_file(",\"provenance\":true"), "invalid type: boolean `true`, expected a string at line 1 column 53"},
      {"{\"files\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 136"},
  };
  for (const auto& c : cases) {
    auto page = parse_raw_index(c.body);
    ASSERT_FALSE(page) << c.body;
    EXPECT_EQ(page.error().message(), c.message) << c.body;
  }
}

}  // namespace
}  // namespace marlith
