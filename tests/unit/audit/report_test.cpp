// report_test.cpp: the advisory report from a listing, an installed snapshot and the
// stored claims and sidecars, and the audit sweep that builds it and repairs the
// quarantined set.
#include "audit/report.hpp"

#include <gtest/gtest.h>

#include "advisories/quarantine.hpp"
#include "advisories/advisory_lookups.hpp"
#include "audit/checkpoint_step.hpp"
#include "audit/sweep.hpp"
#include "counters/download_counters.hpp"
#include "model/control_docs.hpp"
#include "model/layout.hpp"
#include "model/origin.hpp"
#include "model/status.hpp"
#include "support/run.hpp"
#include "worker/worker_fixture.hpp"
#include "server/wiring.hpp"

namespace marlith::audit {
namespace {

using advisories::AuditRecord;
using advisories::BlockEntry;
using advisories::ScopeAll;
using advisories::ScopeVersions;
using marlith::testing::run_to_end;
using worker::testing::pkg;

// One store holding claims and a sidecar, an advisory snapshot and a clock fixed at 1773144000.
// Each project stands for one rule: alpha for merged advisories and version matching, private and
// broken for claims that keep a project out of the report, held for quarantine, and evil for the
// malware block.
struct ReportWorld : worker::testing::WorkerFixture {
  platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1773144000))};
  std::shared_ptr<advisories::AdvisorySnapshot> snapshot = std::make_shared<advisories::AdvisorySnapshot>();

  ReportWorld() {
    // PYSEC-2 comes twice with different scopes and severities. Version 1.0 falls under all three
    // records, so its row joins them: ids GHSA-1 and PYSEC-2 once each, severity HIGH out of none,
    // HIGH and LOW, and both fixed versions. Version 3.0 falls only under the first record, so it
    // gets PYSEC-2 with no severity, and 2.0 falls under none and gets no row.
    snapshot->audit["alpha"] = {
        AuditRecord{"PYSEC-2", "", "", {"1.2"}, ScopeVersions{{"1.0", "1.0.0", "3.0"}}},
        AuditRecord{"GHSA-1", "", "HIGH", {"1.10"}, ScopeVersions{{"1.0"}}},
        AuditRecord{"PYSEC-2", "", "LOW", {"1.2"}, ScopeVersions{{"1.0"}}},
    };
    // These two advisories cover all versions and the listing holds a file for each project, so
    // only the claims set below can keep their rows out.
    snapshot->audit["private"] = {AuditRecord{"PYSEC-3", "", "", {}, ScopeAll{}}};
    snapshot->audit["broken"] = {AuditRecord{"PYSEC-4", "", "", {}, ScopeAll{}}};
    snapshot->audit["held"] = {AuditRecord{"PYSEC-5", "", "", {}, ScopeAll{}}};
    snapshot->audit["evil"] = {AuditRecord{"MAL-1", "", "", {}, ScopeAll{}}};
    // The advisory covers every version of evil but the block names 6.6.6 alone, so 1.0 gets a row
    // that is not blocked.
    snapshot->block["evil"] = {BlockEntry{"MAL-1", ScopeVersions{{"6.6.6"}}}};
    store().set(origin_key(pkg("private")), encode_origin_claim(OriginState::Private));
    store().set(origin_key(pkg("broken")), "not a claim");
    store().set(origin_key(pkg("evil")), encode_origin_claim(OriginState::Mirror));
    // A distribution file whose name carries no version: its sidecar gives 3.0.
    store().set(meta_json_key(artifact_key(pkg("alpha"), "alpha.zip")), encode_sidecar(sidecar_for("z", "3.0")));
  }

  Result<void> build(std::string feed = std::string(64, 'f')) {
    ReportInput in{.listing = {{"alpha",
                                {"alpha-1.0.tar.gz", "alpha-1.0-py3-none-any.whl", "alpha-1.0.0.tar.gz",
                                 "alpha-2.0.tar.gz", "alpha.zip"}},
                               {"broken", {"broken-1.0.tar.gz"}},
                               {"evil", {"evil-6.6.6.tar.gz", "evil-1.0.tar.gz"}},
                               {"held", {"held-1.0.tar.gz"}},
                               {"private", {"private-1.0.tar.gz"}}},
                   .storage = handle(),
                   .snapshot = snapshot,
                   .quarantined = {"held"},
                   .feed_sha256 = std::move(feed),
                   .clock = &clock};
    return run_to_end(build_advisory_report(
        ReportServices{.download_counters = parts().download_counters, .malware_gate = state->malware_gate},
        std::move(in)));
  }
  // Dereferences both the stored object and the parse result, so call it only after a build that
  // succeeded.
  Report stored() { return *parse_advisory_report(*store().peek(kAdvisoryReportKey)); }
};

