/*
 * Checks the readers for two kinds of JSON listing: the stored index views, global and per
 * project, and the package lists of a pypicloud server. Accepted bodies are compared as whole
 * vectors, so order and repeated entries count, and members the readers have no use for are
 * skipped. Refused bodies pass through refusal while the case tables are being built, which leaves
 * plain string comparisons for the loops. The expected messages include line and column, so
 * editing a body usually moves the numbers beside it.
 */
#include "model/listings.hpp"

#include <gtest/gtest.h>

namespace marlith {
namespace {

// A template because the readers return results of different types. The marker makes a body that
// is wrongly accepted show up as a readable mismatch.
template <typename T>
std::string refusal(const Result<T>& r) {
  return r ? std::string("<decoded>") : r.error().message();
}

TEST(Listings, StoredViews) {
  // Objects and one-element arrays may be mixed in one list, and the second "a" is kept, so the
  // reader does not remove duplicates.
  auto names = parse_global_index(
      "{\"meta\":{\"api-version\":\"1.4\"},\"projects\":[{\"name\":\"a\",\"url\":\"/simple/a/\"},[\"b\"],{\"name\":\"a\"}]}");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<Project>{{"a"}, {"b"}, {"a"}}));
  EXPECT_EQ(parse_global_index("{\"projects\":[]}"), std::vector<Project>{});

