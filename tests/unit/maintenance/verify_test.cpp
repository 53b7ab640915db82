#include "maintenance/verify.hpp"

#include <gtest/gtest.h>

#include <random>

#include "model/sidecar.hpp"
#include "platform/crypto.hpp"
#include "platform/zip_builder.hpp"
#include "simple/render.hpp"
#include "storage/store_test_support.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::maintenance {
namespace {

using storage::CallMatch;
using storage::MemoryStorage;
using storage::StorageOp;
using namespace test_support;
using testing::run_to_end;

// Lives at namespace scope because VerifyInputs takes its address, so it must outlast the run.
const ExcludeMap kNoExcludes;

std::string sha(std::string_view bytes) {
  auto d = platform::crypto::sha256(bytes);
  return platform::crypto::hex_lower(d);
}

// One artifact with its sidecar, as the publisher stores it.
void put_file(MemoryStorage& m, std::string_view dir, std::string_view file, std::string_view body,
              std::optional<std::string> digest = std::nullopt) {
  Sidecar s;
  // A given digest is stored as it stands, even if it does not fit the body. The size below still
  // comes from the body.
  s.sha256 = digest ? *digest : sha(body);
  s.size = body.size();
  s.version = "1.0";
  s.upload_time = "2026-01-01T00:00:00Z";
  m.set(fmt::format("packages/{}/{}", dir, file), std::string(body));
  m.set(fmt::format("packages/{}/{}.meta.json", dir, file), encode_sidecar(s));
}

// The inputs are a local object passed to the check, which works because run_to_end finishes the
// check before this function returns.
Result<VerifyReport> verify(MemoryStorage& m, bool deep = false) {
  VerifyInputs in{&m, &kNoExcludes, deep, {}};
  return run_to_end(verify_index(in));
}

TEST(VerifyIndex, EmptyStoreIsClean) {
  auto m = MemoryStorage::create();
  auto r = verify(*m);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(format_verify_report(*r), "verify: 0 packages, 0 files, 0 divergence(s)\n");

  // An absent root index is no divergence while there are no packages, but a stored index.json
  // that does not match the empty set is one. The absent index.html adds no finding.
  m->set("simple/index.json", "{}");
  r = verify(*m);
  ASSERT_TRUE(r);
  EXPECT_EQ(format_verify_report(*r),
            "stale-global-index\t\tindex.json does not match the live package set (0 names)\n"
            "verify: 0 packages, 0 files, 1 divergence(s)\n");
}

// Keys are left out when their directory starts with an upper-case letter or an underscore, or
// when they have no directory below the prefix, like packages/loose. A leading digit is covered,
// and an .origin file alone is enough to list 0ok.
TEST(VerifyIndex, ShardedListingSkipsWhatNoShardCovers) {
  auto m = MemoryStorage::create();
  m->set("packages/Upper/a-1.0.tar.gz", "x");
  m->set("packages/_x/a-1.0.tar.gz", "x");
  m->set("packages/loose", "x");
  m->set("packages/0ok/.origin", "x");
  m->set("simple/index.html", "x");
  auto listing = run_to_end(group_listing_by_package(*m, "packages/"));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->begin()->first, "0ok");
  auto views = run_to_end(group_listing_by_package(*m, "simple/"));
  ASSERT_TRUE(views);
  EXPECT_TRUE(views->empty());
}

// Packages finish their reads in a shuffled order, yet findings must come out in directory order.
// The fixed seed gives the same delays of 0 to 19 ms in each run.
TEST(VerifyIndex, FindingsKeepDirectoryOrderUnderRandomDelays) {
  auto m = MemoryStorage::create();
  std::mt19937 rng(7);
  std::vector<std::string> expected;
  for (int i = 0; i < 33; ++i) {
    // Two digits make text order equal number order: without the padding, p10 would sort before
    // p2.
    std::string dir = fmt::format("p{:02}", i);
    m->set(fmt::format("packages/{}/{}-1.0.tar.gz", dir, dir), "x");  // no sidecar
    m->delay(CallMatch{.ops = {StorageOp::Get}, .key = fmt::format("packages/{}/", dir)},
             std::chrono::milliseconds(rng() % 20));
    expected.push_back(dir);
  }
  auto r = verify(*m);
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> got;
  for (const auto& f : r->findings)
    if (f.kind == "missing-sidecar") got.push_back(f.location);
  EXPECT_EQ(got, expected);
  // Files without a sidecar still count in the totals, so both reach 33.
  EXPECT_EQ(r->packages, 33u);
  EXPECT_EQ(r->files, 33u);
}

