// verify_chain_test.cpp: the committed-file replay and the verify-chain report over
// chains and sidecars the tests write into in-memory buckets.
#include "provenance/verify_chain.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/store_test_support.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::provenance {
namespace {

using storage::MemoryStorage;
using testing::run_to_end;

// Appends links to one or more buckets, and stores files with their sidecars.
struct World {
  std::vector<std::shared_ptr<MemoryStorage>> mems;
  // Holds the exact bytes of the links made by commit(), in seq order, so links[i] is link i and
  // the last entry is the head that the next link chains to.
  std::vector<std::string> links;

  explicit World(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) mems.push_back(MemoryStorage::create());
  }
  std::vector<ChainBucket> buckets() const {
    std::vector<ChainBucket> out;
    for (std::size_t i = 0; i < mems.size(); ++i) out.push_back({mems[i], "mem://" + std::string(1, char('a' + i))});
    return out;
  }
  // Commits `packages` as the next link on the buckets named by index.
  void commit(ChainPackages packages, std::vector<std::size_t> on = {0}) {
    // The head is taken from links and not from a bucket. A bucket left out of `on` therefore
    // keeps a shorter prefix while the shared chain goes on, which is how the tests make a lagging
    // bucket.
    std::optional<ChainHead> head;
    if (!links.empty()) head = ChainHead{links.size() - 1, links.back()};
    // The creation time moves on by one second per link already committed, so the link bytes, and
    // the digests built on them, are the same in every run.
    auto link = next_chain_link(head, {1740830407 + static_cast<std::int64_t>(links.size()), 0}, std::move(packages));
    links.push_back(*serialize_chain_link(link));
    for (auto b : on) mems[b]->set(chain_link_key(link.seq), links.back());
  }
  // Writes a file and its sidecar. The given digest is not computed from the body "bytes", yet
  // such a file passes the replay when the digest matches the chain: what gets compared is the
  // sidecar's text, not a hash of the content.
  void store(std::size_t b, std::string_view project, std::string_view file, std::string_view sha) {
    std::string key = fmt::format("packages/{}/{}", project, file);
    mems[b]->set(key, "bytes");
    mems[b]->set(
        key + ".meta.json",
        fmt::format(R"({{"sha256":"{}","size":5,"version":"1.0","upload-time":"2025-01-01T00:00:00Z"}})", sha));
  }
  // Returns the verdict and the report together. The verdict has three states: true for no
  // violation, false for a finished check that found some, and an error when the check could not
  // be completed.
  std::pair<Result<bool>, std::string> verify(bool strict = false) const {
    std::string report;
    auto r = run_to_end(verify_buckets(buckets(), strict, report));
    return {std::move(r), report};
  }
};

// Well-formed sha256 texts of 64 lower-case hex digits, pairwise different. The case of the
// letters matters, since one test stores the upper-case form of kA and expects a finding.
const std::string kA = std::string(64, 'a'), kB = std::string(64, 'b'), kC = std::string(64, 'c');

TEST(ChainReplay, SnapshotAndFingerprints) {
  auto loaded = [](std::vector<std::pair<std::uint64_t, ChainPackages>> rows) {
    std::vector<LoadedLink> out;
    // The two strings in the middle stay empty: the snapshot and the fingerprint changes must come
    // from the seq and the parsed packages alone.
    for (auto& [seq, packages] : rows) out.push_back({seq, "", "", ChainLink{.seq = seq, .packages = packages}});
    return out;
  };
  // A project named in a link replaces its whole earlier file set, and a project not named keeps
  // what it had. Link 4 lists p with just a, so b is dropped; link 3 lists gone with nothing, so x
  // is dropped; link 5 gives q/f the digest kC. What remains is p/a and q/f.
  auto links = loaded({
      {1, {{"p", {{"a", kA}, {"b", kB}}}, {"gone", {{"x", kA}}}}},
      {2, {{"q", {{"f", kA}}}}},
      {3, {{"q", {{"f", kA}}}, {"gone", {}}}},
      {4, {{"p", {{"a", kA}}}}},
      {5, {{"q", {{"f", kC}}}}},
  });
  EXPECT_EQ(committed_files(links), (std::vector<CommittedFile>{{"p", "a", kA}, {"q", "f", kC}}));
  // The change is dated from the last link that still carried the old digest. q/f has kA in links
  // 2 and 3 and kC in link 5, so the pair is 3 and 5, not 2 and 5.
  EXPECT_EQ(fingerprint_changes(links), (std::vector<FingerprintChange>{{"q", "f", kA, kC, 3, 5}}));
  // A file that disappears and comes back under another digest is a change.
  auto back = loaded({{0, {{"p", {{"a", kA}}}}}, {1, {{"p", {}}}}, {2, {{"p", {{"a", kB}}}}}});
  EXPECT_EQ(fingerprint_changes(back).size(), 1u);
}