  // The file entries are reduced to their names; hashes, versions and the project status are
  // present to show that they do no harm.
  auto files = parse_project_view_files(
      "{\"meta\":{},\"name\":\"demo\",\"project-status\":{\"status\":\"active\"},\"versions\":[\"1.0\"],"
      "\"files\":[{\"filename\":\"demo-1.0.tar.gz\",\"hashes\":{}}]}");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (std::vector<File>{{"demo-1.0.tar.gz"}}));

  struct Case {
    std::string got;
    std::string_view expected;
  };
  // In [[[]]] the outer array is the view, the next one its files and the innermost a File without
  // elements, which fails at its closing bracket in column 4. A one-field struct given two
  // elements fails at the second instead. A repeated files key is refused even though both lists
  // are equal.
  const Case cases[] = {
      {refusal(parse_global_index("{}")), "missing field `projects` at line 1 column 2"},
      {refusal(parse_global_index("{\"projects\":[{\"url\":\"/x\"}]}")), "missing field `name` at line 1 column 25"},
      {refusal(parse_global_index("{\"projects\":[null]}")),
       "invalid type: null, expected struct Project at line 1 column 17"},
      {refusal(parse_global_index("{\"projects\":{}}")), "invalid type: map, expected a sequence at line 1 column 12"},
      {refusal(parse_global_index("{\"projects\":[{\"name\":null}]}")),
       "invalid type: null, expected a string at line 1 column 25"},
      {refusal(parse_global_index("{\"projects\":[[]]}")),
       "invalid length 0, expected struct Project with 1 element at line 1 column 15"},
      {refusal(parse_global_index("{\"projects\":[[\"a\",\"b\"]]}")), "trailing characters at line 1 column 19"},
      {refusal(parse_global_index("[]")), "invalid length 0, expected struct Global with 1 element at line 1 column 2"},
      {refusal(parse_project_view_files("{\"name\":\"demo\"}")), "missing field `files` at line 1 column 15"},
      {refusal(parse_project_view_files("[[[]]]")),
       "invalid length 0, expected struct File with 1 element at line 1 column 4"},
      {refusal(parse_project_view_files("{\"files\":[],\"files\":[]}")), "duplicate field `files` at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Listings, PypicloudRecords) {
  // Names come back as the server wrote them: the two spellings are neither normalized nor merged.
  auto names = parse_package_names("{\"packages\":[\"Demo\",\"demo\"]}");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Demo", "demo"}));

  auto records = parse_package_records(
      "{\"packages\":["
      "{\"name\":\"Demo\",\"filename\":\"demo-1.0.tar.gz\"},"
      "{\"name\":\"Demo\",\"filename\":\"demo-1.0.whl\",\"last_modified\":-9223372036854775808,"
      "\"metadata\":{\"hash-sha256\":\"ab\",\"requires_python\":\">=3\",\"uploader\":null,\"x\":1}},"
      "[\"d\",\"f\",null,null],"
      "[\"d\",\"g\",5,[\"cd\"]],"
      "{\"name\":\"d\",\"filename\":\"h\",\"metadata\":{}}]}");
  ASSERT_TRUE(records) << records.error().message();
  // An empty metadata object gives a present PackageMetadata without values, while null or a
  // missing member gives none at all. The short array ["cd"] fills the hash and leaves the rest
  // absent. INT64_MIN is the lower limit of the timestamp.
  const std::vector<PackageRecord> expected = {
      {"Demo", "demo-1.0.tar.gz", std::nullopt, std::nullopt},
      {"Demo", "demo-1.0.whl", INT64_MIN, PackageMetadata{"ab", ">=3", std::nullopt}},
      {"d", "f", std::nullopt, std::nullopt},
      {"d", "g", 5, PackageMetadata{"cd", std::nullopt, std::nullopt}},
      {"d", "h", std::nullopt, PackageMetadata{}},
  };
  EXPECT_EQ(*records, expected);

  // The wrapper puts 13 characters before the row, and the expected columns include them: the five
  // characters of ["d"] end at column 18.
  auto listing = [](std::string_view row) {
    return refusal(parse_package_records("{\"packages\":[" + std::string(row) + "]}"));
  };
  struct Case {
    std::string got;
    std::string_view expected;
  };
  // The dash and underscore spellings name one field, so giving both is a duplicate, reported with
  // underscores even when the dash form came second, and a null repeat counts as well. For the
  // timestamp, 9223372036854775808 is one above the signed 64-bit maximum and is an invalid value,
  // whereas 1.5 and "5" are invalid types. An array with too many elements fails at the first
  // surplus one.
  const Case cases[] = {
      {listing("{\"name\":\"d\",\"filename\":\"f\",\"last_modified\":1.5}"),
       "invalid type: floating point `1.5`, expected i64 at line 1 column 59"},
      {listing("{\"name\":\"d\",\"filename\":\"f\",\"last_modified\":9223372036854775808}"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 75"},
      {listing("{\"name\":\"d\",\"filename\":\"f\",\"last_modified\":\"5\"}"),
       "invalid type: string \"5\", expected i64 at line 1 column 59"},
      {listing("{\"filename\":\"f\"}"), "missing field `name` at line 1 column 29"},
      {listing("{\"name\":\"d\"}"), "missing field `filename` at line 1 column 25"},
      {listing("[\"d\"]"), "invalid length 1, expected struct PackageRecord with 4 elements at line 1 column 18"},
      {listing("[\"d\",\"f\",null,null,null]"), "trailing characters at line 1 column 33"},
      {listing("{\"name\":\"d\",\"filename\":\"f\",\"metadata\":{\"hash_sha256\":\"a\",\"hash-sha256\":\"b\"}}"),
       "duplicate field `hash_sha256` at line 1 column 83"},
      {listing("{\"name\":\"d\",\"filename\":\"f\",\"metadata\":{\"requires-python\":\"a\",\"requires_python\":null}}"),
       "duplicate field `requires_python` at line 1 column 91"},
      {listing("{\"name\":\"d\",\"filename\":\"f\",\"metadata\":{\"uploader\":3}}"),
       "invalid type: integer `3`, expected a string at line 1 column 64"},
      {listing("{\"name\":\"d\",\"filename\":\"f\",\"metadata\":\"m\"}"),
       "invalid type: string \"m\", expected struct PackageMetadata at line 1 column 54"},
      {listing("{\"name\":\"d\",\"filename\":\"f\",\"metadata\":[null,null,null,null]}"),
       "trailing characters at line 1 column 68"},
      {refusal(parse_package_names("{\"packages\":[1]}")),
       "invalid type: integer `1`, expected a string at line 1 column 14"},
      {refusal(parse_package_names("{}")), "missing field `packages` at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace marlith
