/*
 * Checks the markers that block a file name: the exact body of a tombstone, the matching of a
 * listed marker against other spellings of the name, and the create-only write. One table of
 * spellings goes through both fenced_spelling, which compares a single listed name, and
 * ListedFences, which indexes a whole listing, so the two cannot drift apart. The write tests run
 * on an in-memory bucket.
 */
#include "records/tombstone.hpp"

#include <gtest/gtest.h>

#include "records/file_fence.hpp"

#include "storage/store_test_support.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

using storage::MemoryStorage;
using namespace test_support;
using testing::run_to_end;

// Compared byte for byte and not as parsed JSON, so an extra space or a different escape fails.
TEST(Tombstone, BodyIsOneCompactMember) {
  struct Case {
    std::string file;
    std::string body;
  };
  const Case cases[] = {
      {"demo-1.0.tar.gz", R"({"filename":"demo-1.0.tar.gz"})"},
      {R"(a"b.whl)", R"({"filename":"a\"b.whl"})"},
      {R"(a\b.whl)", R"({"filename":"a\\b.whl"})"},
      {"a\nb\x01.whl", R"({"filename":"a\nb\u0001.whl"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tombstone_body(c.file), c.body) << c.file;
  // 13 bytes before the name, 15 for the name and 2 to close.
  EXPECT_EQ(tombstone_body("demo-1.0.tar.gz").size(), 30u);
}

TEST(Tombstone, AFenceHoldsForEverySpelling) {
  struct Case {
    std::string listed, filename;
    // The spelling found in the listing without its marker suffix, or none if the marker does not
    // block the name.
    std::optional<std::string> fenced;
  };
  std::vector<Case> cases;
  for (const std::string suffix : {".tombstone", ".frozen"}) {
    for (const auto& [stored, other] : std::vector<std::pair<std::string, std::string>>{
             {"tomb-1.0-py3-none-any.whl", "Tomb-1.0-py3-none-any.whl"},
             {"foo_bar-1.0-py3-none-any.whl", "Foo..Bar-1.0-py3-none-any.whl"},
             {"foo_bar-1.0.tar.gz", "Foo_Bar-1.0.tar.gz"},
             {"foo_bar-1.0.tar.gz", "foo-bar-1.0.tar.gz"},
             {"foo_bar-1.0.tar.gz", "FOO__-.BAR-1.0.tar.gz"},
         }) {
      // The answer is the stored spelling, not the one asked for: foo_bar-1.0.tar.gz.frozen asked
      // about Foo_Bar-1.0.tar.gz gives foo_bar-1.0.tar.gz.
      cases.push_back({stored + suffix, other, stored});
      cases.push_back({stored + suffix, stored, stored});
    }
  }
  // Not fences of the name: another version, tag or kind of file, and other markers.
  for (const std::string listed :
       {"foo_bar-1.1.tar.gz.tombstone", "foo_bar-1.0.zip.tombstone", "foo_bar-1.0-py3-none-any.whl.frozen",
        "foo_bar-1.0.tar.gz.meta.json", "foo_bar-1.0.tar.gz.mirror-quarantined", "foo_bar-1.0.tar.gz",
        "foo_baz-1.0.tar.gz.frozen", ".tombstone"})
    cases.push_back({listed, "Foo_Bar-1.0.tar.gz", std::nullopt});
  for (const Case& c : cases) {
    std::optional<std::string_view> got = fenced_spelling(c.listed, c.filename);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.fenced) << c.listed << " / " << c.filename;
    // The index the listing readers use answers the same, from a whole listing.
    const std::vector<storage::ListEntry> listing{{.key = "packages/foo-bar/" + c.listed},
                                                  {.key = "packages/other/" + c.filename + ".tombstone"}};
    // The listing also has a tombstone of the very same name under another project. An index that
    // ignored the prefix would find it and fail the cases that expect none.
    const ListedFences fences(listing, "packages/foo-bar/");
    std::optional<std::string_view> indexed = fences.fencing(c.filename);
    EXPECT_EQ(indexed ? std::optional<std::string>(*indexed) : std::nullopt, c.fenced)
        << "listed " << c.listed << " / " << c.filename;
  }
}

TEST(Tombstone, WriteIsCreateOnly) {
  const std::string artifact = "packages/demo/demo-1.0.tar.gz";
  const std::string key = "packages/demo/demo-1.0.tar.gz.tombstone";
  struct Case {
    const char* name;
    std::optional<std::string> existing;
  };
  const Case cases[] = {{"first tombstone", std::nullopt}, {"already tombstoned", R"({"filename":"first"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    if (c.existing) mem->set(key, *c.existing, "application/json");
    // Succeeds in both cases: finding a tombstone already there is not an error, and the next
    // check shows that the first body stays.
    ASSERT_TRUE(run_to_end(write_tombstone(*mem, artifact, "demo-1.0.tar.gz")));
    EXPECT_EQ(mem->peek(key), c.existing.value_or(R"({"filename":"demo-1.0.tar.gz"})"));
    auto head = run_to_end(mem->get_ranged(key, std::nullopt));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Type"), "application/json");
  }
}

TEST(Tombstone, StorageFailurePassesThrough) {
  auto mem = MemoryStorage::create();
  // Gone from the first call on, so the write cannot get through.
  mem->bucket_gone_from(1);
  auto r = run_to_end(write_tombstone(*mem, "packages/demo/demo-1.0.tar.gz", "demo-1.0.tar.gz"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::BucketUnavailable));
  EXPECT_EQ(r.error().chain().size(), 1u) << "no context added";
}

}  // namespace
}  // namespace marlith
