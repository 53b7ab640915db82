#include "records/file_fence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/store_test_support.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

using storage::MemoryStorage;
using storage::StorageOp;
using testing::run_to_end;

// Every marker kind in every spelling answers alike in the listing form and the probing
// form, and only the tombstone and the freeze marker fence the name.
TEST(FileFence, EveryKindAndSpellingInBothForms) {
  struct Kind {
    std::string_view suffix;
    FileMarkers marks;
  };
  const Kind kinds[] = {{".tombstone", {.tombstone = true}},
                        {".frozen", {.frozen = true}},
                        {".mirror-quarantined", {.mirror_quarantined = true}},
                        {".meta.json", {}},
                        {".superseding", {}}};
  // The marker's spelling, the name asked about.
  const std::pair<std::string_view, std::string_view> spellings[] = {
      {"foo_bar-1.0-py3-none-any.whl", "foo_bar-1.0-py3-none-any.whl"},
      {"Foo..Bar-1.0-py3-none-any.whl", "foo_bar-1.0-py3-none-any.whl"},
      {"foo_bar-1.0.tar.gz", "FOO__-.BAR-1.0.tar.gz"},
      {"foo_bar-1.1.tar.gz", "foo_bar-1.0.tar.gz"},  // another version: no marker of the name
  };
  const ValidatedProjectName project = validated_project_name("foo-bar").value();
  for (const Kind& k : kinds) {
    for (const auto& [marked, asked] : spellings) {
      SCOPED_TRACE(std::string(marked) + std::string(k.suffix) + " / " + std::string(asked));
      const bool same_file = marked.find("1.1") == std::string_view::npos;
      const FileMarkers want = same_file ? k.marks : FileMarkers{};
      const std::string marker = "packages/foo-bar/" + std::string(marked) + std::string(k.suffix);

      const std::vector<storage::ListEntry> listing{{.key = marker},
                                                    {.key = "packages/other/" + std::string(asked) + ".tombstone"}};
      const ListedFences listed(listing, "packages/foo-bar/");
      EXPECT_EQ(listed.markers(asked), want) << "listing form";
      EXPECT_EQ(listed.fencing(asked).has_value(), want.fenced()) << "listing form";

      auto mem = MemoryStorage::create();
      mem->set(marker, "{}");
      mem->set("packages/other/" + std::string(asked) + ".tombstone", "{}");
      auto probed = run_to_end(probe_file_fence(*mem, project, asked));
      ASSERT_TRUE(probed);
      EXPECT_EQ(*probed, want) << "probing form";
      auto fenced = run_to_end(file_name_fenced(*mem, project, asked));
      ASSERT_TRUE(fenced);
      EXPECT_EQ(*fenced, want.fenced());
    }
  }
}

// A probe that cannot be answered is an error, never "no marker": an exact probe that
// fails, or the listing for the other spellings.
TEST(FileFence, AnyFailedReadIsTheAnswer) {
  const ValidatedProjectName project = validated_project_name("demo").value();
  for (StorageOp op : {StorageOp::Exists, StorageOp::List}) {
    SCOPED_TRACE(static_cast<int>(op));
    auto mem = MemoryStorage::create();
    mem->set("packages/demo/demo-1.0.tar.gz", "x");
    mem->fail_nth({.ops = {op}}, 1, Error("timed out"));
    auto probed = run_to_end(probe_file_fence(*mem, project, "demo-1.0.tar.gz"));
    EXPECT_FALSE(probed);
  }
  // A mirror-quarantined marker alone does not spare the listing: a tombstone of another
  // spelling still fences the name.
  auto mem = MemoryStorage::create();
  mem->set("packages/demo/demo-1.0.tar.gz.mirror-quarantined", "{}");
  mem->set("packages/demo/Demo-1.0.tar.gz.tombstone", "{}");
  auto probed = run_to_end(probe_file_fence(*mem, project, "demo-1.0.tar.gz"));
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, (FileMarkers{.tombstone = true, .mirror_quarantined = true}));
}

}  // namespace
}  // namespace marlith