// The read that fails belongs to p32, the last of 33 packages. Its error becomes the result of the
// check, with no partial report and no finding in its place.
TEST(VerifyIndex, AFailureInTheThirdBatchFailsTheWholeCheck) {
  auto m = MemoryStorage::create();
  for (int i = 0; i < 33; ++i) put_file(*m, fmt::format("p{:02}", i), fmt::format("p{:02}-1.0.tar.gz", i), "x");
  m->fail_nth(CallMatch{.ops = {StorageOp::Get}, .key = "packages/p32/p32-1.0.tar.gz.meta.json", .exact = true}, 1,
              injected_fault());
  auto r = verify(*m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "injected fault");
}

// A wheel is named when its metadata companion is missing, whatever its sidecar says:
// a restore that copied the distributions alone brings neither.
TEST(VerifyIndex, AWheelWithoutItsMetadataCompanionIsNamed) {
  struct Case {
    const char* name;
    const char* file;
    bool sidecar;
    const char* sidecar_body;  // stored over the sidecar when set
    bool companion;
    bool named;
  };
  const Case cases[] = {
      {"wheel, sidecar, companion", "demo-1.0-py3-none-any.whl", true, nullptr, true, false},
      {"wheel and sidecar only", "demo-1.0-py3-none-any.whl", true, nullptr, false, true},
      {"wheel alone", "demo-1.0-py3-none-any.whl", false, nullptr, false, true},
      {"wheel with a torn sidecar", "demo-1.0-py3-none-any.whl", true, "{\"sha", false, true},
      {"sdist alone", "demo-1.0.tar.gz", false, nullptr, false, false},
  };
  for (const auto& c : cases) {
    auto m = MemoryStorage::create();
    const std::string key = fmt::format("packages/demo/{}", c.file);
    if (c.sidecar) put_file(*m, "demo", c.file, "x");
    else m->set(key, "x");
    if (c.sidecar_body) m->set(key + ".meta.json", c.sidecar_body);
    if (c.companion) m->set(key + ".metadata", "Metadata-Version: 2.1\n");
    auto r = verify(*m);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    std::vector<std::string> named;
    for (const auto& f : r->findings)
      if (f.kind == "missing-metadata") named.push_back(fmt::format("{}\t{}", f.location, f.detail));
    std::vector<std::string> want;
    if (c.named)
      want.push_back(
          fmt::format("demo\t{} has no metadata companion (rebuild-index writes it from the wheel)", c.file));
    EXPECT_EQ(named, want) << c.name;
  }
}