TEST(ChainReplay, FindingsAcrossBuckets) {
  World w(2);
  w.commit(
      {{"p",
        {{"ok", kA}, {"changed", kA}, {"split", kA}, {"both", kA}, {"tomb", kA}, {"upper", kA}, {"corrupt", kA}}}});
  for (std::size_t b : {0u, 1u}) {
    w.store(b, "p", "ok", kA);
    w.store(b, "p", "changed", b == 0 ? kB : kA);
  }
  w.store(0, "p", "split", kB);  // changed on a, missing on b
  // The file itself is on neither bucket, but each has a marker beside the missing name, a
  // different kind on each. A marker accounts for the absence, so tomb must not show up as
  // vanished.
  w.mems[0]->set("packages/p/tomb.tombstone", "{}");
  w.mems[1]->set("packages/p/tomb.mirror-quarantined", "{}");
  // The same digest value in capitals. It is reported as changed because the comparison is by
  // exact text, without folding case.
  w.store(0, "p", "upper", std::string(64, 'A'));
  w.store(1, "p", "upper", kA);
  w.mems[0]->set("packages/p/corrupt.meta.json", "not json");
  w.store(1, "p", "corrupt", kA);
  w.store(0, "p", "ok", kA);
  auto files = committed_files({{0, "", "", *parse_chain_link(w.links[0])}});
  auto found = *run_to_end(replay_committed_files(w.buckets(), files));
  std::vector<std::string> lines;
  // The message is cut at its first colon, which leaves the file name, so the expectation does not
  // depend on the wording after it.
  for (auto& v : found)
    lines.push_back(v.bucket + "|" + v.kind + "|" + v.location + "|" + v.message.substr(0, v.message.find(':')));
  // Findings are ordered by bucket text and then by file name. A file missing from both buckets
  // gives one line naming both, as for "both"; "split" gives two lines, since it changed on the
  // first bucket and vanished from the second.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "mem://a|hash-changed|p|changed",
                       "mem://a|corrupt-sidecar|p|corrupt",
                       "mem://a|hash-changed|p|split",
                       "mem://a|hash-changed|p|upper",
                       "mem://a,mem://b|vanished|p|both",
                       "mem://b|vanished|p|split",
                   }));

  // No committed file: no storage call.
  w.mems[0]->clear_calls();
  EXPECT_TRUE(run_to_end(replay_committed_files(w.buckets(), {}))->empty());
  EXPECT_TRUE(w.mems[0]->calls().empty());

  // A read failure other than not-found ends the replay.
  w.mems[1]->fail_nth({.ops = {storage::StorageOp::Get}}, 1, test_support::injected_fault());
  EXPECT_FALSE(run_to_end(replay_committed_files(w.buckets(), files)));
}

TEST(ChainReplay, NamesThatAreNotKeySegmentsAreFindings) {
  // Refused are the empty name, the dot names, both kinds of slash, control characters including
  // DEL (0x7f), and a name that starts with ".tmp-". Dots and dashes inside an ordinary file name
  // are fine.
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a\tb", "a\nb", "a\x7f", ".tmp-1"})
    EXPECT_FALSE(is_key_segment(bad)) << bad;
  EXPECT_TRUE(is_key_segment("pkg-1.0.tar.gz"));

  World w(1);
  // Three names are bad: the project ".." and both files of p. Joined to "packages/p/", the first
  // of those files would climb out and land on the chain's own link 0.
  w.commit({{"..", {{"x", kA}}}, {"p", {{"../../_transparency/chain/0000000000000000.json", kA}, {"f\tforged", kA}}}});
  auto [clean, report] = w.verify();
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_FALSE(*clean);
  EXPECT_NE(report.find("mem://a\tbad-name\t..\tx: "), std::string::npos) << report;
  EXPECT_NE(report.find("mem://a\tbad-name\tp\tf\\u0009forged: "), std::string::npos) << report;
  EXPECT_NE(report.find("3 violation(s)"), std::string::npos) << report;
  // A bad name has to be caught before a key is built from it, so no storage call may carry "..",
  // not even a harmless read.
  for (const auto& call : w.mems[0]->calls()) EXPECT_EQ(call.key.find(".."), std::string::npos) << call.key;
}