// Rows compared in their stored form, which shows what differs.
std::string rows_text(std::vector<ReportRow> rows) { return encode_advisory_report(Report{0, "", std::move(rows)}); }

ReportRow row(std::string package, std::string version, std::string origin, std::vector<std::string> ids,
              std::string severity, std::vector<std::string> fixed, bool blocked) {
  return ReportRow{std::move(package),
                   std::move(version),
                   std::move(origin),
                   std::move(ids),
                   std::move(severity),
                   std::move(fixed),
                   0,
                   blocked};
}

TEST(AdvisoryReport, RowsForEveryAffectedStoredVersion) {
  // Holds the premise of the 3.0 row: the file name yields no version, so 3.0 can only come from
  // the sidecar.
  ASSERT_FALSE(version_from_filename("alpha.zip"));
  // The gate decides only the row of evil 6.6.6. The quarantined held is blocked in both rounds.
  for (bool malware_block : {true, false}) {
    ReportWorld w;
    w.state->malware_gate = malware_block;
    ASSERT_TRUE(w.build());
    const Report r = w.stored();
    EXPECT_EQ(r.generated_unix, 1773144000u);
    EXPECT_EQ(r.feed_sha256, std::string(64, 'f'));
    // Fixed versions come out in text order, so 1.10 stands before 1.2.
    EXPECT_EQ(rows_text(r.rows),
              rows_text({
                  row("alpha", "1.0", "unclaimed", {"GHSA-1", "PYSEC-2"}, "HIGH", {"1.10", "1.2"}, false),
                  // 1.0.0 is the version 1.0: the same advisories, its own row.
                  row("alpha", "1.0.0", "unclaimed", {"GHSA-1", "PYSEC-2"}, "HIGH", {"1.10", "1.2"}, false),
                  row("alpha", "3.0", "unclaimed", {"PYSEC-2"}, "", {"1.2"}, false),
                  row("evil", "1.0", "mirror", {"MAL-1"}, "", {}, false),
                  row("evil", "6.6.6", "mirror", {"MAL-1"}, "", {}, malware_block),
                  row("held", "1.0", "unclaimed", {"PYSEC-5"}, "", {}, true),
              }))
        << malware_block;
  }
}

TEST(AdvisoryReport, StoredOnlyWhenItsContentChanges) {
  ReportWorld w;
  ASSERT_TRUE(w.build());
  const auto first = *w.store().peek(kAdvisoryReportKey);
  // Only the time differs in the second build, so the stored bytes stay, with the old
  // generated_unix in them.
  w.clock.advance(std::chrono::hours(1));
  ASSERT_TRUE(w.build());
  EXPECT_EQ(*w.store().peek(kAdvisoryReportKey), first);
  // A new feed digest counts as changed content even with equal rows, so the report is written
  // again with the time of this build, one hour later.
  ASSERT_TRUE(w.build(std::string(64, 'e')));
  EXPECT_EQ(w.stored().generated_unix, 1773144000u + 3600);
  // The next build has the same feed and rows as the last one, but the stored text no longer
  // parses, so the report must be written anew.
  w.store().set(std::string(kAdvisoryReportKey), "{");
  ASSERT_TRUE(w.build(std::string(64, 'e')));
  EXPECT_EQ(w.stored().feed_sha256, std::string(64, 'e'));

  w.store().inject({.match = {.ops = {storage::StorageOp::PutBytes}, .key = std::string(kAdvisoryReportKey)},
                    .action = storage::fault::Fail{Error("disk full")}});
  // The default feed differs from the stored one, which forces a write and so reaches the injected
  // failure.
  auto failed = w.build();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("persisting advisory report"), std::string::npos);
}

// The counter store of one node on the fixture's bucket.
class OneBucket final : public counters::CounterBuckets {
 public:
  explicit OneBucket(storage::StorageHandle s) : s_(std::move(s)) {}
  std::unique_ptr<counters::CounterStore> home_store() const override {
    return std::make_unique<counters::BucketCounterStore>("b0", s_);
  }
  std::vector<std::string> bucket_tags() const override { return {"b0"}; }
  std::vector<std::unique_ptr<counters::CounterStore>> peer_stores() const override { return {}; }