// Each row stores a body and sidecar, changes one of them, and compares the findings in order. The
// first row shows that unchanged bytes give no re-hash finding.
TEST(VerifyIndex, DeepRehashCases) {
  struct Case {
    const char* name;
    std::string stored;                 // body stored after the sidecar was written
    std::optional<std::string> digest;  // the sidecar's digest, when not the body's
    bool remove_body = false;
    std::string expect;  // the finding line, or the error message
    bool fails = false;
  };
  const std::string body = "0123456789";
  const std::string good = sha(body);
  // The digests are compared as text, so an upper-case digest of the right bytes is still a
  // mismatch.
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = body;
  // Replacing the fourth character gives 012x456789, still 10 bytes long, so the size cannot show
  // the change and the hash has to.
  flipped[3] = 'x';
  const Case cases[] = {
      {"intact", body, std::nullopt, false, ""},
      {"flipped byte", flipped, std::nullopt, false,
       fmt::format(
           "body-mismatch\tdemo\tdemo-1.0.tar.gz: stored bytes hash to {}, its sidecar publishes {} \xE2\x80\x94 "
           "a client checking this download against the index would reject it",
           sha(flipped), good)},
      {"upper-case digest", body, upper, false,
       fmt::format(
           "body-mismatch\tdemo\tdemo-1.0.tar.gz: stored bytes hash to {}, its sidecar publishes {} \xE2\x80\x94 "
           "a client checking this download against the index would reject it",
           good, upper)},
      {"vanished body", body, std::nullopt, true,
       "missing-body\tdemo\tdemo-1.0.tar.gz: sidecar published, bytes not there"},
  };
  for (const auto& c : cases) {
    auto m = MemoryStorage::create();
    put_file(*m, "demo", "demo-1.0.tar.gz", body, c.digest);
    m->set("packages/demo/demo-1.0.tar.gz", c.stored);
    // The body goes after the listing, before the re-hash reads it.
    if (c.remove_body)
      m->inject(storage::FaultRule{
          .match = {.ops = {StorageOp::GetRanged}},
          .action = storage::fault::Before{[](MemoryStorage& s) { s.erase("packages/demo/demo-1.0.tar.gz"); }}});
    auto r = verify(*m, true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    std::vector<std::string> lines;
    // Keeps the findings for this package and drops those for the root index, whose location is
    // empty.
    for (const auto& f : r->findings)
      if (f.location == "demo") lines.push_back(fmt::format("{}\t{}\t{}", f.kind, f.location, f.detail));
    // The views were never written, so they are missing; the re-hash findings come first.
    std::vector<std::string> want;
    if (!c.expect.empty()) want.push_back(c.expect);
    want.push_back("missing-view\tdemo\tindex.html is not materialized");
    want.push_back("missing-view\tdemo\tindex.json is not materialized");
    EXPECT_EQ(lines, want) << c.name;
  }

  // The body shrinks from 10 bytes to the 5 of "short" between listing and reading. Unlike a
  // vanished body, which is a finding, this fails the check, because a hash of partial bytes would
  // say nothing about the stored file.
  auto m = MemoryStorage::create();
  put_file(*m, "demo", "demo-1.0.tar.gz", body);
  m->inject(storage::FaultRule{
      .match = {.ops = {StorageOp::GetRanged}},
      .action = storage::fault::Before{[](MemoryStorage& s) { s.set("packages/demo/demo-1.0.tar.gz", "short"); }}});
  auto r = verify(*m, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "read of packages/demo/demo-1.0.tar.gz gave 5 of its 10 bytes; no digest from a torn read");
}

TEST(VerifyIndex, MalwareFilterShapesTheExpectedViews) {
  auto m = MemoryStorage::create();
  put_file(*m, "demo", "demo-1.0.tar.gz", "a");
  put_file(*m, "demo", "demo-2.0.tar.gz", "b");
  // The mirror claim is needed for the gate to act, since it leaves files of other origins in the
  // list.
  m->set("packages/demo/.origin", encode_origin_claim(OriginState::Mirror));
  // What the worker writes with the gate hiding 2.0.
  auto sidecar = parse_sidecar(*m->peek("packages/demo/demo-1.0.tar.gz.meta.json"));
  // The stored views list 1.0 alone, so they match the expected ones just when the gate removes
  // 2.0 from the rows.
  std::vector<IndexFileEntry> rows{
      file_entry_from_sidecar("demo-1.0.tar.gz", std::move(*sidecar), std::nullopt, false)};
  m->set("simple/demo/index.html", render_project_html("demo", rows, ProjectStatusDoc{}));
  m->set("simple/demo/index.json", render_project_json("demo", rows, ProjectStatusDoc{}));
  // The package stays in the root index because 1.0 is still visible. Writing both root files
  // keeps root index findings out of the counts below.
  std::vector<std::string> names{"demo"};
  m->set("simple/index.html", render_root_index_html(names));
  m->set("simple/index.json", render_root_index_json(names));

  auto ungated = verify(*m);
  ASSERT_TRUE(ungated);
  EXPECT_EQ(ungated->findings.size(), 2u);  // both views stale without the gate

  // The gate edits the rows in place before the expected views are rendered. A package without a
  // claim does not equal "mirror", so its rows stay as they are.
  VerifyInputs in{m.get(), &kNoExcludes, false,
                  [](std::string_view, std::optional<std::string_view> claim, std::vector<IndexFileEntry>& r) {
                    if (claim == std::optional<std::string_view>("mirror"))
                      std::erase_if(r, [](const IndexFileEntry& e) { return e.filename == "demo-2.0.tar.gz"; });
                  }};
  auto gated = run_to_end(verify_index(in));
  ASSERT_TRUE(gated);
  // The streamed text is evaluated when the assertion fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(gated->findings.empty()) << gated->findings.front().kind;

  // The same gate armed from the stored advisory snapshot, as serve arms it.
  auto none = run_to_end(malware_gate_from_store(*m));
  ASSERT_TRUE(none);
  // Without a stored snapshot the load succeeds and yields an empty gate, so callers must test the
  // result and the gate separately.
  EXPECT_FALSE(*none);
  // The advisory writes Demo while the directory is demo, so hiding 2.0 depends on matching names
  // without regard to case.
  m->set("_advisories/osv-pypi.zip",
         testing::build_zip({{"m.json", R"({"id":"MAL-1","modified":"2024-01-01T00:00:00Z","affected":[)"
                                        R"({"package":{"ecosystem":"PyPI","name":"Demo"},"versions":["2.0"]}]})"}}));
  auto armed = run_to_end(malware_gate_from_store(*m));
  ASSERT_TRUE(armed && *armed);
  // The same inputs serve the private run below. The claim is read from the store during each run,
  // so replacing .origin is enough to change the outcome.
  VerifyInputs stored_gate{m.get(), &kNoExcludes, false, *armed};
  auto from_store = run_to_end(verify_index(stored_gate));
  ASSERT_TRUE(from_store);
  EXPECT_TRUE(from_store->findings.empty()) << from_store->findings.front().kind;
  // The gate hides mirror files only: a private project lists 2.0.
  m->set("packages/demo/.origin", encode_origin_claim(OriginState::Private));
  auto private_claim = run_to_end(verify_index(stored_gate));
  ASSERT_TRUE(private_claim);
  // The private project should list 2.0, but the stored HTML and JSON views both lack it, which
  // gives one finding each.
  EXPECT_EQ(private_claim->findings.size(), 2u);
}

// Excluding a project removes it from the expected views, but a deep run still hashes its stored
// files against their sidecars.
TEST(VerifyIndex, ExcludedProjectIsNotLiveButStillRehashed) {
  auto m = MemoryStorage::create();
  put_file(*m, "demo", "demo-1.0.tar.gz", "abc");
  m->set("packages/demo/demo-1.0.tar.gz", "abd");  // same size, other bytes
  m->set("simple/demo/index.html", "old");
  // The single entry without a value takes the whole project out of the live set, so its old view
  // is called an orphan although an artifact is stored.
  const ExcludeMap excludes{{"demo", {std::nullopt}}};
  VerifyInputs in{m.get(), &excludes, true, {}};
  auto r = run_to_end(verify_index(in));
  ASSERT_TRUE(r) << r.error().to_string();
  // The re-hash finding comes before the view finding. The absent index.json is not reported,
  // because a project that is not live needs no views.
  ASSERT_EQ(r->findings.size(), 2u);
  EXPECT_EQ(r->findings[0].kind, "body-mismatch");
  EXPECT_EQ(r->findings[1],
            (VerifyFinding{"orphan-view", "demo", "index.html exists but the package has no artifacts"}));
}

}  // namespace
}  // namespace marlith::maintenance
