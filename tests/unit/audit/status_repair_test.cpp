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
    const storage::Bucket stores[] = {{"s3://own", own}, {"s3://other", other}};
    auto r = run_to_end(restore_project_status(stores, own, project));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->has_value(), c.restored);
    if (c.restored) {
      EXPECT_EQ((*r)->doc.status, ProjectStatus::Deprecated);
    }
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
  own->inject({.match = {.ops = {StorageOp::PutIfMatch}, .key = key},
               .action = storage::fault::Before{[key](MemoryStorage& m) { m.set(key, "{\"status\":\"archived\"}"); }}});
  const storage::Bucket stores[] = {{"s3://own", own}, {"s3://other", other}};
  auto r = run_to_end(restore_project_status(stores, own, project));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(own->peek(key), "{\"status\":\"archived\"}");
}

// A change set here and still owed to a bucket (its repair note) makes that bucket's copy
// older than the damaged one: a bucket that holds the change is taken first, the owed
// copy only when nothing else is whole, and the call still restores a status that reads.
TEST(RestoreProjectStatus, CopyOfABucketStillOwedAChangeIsTakenLast) {
  const ValidatedProjectName project = *validated_project_name("alpha");
  const std::string key = project_status_key(project);
  const std::string older = encode_stored_project_status({.status = ProjectStatus::Archived}, 1, std::nullopt);
  const std::string newer = encode_stored_project_status({.status = ProjectStatus::Deprecated}, 2, std::nullopt);
  const std::string damaged = newer.substr(0, newer.size() - 3);
  struct Case {
    const char* what;
    bool owed_e, owed_f;
    std::optional<std::string> on_f;
    ProjectStatus restored;
  };
  const Case cases[] = {
      {"nothing owed", false, false, std::nullopt, ProjectStatus::Archived},
      {"owed to e, f holds the change", true, false, newer, ProjectStatus::Deprecated},
      {"owed to both, e first", true, true, newer, ProjectStatus::Archived},
      {"owed to e, the only whole copy", true, false, std::nullopt, ProjectStatus::Archived},
      {"owed to f only", false, true, newer, ProjectStatus::Archived},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = MemoryStorage::create();
    auto e = MemoryStorage::create();
    auto f = MemoryStorage::create();
    d->set(key, damaged);
    e->set(key, older);
    if (c.on_f) f->set(key, *c.on_f);
    const storage::Bucket buckets[] = {{"s3://d", d}, {"s3://e", e}, {"s3://f", f}};
    if (c.owed_e)
      d->set(repl_note_key(storage::sanitize_bucket_label("s3://e"), "alpha", ".project-status.json", "1-2"), "");
    if (c.owed_f)
      d->set(repl_note_key(storage::sanitize_bucket_label("s3://f"), "alpha", ".project-status.json", "3-4"), "");
    // A note of a file or of another project owes no status.
    d->set(repl_note_key(storage::sanitize_bucket_label("s3://e"), "alpha", "alpha-1.0.tar.gz", "5-6"), "");
    d->set(repl_note_key(storage::sanitize_bucket_label("s3://e"), "alphabet", ".project-status.json", "7-8"), "");
    auto r = run_to_end(restore_project_status(buckets, d, project));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->doc.status, c.restored);
    EXPECT_EQ(parse_stored_project_status(*d->peek(key))->doc.status, c.restored);
  }
}

TEST(RestoreProjectStatus, DamagedCopyStillNamesTheStatusToSetAgain) {
  EXPECT_EQ(status_named_in_damaged("{\"status\": \"deprecated\", \"reas"), ProjectStatus::Deprecated);
  EXPECT_EQ(status_named_in_damaged("{\"reason\":\"x\",\"status\":\"quarantined\"}x"), ProjectStatus::Quarantined);
  EXPECT_EQ(status_named_in_damaged("{\"status\":\"depr"), std::nullopt);
  EXPECT_EQ(status_named_in_damaged("{\"status\":\"unknown\"}"), std::nullopt);
  EXPECT_EQ(status_named_in_damaged("\x89PNG"), std::nullopt);
}

}  // namespace
}  // namespace marlith::audit
