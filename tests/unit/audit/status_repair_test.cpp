/*
 * Checks how a project status document that cannot be read in one bucket is replaced by a readable
 * copy from another. A table of cases seeds two memory stores, runs the restore and compares the
 * result, the bytes left in the first store and its rebuild marker. A last scenario changes the
 * document while the restore is at work and expects the restore to give way.
 */
#include "audit/status_repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "model/layout.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::audit {
namespace {

using marlith::testing::run_to_end;
using storage::MemoryStorage;
using storage::StorageOp;

TEST(RestoreProjectStatus, UnreadableCopyGivesWayToAnotherBucketsWholeOne) {
  const ValidatedProjectName project = *validated_project_name("alpha");
  const std::string key = project_status_key(project);
  const std::string whole = encode_stored_project_status({.status = ProjectStatus::Deprecated}, 3, std::nullopt);
  // Half of the encoded document has lost its closing brace, so it cannot parse.
  const std::string cut = whole.substr(0, whole.size() / 2);
  struct Case {
    const char* what;
    std::optional<std::string> own;
    std::optional<std::string> other;
    bool other_refuses;
    bool restored;
  };
  const Case cases[] = {
      {"cut short here, whole there", cut, whole, false, true},
      {"cut short on both", cut, cut, false, false},
      {"no copy there", cut, std::nullopt, false, false},
      {"the other bucket refuses", cut, whole, true, false},
      {"reads here", whole, cut, false, false},
      {"absent here", std::nullopt, whole, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto own = MemoryStorage::create();
    auto other = MemoryStorage::create();
    if (c.own) own->set(key, *c.own);
    if (c.other) other->set(key, *c.other);
    if (c.other_refuses) other->fail_nth({.ops = {StorageOp::Get}, .key = key}, 1, Error("store refused"));
    // The bucket under repair is in the list as well, so the restore must not take its own damaged
    // copy as the source.
    const storage::StorageHandle stores[] = {own, other};
    auto r = run_to_end(restore_project_status(stores, own, project));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->has_value(), c.restored);
    if (c.restored) {
      EXPECT_EQ((*r)->doc.status, ProjectStatus::Deprecated);
    }
    // Without a restore the first store keeps exactly what it had, be it damaged, whole or absent.
    EXPECT_EQ(own->peek(key), c.restored ? std::optional<std::string>(whole) : c.own);
    const auto keys = own->keys();
    const bool marked =
        std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.starts_with("_dirty/"); });
    EXPECT_EQ(marked, c.restored) << "the restored project is marked for a rebuild";
  }

  // Rewritten between the read and the write: the writer's document stays.
  auto own = MemoryStorage::create();
  auto other = MemoryStorage::create();
  own->set(key, cut);
  other->set(key, whole);
  // The hook replaces the document just before the conditional write, so the write's precondition
  // no longer holds.
  own->inject({.match = {.ops = {StorageOp::PutIfMatch}, .key = key},
               .action = storage::fault::Before{[key](MemoryStorage& m) { m.set(key, "{\"status\":\"archived\"}"); }}});
  const storage::StorageHandle stores[] = {own, other};
  auto r = run_to_end(restore_project_status(stores, own, project));
  ASSERT_TRUE(r);
  // Losing the race is no error: the call succeeds and returns no restored document.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(own->peek(key), "{\"status\":\"archived\"}");
}

}  // namespace
}  // namespace marlith::audit