 private:
  storage::StorageHandle s_;
};

TEST(AdvisoryReport, DownloadsOfTheLastThirtyDaysOrderTheRows) {
  ReportWorld w;
  auto settings = std::make_shared<counters::CounterState>();
  settings->enabled = true;
  settings->buckets = std::make_shared<OneBucket>(w.handle());
  // The counters get a clock of their own that starts 30 days behind the report's, so that
  // downloads can be dated before the window.
  platform::ManualClock clock(w.clock.now_system() - std::chrono::hours(24 * 30));
  auto counters = std::make_shared<counters::DownloadCounters>(settings, clock);
  w.parts().download_counters = counters;
  // Thirty days ago: outside the window.
  for (int i = 0; i < 9; ++i) counters->count_download("downloads", "alpha/alpha-3.0.tar.gz");
  // Flushed before the clock moves, so that these nine stay on the earlier day.
  run_to_end(counters->flush());
  clock.advance(std::chrono::hours(24 * 30));
  // The sdist and the wheel of alpha 1.0 add up to 2. held reaches 2 with the extra download
  // below, which makes a tie.
  for (const char* key :
       {"alpha/alpha-1.0.tar.gz", "alpha/alpha-1.0-py3-none-any.whl", "held/held-1.0.tar.gz", "alpha/alpha.zip"})
    counters->count_download("downloads", key);
  counters->count_download("downloads", "held/held-1.0.tar.gz");
  run_to_end(counters->flush());
  ASSERT_TRUE(w.build());
  std::vector<std::pair<std::string, std::uint64_t>> got;
  // Rows with more downloads come first, and ties fall back to package and version: alpha/1.0
  // before held/1.0 at 2, then the rows at 0. The nine old downloads leave alpha/3.0 at 0.
  for (const auto& r : w.stored().rows) got.emplace_back(r.package + "/" + r.version, r.downloads_30d);
  // alpha.zip's download names no version and counts for none, though its sidecar says 3.0.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"alpha/1.0", 2},
                                                                     {"held/1.0", 2},
                                                                     {"alpha/1.0.0", 0},
                                                                     {"alpha/3.0", 0},
                                                                     {"evil/1.0", 0},
                                                                     {"evil/6.6.6", 0}}));
}

TEST(AdvisoryReport, TheSweepBuildsItAndRepairsTheQuarantinedSet) {
  ReportWorld w;
  w.store().erase(origin_key(pkg("broken")));  // a corrupt claim fails its project's audit
  w.put_file("alpha", "alpha-1.0.tar.gz", "aaaa");
  w.put_file("held", "held-1.0.tar.gz", "hh");
  w.put_file("quiet", "quiet-1.0.tar.gz", "qq");
  ProjectStatusDoc quarantined;
  quarantined.status = ProjectStatus::Quarantined;
  // Only the project's own status says that it is quarantined. The test stores no set of names, so
  // the sweep has to derive it.
  w.store().set(project_status_key(pkg("held")), encode_stored_project_status(quarantined, 0, std::nullopt));
  w.parts().advisories->replace([&](advisories::AdvisoryState& s) {
    s.snapshot = w.snapshot;
    s.feed_sha256 = std::string(64, 'f');
    return true;
  });
  SweepOptions options;
  options.clock = &w.clock;
  auto swept = run_to_end(
      audit_sweep(audit_services(*w.state, w.parts()), w.state->buckets->write_selection(), std::move(options)));
  ASSERT_TRUE(swept) << swept.error().to_string();

  auto set = advisories::parse_quarantined_set(*w.store().peek(kQuarantinedKey));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->names, std::vector<std::string>{"held"});
  // The repaired set must reach the node's memory as well as the store.
  EXPECT_TRUE(advisories::is_quarantined(*w.parts().advisories->read(), "held"));
  // Only the advised projects' stored files: "quiet" is named by no advisory.
  EXPECT_EQ(rows_text(w.stored().rows),
            rows_text({
                row("alpha", "1.0", "unclaimed", {"GHSA-1", "PYSEC-2"}, "HIGH", {"1.10", "1.2"}, false),
                row("held", "1.0", "unclaimed", {"PYSEC-5"}, "", {}, true),
            }));
}

}  // namespace
}  // namespace marlith::audit
