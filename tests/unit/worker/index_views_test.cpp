#include "worker/index_views.hpp"

#include <gtest/gtest.h>

#include "advisories/advisory_state.hpp"
#include "server/wiring.hpp"
#include "model/origin.hpp"
#include "simple/render.hpp"
#include "support/run.hpp"
#include "model/status.hpp"
#include "platform/zip_builder.hpp"
#include "replicate/torn_storage.hpp"
#include "worker/file_listing.hpp"
#include "worker/global_index.hpp"
#include "worker/rebuild.hpp"
#include "worker/worker_fixture.hpp"

namespace marlith::worker {
namespace {

using marlith::testing::run_to_end;
using storage::OpSet;
using storage::StorageOp;
using testing::pkg;
using testing::WorkerFixture;

// `left_out` names one file that the rebuild treats as absent although its bytes are still stored.
Result<ViewRebuild> rebuild(WorkerFixture& f, std::string_view project,
                            std::optional<std::string_view> left_out = std::nullopt) {
  return run_to_end(rebuild_package_index(worker_services(*f.state, f.parts()), f.store(), pkg(project), left_out));
}

// With `repair` on, a listing may write: it creates missing sidecars, settles superseding markers
// and restores damaged sidecars from another bucket. With it off, the same call leaves the store
// as it found it.
Result<PackageFiles> listing(WorkerFixture& f, std::string_view project, bool repair) {
  return run_to_end(list_package_files(f.views(), f.store(), pkg(project), repair));
}

// Keeps the order of the rows, so a comparison with an expected list also checks their order.
std::vector<std::string> row_names(const PackageFiles& files) {
  std::vector<std::string> out;
  for (const auto& r : files.rows) out.push_back(r.filename);
  return out;
}

// ---- Golden views for a small table of projects ----

struct GoldenCase {
  const char* project;
  // A plain function pointer, so a setup carries no state of its own; everything it prepares goes
  // into the fixture it is given.
  void (*setup)(WorkerFixture&);
  const char* html;
  const char* json;
};

// The four bytes "AAAA" are the source of the size 4 and the sha256 value in the golden views of
// alpha.
void plain(WorkerFixture& f) { f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA"); }

// A wheel whose METADATA is its companion, as an upload leaves them.
const std::string kBetaWheel =
    marlith::testing::build_zip({{.name = "beta-2.0.dist-info/METADATA", .data = "Metadata-Version: 2.1\n"}});

void yanked_with_metadata(WorkerFixture& f) {
  // The sidecar is computed from the wheel's own bytes, so its hash and size agree with the
  // artifact; the yank reason and Python requirement are then set on top.
  auto s = WorkerFixture::sidecar_for(kBetaWheel, "2.0");
  s.yanked = Yanked::reason("broken");
  s.requires_python = ">=3.8";
  f.put_file("beta", "beta-2.0-py3-none-any.whl", kBetaWheel, s);
  // The companion holds the same text as the METADATA entry in the wheel. Its hash is what the
  // views show as core metadata, under two attribute names in HTML and one field in JSON.
  f.store().set("packages/beta/beta-2.0-py3-none-any.whl.metadata", "Metadata-Version: 2.1\n");
  // The body does not reach the views: the companion's presence is enough for them to carry its
  // URL.
  f.store().set("packages/beta/beta-2.0-py3-none-any.whl.provenance", "{}");
}

// The status lives in a dot object beside the artifacts. It adds status and reason to both views
// and leaves the file listed.
void deprecated(WorkerFixture& f) {
  f.put_file("gamma", "gamma-0.1.tar.gz", "CCCC");
  f.store().set("packages/gamma/.project-status.json", R"({"status":"deprecated","reason":"use delta"})");
}

// The artifact stays in storage, but both views must come out with no files.
void quarantined(WorkerFixture& f) {
  f.put_file("omega", "omega-3.0.tar.gz", "DDDD");
  f.store().set("packages/omega/.project-status.json", R"({"status":"quarantined"})");
}

TEST(RebuildPackageIndex, GoldenViews) {
  // The texts are compared byte for byte, so field order and escaping are part of the contract.
  // The same requirement is written `&gt;=3.8` in the HTML attribute and `>=3.8` in JSON, and a
  // yank reason replaces the plain `false` of the other files.
  const std::vector<GoldenCase>
      cases =
          {
              {"alpha", plain,
               R"(<html><head><meta name="pypi:repository-version" content="1.4"><title>Links for alpha</title></head><body><a href="/files/alpha/alpha-1.0.tar.gz#sha256=63c1dd951ffedf6f7fd968ad4efa39b8ed584f162f46e715114ee184f8de9201">alpha-1.0.tar.gz</a><br/></body></html>)",
               R"({"meta":{"api-version":"1.4"},"name":"alpha","versions":["1.0"],"files":[{"filename":"alpha-1.0.tar.gz","url":"/files/alpha/alpha-1.0.tar.gz","hashes":{"sha256":"63c1dd951ffedf6f7fd968ad4efa39b8ed584f162f46e715114ee184f8de9201"},"size":4,"upload-time":"2024-01-02T03:04:05Z","yanked":false}]})"},
              {"beta", yanked_with_metadata,
               R"(<html><head><meta name="pypi:repository-version" content="1.4"><title>Links for beta</title></head><body><a href="/files/beta/beta-2.0-py3-none-any.whl#sha256=8c07d5dce0674ec146c69cf011d264d4948a958ecfd9caf2e81a68320214e5ac" data-requires-python="&gt;=3.8" data-core-metadata="sha256=e70b13cf810d0a6d4c950f2e55982d40916857059c642abb5dcaf41bb93370bb" data-dist-info-metadata="sha256=e70b13cf810d0a6d4c950f2e55982d40916857059c642abb5dcaf41bb93370bb" data-provenance="/files/beta/beta-2.0-py3-none-any.whl.provenance" data-yanked="broken">beta-2.0-py3-none-any.whl</a><br/></body></html>)",
               R"({"meta":{"api-version":"1.4"},"name":"beta","versions":["2.0"],"files":[{"filename":"beta-2.0-py3-none-any.whl","url":"/files/beta/beta-2.0-py3-none-any.whl","hashes":{"sha256":"8c07d5dce0674ec146c69cf011d264d4948a958ecfd9caf2e81a68320214e5ac"},"size":176,"upload-time":"2024-01-02T03:04:05Z","yanked":"broken","requires-python":">=3.8","core-metadata":{"sha256":"e70b13cf810d0a6d4c950f2e55982d40916857059c642abb5dcaf41bb93370bb"},"provenance":"/files/beta/beta-2.0-py3-none-any.whl.provenance"}]})"},
              {"gamma", deprecated, R"(<html><head><meta name="pypi:repository-version" content="1.4"><meta name="pypi:project-status" content="deprecated"><meta name="pypi:project-status-reason" content="use delta"><title>Links for gamma</title></head><body><a href="/files/gamma/gamma-0.1.tar.gz#sha256=90b4853e06e722c63b4270463cf558684d7a1e77605d3ad36489d6146e42ab87">gamma-0.1.tar.gz</a><br/></body></html>)", R"({"meta":{"api-version":"1.4"},"name":"gamma","project-status":{"status":"deprecated","reason":"use delta"},"versions":["0.1"],"files":[{"filename":"gamma-0.1.tar.gz","url":"/files/gamma/gamma-0.1.tar.gz","hashes":{"sha256":"90b4853e06e722c63b4270463cf558684d7a1e77605d3ad36489d6146e42ab87"},"size":4,"upload-time":"2024-01-02T03:04:05Z","yanked":false}]})"},
              {"omega", quarantined,
               R"(<html><head><meta name="pypi:repository-version" content="1.4"><meta name="pypi:project-status" content="quarantined"><title>Links for omega</title></head><body></body></html>)",
               R"({"meta":{"api-version":"1.4"},"name":"omega","project-status":{"status":"quarantined"},"versions":[],"files":[]})"},
          };
  for (const auto& c : cases) {
    WorkerFixture f;
    c.setup(f);
    auto r = rebuild(f, c.project);
    ASSERT_TRUE(r) << c.project << ": " << r.error().to_string();
    // This holds for the quarantined project too: its pages list no file, yet they are published
    // and not deleted.
    EXPECT_TRUE(r->has_files) << c.project;
    const std::string dir = std::string("simple/") + c.project + "/";
    // A missing view is replaced by a readable text, so the failure shows as a difference and an
    // empty optional is not dereferenced.
    EXPECT_EQ(f.store().peek(dir + "index.html").value_or("<absent>"), c.html) << c.project;
    EXPECT_EQ(f.store().peek(dir + "index.json").value_or("<absent>"), c.json) << c.project;
  }
}

TEST(RebuildPackageIndex, LastFileGoneDeletesBothViews) {
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  ASSERT_TRUE(rebuild(f, "alpha"));
  // The artifact itself is not erased; the marker beside it is what takes the file out of the
  // views.
  f.store().set("packages/alpha/alpha-1.0.tar.gz.tombstone", R"({"filename":"alpha-1.0.tar.gz"})");
  f.store().clear_calls();
  auto r = rebuild(f, "alpha");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_files);
  EXPECT_FALSE(f.store().peek("simple/alpha/index.html"));
  EXPECT_FALSE(f.store().peek("simple/alpha/index.json"));
  // Both views go in a single delete call.
  EXPECT_EQ(f.store().call_count({StorageOp::DeleteKeys}), 1u);
  // The tombstoned file still counts: its bytes are stored.
  EXPECT_EQ(project_stats_from_files(r->artifacts), (ProjectStats{4, 1, 1}));
}

TEST(RebuildPackageIndex, UnchangedRebuildWritesNothing) {
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  ASSERT_TRUE(rebuild(f, "alpha"));
  // The first rebuild has published the views and filled the sidecar cache; counting starts after
  // it.
  f.store().clear_calls();
  ASSERT_TRUE(rebuild(f, "alpha"));
  // A rebuild that renders the bytes already stored must skip the write, not store an equal copy.
  EXPECT_EQ(f.store().call_count(OpSet::writes()), 0u);
  // Both sidecar tags were unchanged: no sidecar was read again.
  for (const auto& c : f.store().calls())
    EXPECT_FALSE(c.op == StorageOp::Get && c.key.ends_with(".meta.json")) << c.key;
}

// A rebuild outlives the leader pass that started it: once the lease is gone by this
// node's clock it writes and deletes no view, and the global index takes nothing from it.
TEST(RebuildPackageIndex, LeaderFenceStopsEveryViewWrite) {
  // One hour ahead on the steady clock, with its ticks taken as nanoseconds: 3600 * 1'000'000'000
  // = 3.6e12. The std::int64_t operand keeps the product out of 32-bit range, where it would
  // overflow.
  const auto far = std::chrono::steady_clock::now().time_since_epoch().count() + std::int64_t{3600} * 1'000'000'000;
  struct Case {
    const char* name;
    // When false, no deadline is attached to the services and `until` is not used.
    bool fenced;
    // A steady clock reading in nanoseconds. The cases use 0 for a lease given up, 1 for one long
    // past, and `far` for one still held.
    std::int64_t until;
    bool gone;  // the project's last file was deleted: the rebuild would delete its views
    bool writes;
  };
  const Case cases[] = {
      {"no lease fences the caller", false, 0, false, true},  {"lease still held", true, far, false, true},
      {"lease lost by the last step", true, 0, false, false}, {"lease ran out", true, 1, false, false},
      {"last file gone, lease held", true, far, true, true},  {"last file gone, lease lost", true, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerFixture f;
    f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
    ASSERT_TRUE(rebuild(f, "alpha"));
    // The second file makes the next rebuild render different pages. Without it the pages would be
    // unchanged, no write would be due, and the cases that expect one could not be told from the
    // fenced ones.
    f.put_file("alpha", "alpha-2.0.tar.gz", "BBBB");
    if (c.gone) {
      f.store().set("packages/alpha/alpha-1.0.tar.gz.tombstone", R"({"filename":"alpha-1.0.tar.gz"})");
      f.store().set("packages/alpha/alpha-2.0.tar.gz.tombstone", R"({"filename":"alpha-2.0.tar.gz"})");
    }
    f.store().clear_calls();
    auto services = worker_services(*f.state, f.parts());
    // The deadline is attached after the first, unfenced rebuild, so published views already exist
    // when the fence is tested.
    if (c.fenced) services.leader_until = std::make_shared<std::atomic<std::int64_t>>(c.until);
    auto r = run_to_end(rebuild_package_index(services, f.store(), pkg("alpha"), std::nullopt));
    EXPECT_EQ(bool(r), c.writes);
    if (!r) {
      EXPECT_NE(r.error().to_string().find("leader lease lapsed"), std::string::npos) << r.error().to_string();
    }
    // Both operations count because a project with files puts its views while one whose last file
    // is gone deletes them.
    const auto views_written = f.store().call_count({StorageOp::PutBytes, StorageOp::DeleteKeys});
    EXPECT_EQ(views_written > 0, c.writes) << views_written;
    // The same services are used again, so the global index is held to the same deadline as the
    // rebuild.
    auto global = run_to_end(update_global_index(services, f.handle(), {"alpha"}, {}, {}));
    EXPECT_EQ(bool(global), c.writes);
    // No earlier step in this case writes the root index, so its presence shows whether this
    // update got through.
    EXPECT_EQ(bool(f.store().peek("simple/index.json")), c.writes);
  }
}

TEST(RebuildPackageIndex, FailedHtmlWriteLeavesJsonUntouched) {
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.store().fail_nth({.ops = {StorageOp::PutBytes}, .key = "simple/alpha/index.html"}, 1, Error("disk full"));
  EXPECT_FALSE(rebuild(f, "alpha"));
  // The JSON is absent because the HTML is written first and its failure ends the rebuild. With
  // the opposite order a new JSON view would stand here without its page.
  EXPECT_FALSE(f.store().peek("simple/alpha/index.json"));
}

// A read that timed out, was refused, answered 5xx or came back cut short says nothing
// about a file: the rebuild fails (its markers stay for a retry) and the views published
// before stand, never one that lost a file and never none. Here on a node that remembers
// no sidecar (restarted), so every sidecar is read again, while an upload added a file.
TEST(RebuildPackageIndex, TransientReadFailuresKeepThePublishedViews) {
  const std::string old_sidecar = "packages/alpha/alpha-1.0.tar.gz.meta.json";
  const std::string new_sidecar = "packages/alpha/alpha-1.1.tar.gz.meta.json";
  struct Case {
    const char* what;
    std::optional<Error> error;  // none: the old file's sidecar comes back cut short
  };
  const Case cases[] = {
      {"answers past the deadline", Error("request timed out", ErrorKind::TimedOut)},
      {"refuses", Error("connection refused").set_code({ErrorCode::Domain::Connect, 0})},
      {"answers 503", Error("status code: 503").set_code({ErrorCode::Domain::HttpStatus, 503})},
      {"is out of the selection", storage::BucketUnavailable{"s3", "no answer"}.into_error()},
      {"cuts a body short", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerFixture f;
    // This first rebuild publishes the views that the failing one must leave alone.
    f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
    ASSERT_TRUE(rebuild(f, "alpha"));
    const auto html = f.store().peek("simple/alpha/index.html");
    const auto json = f.store().peek("simple/alpha/index.json");
    ASSERT_TRUE(html && json);
    f.put_file("alpha", "alpha-1.1.tar.gz", "BBBB");
    // Map and entry count are reset together, because the count describes what the map holds. An
    // empty cache forces both sidecars to be read again, which is where the faults wait.
    f.views().sidecars.packages.clear();
    f.views().sidecars.entries = 0;
    f.store().clear_calls();

    // The wrapper sits in front of the fixture's store: the rebuild reads through it, while the
    // checks below look at the store directly.
    replicate::test::TornReads torn(f.stores[0]);
    torn.key = old_sidecar;
    torn.tear_gets = true;
    // In the case without an error the first read of the old sidecar comes back short. A single
    // tear leaves later reads whole, which the second rebuild below depends on.
    torn.tear_at = c.error ? 0 : 1;
    torn.tears = 1;
    if (c.error) {
      for (const std::string& key : {old_sidecar, new_sidecar}) {
        // The rule has no limit on how often it fires, so retries inside the rebuild cannot get
        // past it; it holds until the faults are cleared.
        f.store().inject(storage::FaultRule{.match = {.ops = {StorageOp::Get}, .key = key, .exact = true},
                                            .count = 0,
                                            .action = storage::fault::Fail{*c.error}});
      }
    }
    auto r = run_to_end(rebuild_package_index(worker_services(*f.state, f.parts()), torn, pkg("alpha"), std::nullopt));
    EXPECT_FALSE(r);
    // Comparing with the bytes saved earlier catches both a page that lost a file and a page that
    // was deleted.
    EXPECT_EQ(f.store().peek("simple/alpha/index.html"), html);
    EXPECT_EQ(f.store().peek("simple/alpha/index.json"), json);
    // Deletes are added to the set so that removing a view counts as a change too.
    EXPECT_EQ(f.store().call_count(OpSet::writes() | OpSet{StorageOp::DeleteKeys}), 0u);

    // The store answers again: the next pass publishes both files.
    f.store().clear_faults();
    auto again =
        run_to_end(rebuild_package_index(worker_services(*f.state, f.parts()), torn, pkg("alpha"), std::nullopt));
    ASSERT_TRUE(again) << again.error().to_string();
    const auto now = f.store().peek("simple/alpha/index.json").value_or("");
    EXPECT_NE(now.find("alpha-1.0.tar.gz"), std::string::npos);
    EXPECT_NE(now.find("alpha-1.1.tar.gz"), std::string::npos);
  }
}

// A damaged sidecar whose whole copy may lie on a bucket that does not answer: the
// project's views stay as they are (never "no such project") until that bucket answers;
// a bucket that answers that it holds no copy drops the file, here the last one.
TEST(RebuildPackageIndex, DamagedSidecarWhoseOtherBucketDoesNotAnswerKeepsTheViews) {
  const std::string meta = "packages/alpha/alpha-1.0.tar.gz.meta.json";
  struct Case {
    const char* what;
    std::optional<Error> error;  // none: the other bucket answers that it holds no copy
  };
  const Case cases[] = {
      {"refuses", Error("connection refused").set_code({ErrorCode::Domain::Connect, 0})},
      {"answers past the deadline", Error("request timed out", ErrorKind::TimedOut)},
      {"answers 503", Error("status code: 503").set_code({ErrorCode::Domain::HttpStatus, 503})},
      {"holds no copy", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerFixture f(2);
    Sidecar whole = f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
    ASSERT_TRUE(rebuild(f, "alpha"));
    const auto html = f.store().peek("simple/alpha/index.html");
    const auto json = f.store().peek("simple/alpha/index.json");
    ASSERT_TRUE(html && json);
    const std::string encoded = encode_sidecar(whole);
    f.store().set(meta, encoded.substr(0, 20));
    f.views().sidecars.packages.clear();
    f.views().sidecars.entries = 0;
    if (c.error) {
      f.stores[1]->set(meta, encoded);
      f.stores[1]->inject(storage::FaultRule{.match = {.ops = {StorageOp::Get}, .key = meta, .exact = true},
                                             .count = 0,
                                             .action = storage::fault::Fail{*c.error}});
    }
    f.store().clear_calls();
    auto r = rebuild(f, "alpha");
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_FALSE(r->has_files);
      EXPECT_FALSE(f.store().peek("simple/alpha/index.json"));
      continue;
    }
    EXPECT_FALSE(r);
    EXPECT_EQ(f.store().peek("simple/alpha/index.html"), html);
    EXPECT_EQ(f.store().peek("simple/alpha/index.json"), json);
    EXPECT_EQ(f.store().call_count(OpSet::writes() | OpSet{StorageOp::DeleteKeys}), 0u);

    // The bucket answers again: its whole copy gives the row and the views stand.
    f.stores[1]->clear_faults();
    auto again = rebuild(f, "alpha");
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(again->has_files);
    EXPECT_NE(f.store().peek("simple/alpha/index.json").value_or("").find("alpha-1.0.tar.gz"), std::string::npos);
  }
}

TEST(RebuildPackageIndex, LeftOutFileAndExcludeMap) {
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.put_file("alpha", "alpha-2.0.tar.gz", "BBBBBB");
  f.put_file("alpha", "alpha-3.0.tar.gz", "CC");
  ExcludeMap ex;
  // An exclusion is a version range: ">=3" takes out 3.0 and leaves 2.0.
  ex["alpha"].push_back(*platform::pep440::SpecifierSet::parse(">=3"));
  f.views().exclude_map = std::move(ex);
  auto r = rebuild(f, "alpha", "alpha-1.0.tar.gz");
  ASSERT_TRUE(r);
  // One file of three is left: 1.0 is left out by name and 3.0 falls under the exclusion.
  EXPECT_EQ(r->digests, (std::map<std::string, std::string>{{"alpha-2.0.tar.gz", sha256_hex("BBBBBB")}}));
  // Artifacts count what is stored, so the excluded file stays in and the left-out one does not: 3
  // - 1 = 2.
  EXPECT_EQ(r->artifacts.size(), 2u);
  auto html = *f.store().peek("simple/alpha/index.html");
  EXPECT_EQ(html.find("alpha-1.0"), std::string::npos);
  EXPECT_EQ(html.find("alpha-3.0"), std::string::npos);
  EXPECT_NE(html.find("alpha-2.0"), std::string::npos);
}

// ---- Malware filter ----

// A snapshot whose block set names version 1.0 of alpha.
void block_alpha_1_0(WorkerFixture& f) {
  auto snapshot = std::make_shared<advisories::AdvisorySnapshot>();
  // The entry is filed under the project and scoped to the listed versions, so it does not speak
  // about other versions of alpha.
  snapshot->block["alpha"].push_back(advisories::BlockEntry{"MAL-1", advisories::ScopeVersions{{"1.0"}}});
  f.parts().advisories->replace([&](advisories::AdvisoryState& s) {
    s.snapshot = snapshot;
    return true;
  });
}

TEST(RebuildPackageIndex, MalwareFilterByClaim) {
  struct Case {
    const char* claim;  // nullptr: unclaimed
    // Whether the blocked version still appears on the page. Among these cases the filter acts on
    // the mirror claim and passes private and unclaimed projects.
    bool blocked_listed;
  };
  for (auto c : {Case{"mirror", false}, Case{"private", true}, Case{nullptr, true}}) {
    WorkerFixture f;
    // The gate is switched on in every case, so the claim is the one thing that varies.
    f.state->malware_gate = true;
    block_alpha_1_0(f);
    auto s = WorkerFixture::sidecar_for("AAAA", "1.0");
    if (c.claim) s.origin = c.claim;
    f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA", s);
    // The claim is written in two places, the file's sidecar and the project's own object, so that
    // both agree. An unclaimed project gets neither.
    if (c.claim) {
      f.store().set("packages/alpha/.origin", encode_origin_claim(*parse_origin_state(c.claim)));
    }
    auto r = rebuild(f, "alpha");
    ASSERT_TRUE(r) << (c.claim ? c.claim : "unclaimed") << ": " << r.error().to_string();
    EXPECT_TRUE(r->has_files) << "views are kept, not deleted";
    auto html = f.store().peek("simple/alpha/index.html");
    // For the mirror case this page exists with its one file filtered out; has_files follows the
    // listing and not the filtered rows.
    ASSERT_TRUE(html);
    EXPECT_EQ(html->find("alpha-1.0.tar.gz") != std::string::npos, c.blocked_listed) << (c.claim ? c.claim : "-");
  }
}

TEST(RebuildPackageIndex, MalwareFilterNeverFailsOpen) {
  WorkerFixture f;
  f.state->malware_gate = true;
  block_alpha_1_0(f);
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  // The listing's own claim read passes; the filter's second read fails.
  f.store().fail_nth({.ops = {StorageOp::Get}, .key = "packages/alpha/.origin"}, 2, Error("timeout"));
  auto r = rebuild(f, "alpha");
  // An unclaimed project would list the blocked file, as the test above shows. A failed claim read
  // must therefore not pass for "unclaimed", so the rebuild ends in an error before any view is
  // written.
  EXPECT_FALSE(r);
  EXPECT_FALSE(f.store().peek("simple/alpha/index.html")) << "no view lists the blocked file";
}

// ---- Listing ----

TEST(ListPackageFiles, Classification) {
  WorkerFixture f;
  f.store().set("packages/alpha/.origin", encode_origin_claim(OriginState::Private));
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.put_file("alpha", "alpha-1.1.tar.gz", "BBBB");
  // The marker's body is an empty object: its key alone takes the file out of the rows.
  f.store().set("packages/alpha/alpha-1.1.tar.gz.tombstone", "{}");
  f.put_file("alpha", "alpha-1.2.tar.gz", "CC");
  f.store().set("packages/alpha/alpha-1.2.tar.gz.frozen", "{}");
  // Names starting with a dot are bookkeeping, and they appear neither among the rows nor among
  // the artifacts.
  f.store().set("packages/alpha/.hidden", "x");
  f.store().set("packages/alpha/.project-status.json", R"({"status":"active"})");
  auto s = WorkerFixture::sidecar_for("MM", "1.3");
  s.origin = "mirror";
  f.put_file("alpha", "alpha-1.3.tar.gz", "MM", s);  // a mirror copy under a private claim
  // A marker of another spelling fences the name as its own does.
  f.put_file("alpha", "alpha-1.4.tar.gz", "DD");
  f.store().set("packages/alpha/Alpha-1.4.tar.gz.tombstone", "{}");
  f.put_file("alpha", "alpha-1.5.tar.gz", "EE");
  f.store().set("packages/alpha/ALPHA-1.5.tar.gz.frozen", "{}");
  auto r = listing(f, "alpha", true);
  ASSERT_TRUE(r) << r.error().to_string();
  // The other five fall out: 1.1 and 1.4 by tombstone, 1.2 and 1.5 by a frozen marker, 1.3 as a
  // mirror copy under the private claim.
  EXPECT_EQ(row_names(*r), std::vector<std::string>{"alpha-1.0.tar.gz"});
  // All six files count here with their stored sizes, since a file hidden from the views still
  // takes up space.
  EXPECT_EQ(r->artifacts, (std::vector<ListedArtifact>{{"alpha-1.0.tar.gz", 4},
                                                       {"alpha-1.1.tar.gz", 4},
                                                       {"alpha-1.2.tar.gz", 2},
                                                       {"alpha-1.3.tar.gz", 2},
                                                       {"alpha-1.4.tar.gz", 2},
                                                       {"alpha-1.5.tar.gz", 2}}));
}

TEST(ListPackageFiles, BatchesKeepListingOrderAndFailWhole) {
  WorkerFixture f;
  std::vector<std::string> expected;
  // 130 files are more than one batch holds. The number is padded to three digits so that key
  // order equals numeric order: 002 comes before 010, as 2 would not before 10.
  for (int i = 0; i < 130; ++i) {
    std::string file = fmt::format("alpha-{:03}.tar.gz", i);
    f.put_file("alpha", file, "x" + std::to_string(i));
    expected.push_back(file);
  }
  auto r = listing(f, "alpha", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(row_names(*r), expected);

  // One row fails in the second batch: no rows, and the cache is emptied.
  f.store().fail_nth({.ops = {StorageOp::Get}, .key = "packages/alpha/alpha-100.tar.gz.meta.json"}, 1,
                     Error("read failed"));
  // The new body gives the sidecar a new tag. With the old one the cached entry would still be
  // valid, the sidecar would not be read, and the fault would never fire.
  f.store().set("packages/alpha/alpha-100.tar.gz.meta.json", encode_sidecar(WorkerFixture::sidecar_for("y", "100")));
  EXPECT_FALSE(listing(f, "alpha", false));
  f.store().clear_calls();
  ASSERT_TRUE(listing(f, "alpha", false));
  std::size_t sidecar_reads = 0;
  for (const auto& c : f.store().calls()) sidecar_reads += c.op == StorageOp::Get && c.key.ends_with(".meta.json");
  // Every sidecar is read again, not just the one that failed: the failure dropped the entries of
  // the whole package.
  EXPECT_EQ(sidecar_reads, 130u);
}

TEST(ListPackageFiles, RowsOfOneFile) {
  // Quarantine marker, sidecar origin, claim: advertised or not.
  struct Case {
    const char* what;
    const char* claim;
    std::optional<std::string> origin;
    // Sets the marker object beside the artifact.
    bool quarantined;
    bool listed;
  };
  // Two rules meet in this table. Under a quarantine marker a file is advertised only if its
  // sidecar says private, so a missing origin hides it. Under a private claim without a marker a
  // mirror origin hides the file, and a missing origin does not.
  const std::vector<Case> cases = {
      {"quarantined private copy", nullptr, "private", true, true},
      {"quarantined mirror copy", nullptr, "mirror", true, false},
      {"quarantined without origin", nullptr, std::nullopt, true, false},
      {"mirror copy under private claim", "private", "mirror", false, false},
      {"private file under private claim", "private", "private", false, true},
      {"no origin under private claim", "private", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    WorkerFixture f;
    if (c.claim) {
      f.store().set("packages/alpha/.origin", encode_origin_claim(*parse_origin_state(c.claim)));
    }
    auto s = WorkerFixture::sidecar_for("AAAA", "1.0");
    s.origin = c.origin;
    f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA", s);
    // The marker has no content; its key is what counts.
    if (c.quarantined) f.store().set("packages/alpha/alpha-1.0.tar.gz.mirror-quarantined", "");
    auto r = listing(f, "alpha", true);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->rows.size(), c.listed ? 1u : 0u) << c.what;
  }
}

TEST(ListPackageFiles, MetadataCompanionAndCorruptSidecar) {
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  // The sidecar does not hold this digest: the listing hashes the companion's bytes and keeps the
  // result with the companion's tag.
  f.store().set("packages/alpha/alpha-1.0.tar.gz.metadata", "META");
  f.put_file("alpha", "alpha-2.0.tar.gz", "BBBB");
  // This overwrites the valid sidecar that put_file stored a line earlier.
  f.store().set("packages/alpha/alpha-2.0.tar.gz.meta.json", "{not json");
  auto r = listing(f, "alpha", true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 1u) << "a corrupt sidecar omits the file and is never backfilled";
  EXPECT_EQ(r->rows[0].core_metadata_digest, sha256_hex("META"));
  // Repair is on and the artifact could be hashed, yet the damaged sidecar stays as it was.
  // Backfilling is for a missing sidecar and not for an unreadable one.
  EXPECT_EQ(*f.store().peek("packages/alpha/alpha-2.0.tar.gz.meta.json"), "{not json");

  // A companion gone by the time it is read: no digest, nothing cached for it.
  f.store().fail_nth({.ops = {StorageOp::GetRanged}, .key = "packages/alpha/alpha-1.0.tar.gz.metadata"}, 1,
                     storage::NotFound{"packages/alpha/alpha-1.0.tar.gz.metadata"}.into_error());
  f.store().set("packages/alpha/alpha-1.0.tar.gz.metadata", "META2");  // new tag: the cached digest is not used
  r = listing(f, "alpha", true);
  ASSERT_TRUE(r);
  // The file keeps its row and merely loses the optional digest, so a vanished companion does not
  // fail the listing.
  EXPECT_FALSE(r->rows[0].core_metadata_digest);
}

// A file left out for a sidecar that does not read is forgotten by the download route's
// memo, so its download answers as its pages do; the files listed keep their notes.
TEST(ListPackageFiles, AFileLeftOutForItsSidecarIsForgottenByTheDownloadMemo) {
  WorkerFixture f;
  auto memos = std::make_shared<DownloadMemos>(kPresignCacheTtl, kFileStateMemoTtl);
  f.views().download_memos = memos;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.put_file("alpha", "alpha-2.0.tar.gz", "BBBB");
  f.store().set("packages/alpha/alpha-2.0.tar.gz.meta.json", "[\"not\",\"a\",\"sidecar\"]");
  for (const char* key : {"packages/alpha/alpha-1.0.tar.gz", "packages/alpha/alpha-2.0.tar.gz"}) {
    memos->file_state_put(key, FileState::Servable, 1);
    memos->file_state_put(std::string(key) + ".meta.json", FileState::Servable, 1);
  }
  auto r = listing(f, "alpha", true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(memos->file_state_get("packages/alpha/alpha-1.0.tar.gz.meta.json", 1), FileState::Servable);
  EXPECT_EQ(memos->file_state_get("packages/alpha/alpha-1.0.tar.gz", 1), FileState::Servable);
  EXPECT_FALSE(memos->file_state_get("packages/alpha/alpha-2.0.tar.gz.meta.json", 1));
  EXPECT_FALSE(memos->file_state_get("packages/alpha/alpha-2.0.tar.gz", 1));
}

TEST(ListPackageFiles, DamagedSidecarComesWholeFromAnotherBucket) {
  const std::string meta = "packages/alpha/alpha-1.0.tar.gz.meta.json";
  enum class Peer { Whole, OtherSize, OtherBytes, None, Refuses };
  struct Case {
    const char* what;
    Peer peer;
    bool repair;
    bool listed;
    bool restored;       // the own copy holds the peer's bytes afterwards
    bool fails = false;  // the listing fails: the views stay until the other bucket answers
  };
  const Case cases[] = {
      {"cut short here, whole there, repairing", Peer::Whole, true, true, true},
      {"cut short here, whole there, reading only", Peer::Whole, false, true, false},
      {"the other copy describes an artifact of another size", Peer::OtherSize, true, false, false},
      {"the other copy names other bytes of the same size", Peer::OtherBytes, true, false, false},
      {"no other copy", Peer::None, true, false, false},
      {"the other bucket refuses", Peer::Refuses, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerFixture f(2);
    Sidecar whole = f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
    Sidecar theirs = whole;
    if (c.peer == Peer::OtherSize) theirs.size = 5;
    if (c.peer == Peer::OtherBytes) theirs.sha256 = sha256_hex("BBBB");
    const std::string peer_bytes = encode_sidecar(theirs);
    if (c.peer != Peer::None) f.stores[1]->set(meta, peer_bytes);
    if (c.peer == Peer::Refuses)
      f.stores[1]->fail_nth({.ops = {StorageOp::Get}, .key = meta}, 1, Error("store refused"));
    const std::string encoded = encode_sidecar(whole);
    const std::string cut(encoded, 0, 20);
    f.store().set(meta, cut);
    auto r = listing(f, "alpha", c.repair);
    if (c.fails) {
      EXPECT_FALSE(r);
      EXPECT_EQ(*f.store().peek(meta), cut);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->rows.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(r->rows[0].sha256, whole.sha256);
    }
    EXPECT_EQ(*f.store().peek(meta), c.restored ? peer_bytes : cut);
  }

  // A read that comes back short decides nothing from the other bucket: the rebuild is
  // retried, and the whole copy stored here is never replaced.
  WorkerFixture f(2);
  Sidecar whole = f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  Sidecar older = whole;
  older.yanked = Yanked::reason("older");
  f.stores[1]->set(meta, encode_sidecar(older));
  replicate::test::TornReads torn(f.stores[0]);
  torn.key = meta;
  torn.tear_gets = true;
  torn.tear_at = 1;
  auto r = run_to_end(list_package_files(f.views(), torn, pkg("alpha"), true));
  ASSERT_FALSE(r);
  EXPECT_EQ(*f.store().peek(meta), encode_sidecar(whole));
}

TEST(ListPackageFiles, Backfill) {
  WorkerFixture f;
  // The last argument keeps put_file from storing a sidecar, which leaves a bare artifact.
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA", std::nullopt, false);
  f.put_file("alpha", "alpha_odd.tar.gz", "BB", std::nullopt, false);

  auto off = listing(f, "alpha", false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->rows.empty()) << "repair off: no row without a sidecar";
  EXPECT_FALSE(f.store().peek("packages/alpha/alpha-1.0.tar.gz.meta.json"));

  auto on = listing(f, "alpha", true);
  ASSERT_TRUE(on);
  // The file without a readable version gets a row as well.
  ASSERT_EQ(on->rows.size(), 2u);
  auto stored = parse_sidecar(*f.store().peek("packages/alpha/alpha-1.0.tar.gz.meta.json"));
  ASSERT_TRUE(stored);
  // Hash and size are computed from the artifact's bytes, and the version is taken from its file
  // name.
  EXPECT_EQ(stored->sha256, sha256_hex("AAAA"));
  EXPECT_EQ(stored->size, 4u);
  EXPECT_EQ(stored->version, "1.0");
  EXPECT_FALSE(stored->upload_time.empty());
  auto odd = parse_sidecar(*f.store().peek("packages/alpha/alpha_odd.tar.gz.meta.json"));
  ASSERT_TRUE(odd);
  // The backfill stores an empty version instead of giving up on the file.
  EXPECT_EQ(odd->version, "") << "no version in the name";
}

TEST(ListPackageFiles, BackfillRaces) {
  const std::string art = "packages/alpha/alpha-1.0.tar.gz";
  {
    // Another writer creates the sidecar first: theirs is used.
    WorkerFixture f;
    f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA", std::nullopt, false);
    auto theirs = WorkerFixture::sidecar_for("AAAA", "1.0");
    theirs.requires_python = ">=3.12";
    // The rival's sidecar appears when the listing tries to create its own, so the create is
    // refused. Its Python requirement cannot be derived from the bytes "AAAA", which shows whose
    // sidecar was used.
    f.store().rival_write(art + ".meta.json", encode_sidecar(theirs));
    auto r = listing(f, "alpha", true);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0].requires_python, ">=3.12");
  }
  {
    // The artifact changes between the two reads: the backfilled sidecar is retracted.
    WorkerFixture f;
    f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA", std::nullopt, false);
    // The hook runs just before the sidecar is created. The first read has hashed "AAAA", the
    // create succeeds, and the second read finds "CHANGED", so the new sidecar no longer describes
    // the file and is removed.
    f.store().inject({.match = {.ops = {StorageOp::PutIfAbsent}, .key = art + ".meta.json", .exact = true},
                      .from_call = 1,
                      .count = 1,
                      .action = storage::fault::Before{[art](storage::MemoryStorage& m) { m.set(art, "CHANGED"); }}});
    auto r = listing(f, "alpha", true);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->rows.empty());
    EXPECT_FALSE(f.store().peek(art + ".meta.json"));
  }
  {
    // The artifact is gone before the backfill reads it.
    WorkerFixture f;
    f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA", std::nullopt, false);
    // The key was listed, but the object is erased just before its bytes are read.
    f.store().inject({.match = {.ops = {StorageOp::GetRanged}, .key = art, .exact = true},
                      .from_call = 1,
                      .count = 1,
                      .action = storage::fault::Before{[art](storage::MemoryStorage& m) { m.erase(art); }}});
    auto r = listing(f, "alpha", true);
    // A file that vanished in between is skipped, and the listing as a whole still succeeds.
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->rows.empty());
    EXPECT_FALSE(f.store().peek(art + ".meta.json"));
  }
}

TEST(ListPackageFiles, Supersession) {
  const std::string art = "packages/alpha/alpha-1.0.tar.gz";
  auto mirror = WorkerFixture::sidecar_for("AAAA", "1.0");
  mirror.origin = "mirror";
  auto priv = WorkerFixture::sidecar_for("AAAA", "1.0");
  priv.origin = "private";
  // Both sidecars carry the same hash and size, so origin and this field are what tell them apart
  // after the repair.
  priv.requires_python = ">=3.9";
  struct Case {
    const char* what;
    std::string bytes;        // the stored artifact
    std::string marker_body;  // the .superseding body
    bool tombstone;
    std::string sidecar_after;
    // Whether the .superseding object is still in the store after the listing.
    bool marker_after;
  };
  // The marker's body is the sidecar to install, and its hash is checked against the stored
  // artifact. With "AAAA" it matches and replaces the mirror sidecar; with "ZZZZ" it does not, so
  // the marker is dropped and the old sidecar stays. A tombstone drops the marker without
  // installing it, and a body that cannot be parsed leaves both objects in place.
  const std::vector<Case> cases = {
      {"matching bytes install the sidecar", "AAAA", encode_sidecar(priv), false, encode_sidecar(priv), false},
      {"different bytes keep the sidecar", "ZZZZ", encode_sidecar(priv), false, encode_sidecar(mirror), false},
      {"tombstoned file drops the marker", "AAAA", encode_sidecar(priv), true, encode_sidecar(mirror), false},
      {"malformed marker is set aside", "AAAA", "{broken", false, encode_sidecar(mirror), true},
  };
  for (const auto& c : cases) {
    WorkerFixture f;
    f.put_file("alpha", "alpha-1.0.tar.gz", c.bytes, mirror);
    f.store().set(art + ".superseding", c.marker_body);
    if (c.tombstone) f.store().set(art + ".tombstone", "{}");
    auto r = listing(f, "alpha", true);
    ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(*f.store().peek(art + ".meta.json"), c.sidecar_after) << c.what;
    EXPECT_EQ(f.store().peek(art + ".superseding").has_value(), c.marker_after) << c.what;
  }
  // Repair off never touches a marker.
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA", mirror);
  f.store().set(art + ".superseding", encode_sidecar(priv));
  // The marker here is valid and would be installed with repair on, so its survival shows that the
  // flag was respected.
  ASSERT_TRUE(listing(f, "alpha", false));
  EXPECT_TRUE(f.store().peek(art + ".superseding"));
}

// A read that comes back short without an error (a store still settling the object)
// decides nothing: no sidecar is made or replaced from its digest, and a later pass,
// reading the whole object, does the work.
TEST(ListPackageFiles, ShortReadsDecideNothing) {
  const std::string art = "packages/alpha/alpha-1.0.tar.gz";
  // A private upload superseding a mirror copy.
  auto before = WorkerFixture::sidecar_for("OLD BYTES", "1.0");
  before.origin = "mirror";
  auto after = WorkerFixture::sidecar_for("NEW BYTES", "1.0");
  after.origin = "private";
  struct Case {
    const char* what;
    bool superseding;    // else the sidecar is missing and is backfilled
    // Two for the backfill, because it reads the artifact twice and compares the results.
    std::uint64_t torn;  // reads of the artifact, from the first, that come back short
  };
  // In the first case two equally short reads can agree with each other, so comparing them is not
  // enough. In the second a short read hashes to something other than the marker's value, which
  // must not be taken for different bytes: that would drop the marker and lose the pending
  // sidecar.
  const Case cases[] = {
      {"backfill whose two reads are short", false, 2},
      {"interrupted supersession", true, 1},
  };
  for (const auto& c : cases) {
    WorkerFixture f;
    if (c.superseding) {
      // The artifact was replaced; its sidecar and the marker were left for repair.
      f.put_file("alpha", "alpha-1.0.tar.gz", "NEW BYTES", before);
      f.store().set(art + ".superseding", encode_sidecar(after));
    } else {
      f.put_file("alpha", "alpha-1.0.tar.gz", "NEW BYTES", std::nullopt, false);
    }
    replicate::test::TornReads torn(f.stores[0]);
    torn.key = art;
    torn.tear_at = 1;
    torn.tears = c.torn;
    auto r = run_to_end(list_package_files(f.views(), torn, pkg("alpha"), true));
    // Makes sure that the artifact was read through the wrapper and cut, since otherwise the
    // failure below would prove nothing.
    ASSERT_GE(torn.torn, 1u) << c.what;
    EXPECT_FALSE(r) << c.what;
    const auto sidecar = f.store().peek(art + ".meta.json");
    // The superseded sidecar is still the old one, and in the backfill case none was created.
    EXPECT_EQ(sidecar, c.superseding ? std::optional(encode_sidecar(before)) : std::nullopt) << c.what;
    EXPECT_EQ(f.store().peek(art + ".superseding").has_value(), c.superseding) << c.what;

    // This pass reads the store directly, without the wrapper, and so sees the whole object.
    auto again = listing(f, "alpha", true);
    ASSERT_TRUE(again) << c.what << ": " << again.error().to_string();
    ASSERT_EQ(again->rows.size(), 1u) << c.what;
    EXPECT_EQ(again->rows[0].sha256, sha256_hex("NEW BYTES")) << c.what;
    // In the supersession case the marker is used up by installing its sidecar; the backfill case
    // never had one.
    EXPECT_FALSE(f.store().peek(art + ".superseding")) << c.what;
  }
}

TEST(ListPackageFiles, ClaimReadFailureFails) {
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.store().set("packages/alpha/.origin", "not a claim");
  // An unreadable claim is an error and not the same as no claim, which would let files be listed
  // without knowing the project's origin.
  EXPECT_FALSE(listing(f, "alpha", true));
}

TEST(IsExcluded, Table) {
  using platform::pep440::SpecifierSet;
  ExcludeMap ex;
  // An entry without a specifier excludes the whole project, whatever the version.
  ex["whole"].push_back(std::nullopt);
  // Separate entries are alternatives: 1.0 matches the first and 3.1 the second, while 2.5 matches
  // neither and stays.
  ex["split"].push_back(*SpecifierSet::parse("<2"));
  ex["split"].push_back(*SpecifierSet::parse(">=3"));
  // Within one entry the comma means both bounds must hold, so 1.5 is excluded and 2.0 is not.
  ex["range"].push_back(*SpecifierSet::parse(">=1,<2"));
  struct Case {
    const char* project;
    const char* file;
    bool excluded;
  };
  // A file name without a readable version is excluded by a whole-project entry, but it cannot
  // match a range, so "range-notaversion" stays.
  for (auto c : {Case{"absent", "absent-1.0.tar.gz", false}, Case{"whole", "whole-1.0.tar.gz", true},
                 Case{"whole", "whole.tar.gz", true}, Case{"split", "split-1.0.tar.gz", true},
                 Case{"split", "split-3.1.tar.gz", true}, Case{"split", "split-2.5.tar.gz", false},
                 Case{"range", "range-1.5.tar.gz", true}, Case{"range", "range-2.0.tar.gz", false},
                 Case{"range", "range-notaversion.tar.gz", false}}) {
    EXPECT_EQ(is_excluded(ex, c.project, c.file), c.excluded) << c.project << " " << c.file;
  }
}

// ---- Root views ----

TEST(RootViews, PublishAndConditionalWrites) {
  WorkerFixture f;
  std::vector<std::string> none;
  // There are no names and no current tag. An absent page already stands for an empty index, so
  // none is created.
  auto unchanged = run_to_end(publish_root_index_html(f.views(), f.store(), none, std::nullopt));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->kind, HtmlPublish::Kind::Unchanged);
  EXPECT_FALSE(f.store().peek("simple/index.html"));

  std::vector<std::string> names = {"alpha"};
  // A lost JSON write after the HTML write: lost, no stamp.
  f.store().lose_race({.ops = {StorageOp::PutIfNoneMatch}, .key = "simple/index.json"});
  auto lost = run_to_end(write_global_views(f.views(), f.store(), names, std::nullopt, std::nullopt));
  ASSERT_TRUE(lost);
  // The HTML went out before the JSON write lost its race, so the page stays in the store. The
  // stamp comes last and is withheld, so nothing vouches for a pair that may not match.
  EXPECT_EQ(lost->kind, GlobalWrite::Kind::Lost);
  EXPECT_TRUE(f.store().peek("simple/index.html"));
  EXPECT_FALSE(f.store().peek("_state/global-html.json"));
}

TEST(RootViews, NoConditionalWritesNoStamp) {
  // This store is created directly with conditional writes switched off, so the views have to be
  // written without tags.
  auto store = storage::MemoryStorage::create({.conditional_writes = false});
  auto views = new_view_state();
  std::vector<std::string> names = {"alpha", "beta"};
  auto w = run_to_end(write_global_views(*views, *store, names, std::nullopt, std::nullopt));
  ASSERT_TRUE(w);
  // The default value is what a completed write returns here, as the stored bytes below confirm.
  EXPECT_EQ(*w, GlobalWrite{});
  EXPECT_EQ(store->peek("simple/index.json"), render_root_index_json(names));
  EXPECT_EQ(store->peek("simple/index.html"), render_root_index_html(names));
  // Both views are in place, yet no stamp is left beside them on such a store.
  EXPECT_FALSE(store->peek("_state/global-html.json"));
}

}  // namespace
}  // namespace marlith::worker