TEST(VerifyChain, ReportsStructure) {
  struct Case {
    std::string name;
    std::function<void(World&)> build;
    bool clean;
    std::string report;
  };
  // Builds link bytes with a seq and a previous digest chosen freely. next_chain_link derives both
  // from the head, so it could not produce the malformed chains needed here.
  auto empty_link = [](std::uint64_t seq, std::string prev) {
    return *serialize_chain_link(ChainLink{.seq = seq, .prev_sha256 = std::move(prev), .created = "t"});
  };
  const Case cases[] = {
      {"no link anywhere", [](World&) {}, true, "no chain\n"},
      {"starts at seq 1", [&](World& w) { w.mems[0]->set(chain_link_key(1), empty_link(1, "")); }, false,
       "mem://a\tbad-genesis\t\tchain starts at seq 1, not 0: links 0..0 are missing and the chain cannot be "
       "replayed from its genesis\n"
       "verify-chain: 1 bucket(s), no valid chain to replay (1 violation(s))\n"},
      {"body seq differs",
       [&](World& w) {
         w.mems[0]->set(chain_link_key(0), empty_link(0, ""));
         // The previous digest is right for link 0, so the wrong seq in the body, 7 in the file of
         // link 1, is the single fault and gives a single finding.
         w.mems[0]->set(chain_link_key(1), empty_link(7, link_digest(empty_link(0, ""))));
       },
       false,
       "mem://a\tseq-mismatch\t\tlink file seq 1 but its body says 7\n"
       "verify-chain: 1 bucket(s), no valid chain to replay (1 violation(s))\n"},
      {"gap and broken link",
       [&](World& w) {
         w.mems[0]->set(chain_link_key(0), empty_link(0, "x"));
         w.mems[0]->set(chain_link_key(1), empty_link(1, link_digest(empty_link(0, "x"))));
         // One link causes two findings. Seq 2 is absent, so 3 is compared with the nearest link
         // before it, seq 1: that is a gap, and "nope" is not the digest of its bytes.
         w.mems[0]->set(chain_link_key(3), empty_link(3, "nope"));
       },
       false,
       "mem://a\tbad-genesis\t\tlowest link seq 0 must have an empty prev-sha256\n"
       "mem://a\tgap\t\tseq jumps from 1 to 3\n"
       "mem://a\tbroken-link\t\tseq 3 prev-sha256 does not match seq 1's bytes\n"
       "verify-chain: 1 bucket(s), no valid chain to replay (3 violation(s))\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(1);
    c.build(w);
    auto [clean, report] = w.verify();
    // A chain with a broken structure is a result and not an error: the check finishes, returns
    // false and still prints its report.
    ASSERT_TRUE(clean) << clean.error().to_string();
    EXPECT_EQ(*clean, c.clean);
    EXPECT_EQ(report, c.report);
  }
}

TEST(VerifyChain, ClassifiesBucketsAndReplays) {
  // a holds 0..5, b 0..3, c nothing, d a different link 2.
  World w(4);
  for (int i = 0; i < 6; ++i) {
    std::vector<std::size_t> on{0};
    if (i <= 3) on.push_back(1);
    if (i < 2) on.push_back(3);
    w.commit({{"p", {{"f" + std::to_string(i), kA}}}}, on);
  }
  // d's own, well-formed branch from seq 2 on.
  std::optional<ChainHead> head = ChainHead{1, w.links[1]};
  // Each new link chains to the one just written, so this branch is valid in itself and ends at
  // seq 4. It is shorter than a's chain, but since link 2 differs it must be called diverged, not
  // lagging.
  for (std::uint64_t seq = 2; seq < 5; ++seq) {
    auto bytes = *serialize_chain_link(next_chain_link(head, {0, 0}, {{"q", {{"g", kB}}}}));
    w.mems[3]->set(chain_link_key(seq), bytes);
    head = ChainHead{seq, bytes};
  }
  // Each commit replaced p's files with a single new one, so at the head just f5 is committed.
  // With f5 on all four buckets the replay adds no finding, and the report is about the chains
  // alone.
  for (std::size_t b = 0; b < 4; ++b) w.store(b, "p", "f5", kA);
  auto [clean, report] = w.verify();
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_FALSE(*clean);
  // Bucket b with its prefix and bucket c with no chain make up the 2 lagging ones, and neither
  // counts against the verdict. The single violation is d's divergence.
  EXPECT_EQ(report,
            "chain-lagging\tmem://b\thead seq 3 of 5 — a prefix of the longest chain (OK)\n"
            "chain-lagging\tmem://c\tno chain yet; longest is seq 5 (OK)\n"
            "mem://d\tchain-diverged\t\thistories part at link seq 2: bucket mem://d holds one branch (head seq 4), "
            "bucket mem://a another (head seq 5). No file is implicated. Decide out of band which branch is your "
            "history — nothing merges them automatically\n"
            "verify-chain: 4 bucket(s), reference bucket mem://a (6 link(s), 1 committed file(s)), 2 lagging, 0 "
            "fingerprint-change(s), 1 violation(s)\n");

  // Identical chains: the later bucket is the reference; a changed digest is a finding.
  World same(2);
  same.commit({{"p", {{"f", kA}}}}, {0, 1});
  same.store(0, "p", "f", kA);
  same.store(1, "p", "f", kB);
  auto [c2, r2] = same.verify();
  EXPECT_FALSE(*c2);
  // Both buckets committed kA, but the sidecar on b holds kB, so the finding names b alone. A file
  // intact on one bucket does not excuse the other.
  EXPECT_EQ(r2,
            "mem://b\thash-changed\tp\tf: committed " + kA + " but the sidecar now holds " + kB +
                "\nverify-chain: 2 bucket(s), reference bucket mem://b (1 link(s), 1 committed file(s)), 0 lagging, "
                "0 fingerprint-change(s), 1 violation(s)\n");
}

TEST(VerifyChain, FingerprintChangesAndStrict) {
  World w(1);
  w.commit({{"p", {{"f", kA}}}});
  w.commit({{"p", {{"f", kB}}}});
  // The sidecar holds the newest committed digest, so the replay itself is clean and what is left
  // to report is the change between the two links.
  w.store(0, "p", "f", kB);
  const std::string lines = "fingerprint-changed\tp\tf\t" + kA + " -> " + kB + " (seq 0 -> 1)\n";
  auto [loose, loose_report] = w.verify(false);
  EXPECT_TRUE(*loose);
  EXPECT_EQ(loose_report,
            "fingerprint-changes: 1 in-chain sha change(s), NOT a violation by default — review each. Each is EITHER "
            "a legitimate mirror->private supersede OR a forged re-commit of tampered bytes; check every one against "
            "the supersedes you expect.\n" +
                lines +
                "verify-chain: 1 bucket(s), reference bucket mem://a (2 link(s), 1 committed file(s)), 0 lagging, 1 "
                "fingerprint-change(s), 0 violation(s)\n");
  // The same chain turns from true to false under strict, where the change counts as a violation.
  auto [strict, strict_report] = w.verify(true);
  EXPECT_FALSE(*strict);
  EXPECT_NE(strict_report.find("a violation under --strict"), std::string::npos);
}

TEST(VerifyChain, FailuresPrintNoReport) {
  World w(3);
  w.commit({{"p", {{"f", kA}}}}, {0, 1, 2});
  // Makes the first listing of the second bucket fail. The first bucket can be read by then, and
  // still no partial report may come out, just an error that names the bucket.
  w.mems[1]->fail_nth({.ops = {storage::StorageOp::ListAll}}, 1, test_support::injected_fault());
  auto [listed, report] = w.verify();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "loading chain from bucket mem://b");
  EXPECT_EQ(report, "");

  World bad(1);
  bad.mems[0]->set(chain_link_key(0), "{");
  auto [parsed, report2] = bad.verify();
  ASSERT_FALSE(parsed);
  // Entry 1 of the error chain names the key of the link that could not be parsed, one step in
  // from the outermost message.
  EXPECT_EQ(parsed.error().chain().at(1), "parsing chain link _transparency/chain/0000000000000000.json");
  EXPECT_EQ(report2, "");
}

}  // namespace
}  // namespace marlith::provenance
