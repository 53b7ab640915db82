// A damaged sidecar as replication meets it: restored from another bucket's whole copy,
// or left with its own file held back while the rest of the project replicates; and a
// file of a fenced spelling set aside with its sidecar beside its bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "model/layout.hpp"
#include "replicate/freeze.hpp"
#include "replicate/project.hpp"
#include "fleet.hpp"
#include "support/run.hpp"

namespace marlith::replicate {
namespace {

using test_support::project;
using testing::run_to_end;

const std::string kFile = "demo-1.0.tar.gz";
const std::string kKey = "packages/demo/" + kFile;
const std::string kMeta = kKey + ".meta.json";
const std::string kOther = "packages/demo/demo-2.0.tar.gz";

TEST(TornSidecarInReconcile, RestoredFromAWholeCopyOrHeldBackAlone) {
  struct Case {
    const char* what;
    std::vector<std::size_t> torn;  // buckets whose copy is cut short
    bool third_refuses;
    bool third_names_other_bytes;
    std::vector<std::size_t> whole_after;  // buckets of the pair whose copy reads after
    bool deferred;
  };
  const Case cases[] = {
      {"torn on the second, whole on the first", {1}, false, false, {0, 1}, false},
      {"torn on both, whole on the third", {0, 1}, false, false, {0, 1}, false},
      {"torn on both, the third refuses", {0, 1}, true, false, {}, true},
      {"torn on both, the third names other bytes", {0, 1}, false, true, {}, true},
      {"torn everywhere", {0, 1, 2}, false, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Fleet fleet(3);
    for (auto& b : fleet.buckets) test::publish(*b, "demo", kFile, "bytes");
    // Another file, on the first bucket only: it reaches the second whatever the torn one does.
    test::publish(*fleet.buckets[0], "demo", "demo-2.0.tar.gz", "other");
    const std::string whole = *fleet.buckets[0]->peek(kMeta);
    for (std::size_t i : c.torn) fleet.buckets[i]->set(kMeta, whole.substr(0, whole.size() / 2));
    if (c.third_names_other_bytes) fleet.buckets[2]->set(kMeta, encode_sidecar(test::make_sidecar("BYTES", "private")));
    if (c.third_refuses)
      fleet.buckets[2]->inject({.match = {.ops = {storage::StorageOp::Get}, .key = kMeta},
                                .count = 0,
                                .action = storage::fault::Fail{Error("connection refused")}});
    auto done = run_to_end(replicate_project_pair(fleet.handle(0), fleet.handle(1), project("demo"), fleet.services()));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->deferred, c.deferred);
    for (std::size_t i = 0; i < 2; ++i) {
      const bool whole_here = std::find(c.whole_after.begin(), c.whole_after.end(), i) != c.whole_after.end();
      const bool was_torn = std::find(c.torn.begin(), c.torn.end(), i) != c.torn.end();
      if (whole_here || !was_torn) EXPECT_EQ(fleet.buckets[i]->peek(kMeta), std::optional<storage::Bytes>(whole)) << i;
      else
        EXPECT_EQ(fleet.buckets[i]->peek(kMeta), std::optional<storage::Bytes>(whole.substr(0, whole.size() / 2))) << i;
    }
    EXPECT_EQ(fleet.buckets[1]->peek(kOther), std::optional<storage::Bytes>("other"));
    EXPECT_TRUE(fleet.buckets[1]->peek(meta_json_key(kOther)));
  }
}

TEST(FencedSpellingSetAside, KeepsTheSidecarBesideTheBytes) {
  const auto pkg = project("demo");
  const std::string h = test::sha256_hex("bytes").substr(0, 12);
  const std::string bytes_key = "_quarantine/demo/Demo-1.0.tar.gz@" + h;
  const std::string sidecar_key = "_quarantine/demo/Demo-1.0.tar.gz.meta.json@" + h;
  const std::string live = "packages/demo/Demo-1.0.tar.gz";
  struct Case {
    const char* what;
    std::optional<std::string> sidecar;
    bool kept;
  };
  const std::string own = encode_sidecar(test::make_sidecar("bytes", "private"));
  const Case cases[] = {
      {"its own sidecar", own, true},
      {"a damaged one, kept as it is", own.substr(0, 10), true},
      {"one that names other bytes", encode_sidecar(test::make_sidecar("BYTES", "private")), false},
      {"none", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Fleet fleet;
    auto& b = *fleet.buckets[0];
    b.set(live, "bytes");
    if (c.sidecar) b.set(meta_json_key(live), *c.sidecar);
    auto r = run_to_end(set_aside_fenced_spelling(fleet.handle(0), pkg, "Demo-1.0.tar.gz", fleet.spool.string()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->removed);
    EXPECT_EQ(r->bytes_key, std::optional<std::string>(bytes_key));
    EXPECT_EQ(b.peek(bytes_key), std::optional<storage::Bytes>("bytes"));
    EXPECT_EQ(r->sidecar_key.has_value(), c.kept);
    EXPECT_EQ(b.peek(sidecar_key), c.kept ? c.sidecar : std::nullopt);
    EXPECT_FALSE(b.peek(live));
    EXPECT_FALSE(b.peek(meta_json_key(live)));
    // The sidecar's key is the bytes' key of its own file kind.
    EXPECT_EQ(classify_key(sidecar_key).kind, KeyKind::QuarantineCopy);
    EXPECT_EQ(classify_key(sidecar_key).file.kind, FileKind::MetaJson);
  }
}

}  // namespace
}  // namespace marlith::replicate
