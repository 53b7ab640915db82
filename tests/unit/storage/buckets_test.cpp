/*
 * Checks how a bucket set hands out its write and read selections, and the naming rules that its
 * bucket identities must meet. A selection pairs a bucket index with a generation number, and
 * switches move that number on for reads and writes together. Topology validation is a separate
 * call after construction, so a set with clashing identities can be built and is refused only when
 * validated. The storage tags, the fingerprint over the identities, and the set's topology
 * generation and copy matrix have tests of their own. The buckets are backed by in-memory stores.
 */
#include "storage/buckets.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/memory_storage.hpp"

namespace marlith::storage {
namespace {

// The conditional flag holds for all buckets of one call; a test that needs a mixture calls this
// once per bucket.
std::vector<Bucket> memory_buckets(std::vector<std::string> identities, bool conditional = true) {
  std::vector<Bucket> out;
  for (auto& id : identities) {
    MemoryStorage::Options options;
    options.conditional_writes = conditional;
    // Must copy the identity before the next line moves it away.
    options.name = id;
    out.push_back({std::move(id), MemoryStorage::create(options)});
  }
  return out;
}

// The part of a selection that can be written down in a table. The storage pointer is compared
// separately against the bucket list.
struct Seen {
  std::size_t index;
  std::uint64_t generation;
  bool operator==(const Seen&) const = default;
};

Seen seen(const BucketSelection& s) { return {s.index, s.generation}; }

TEST(BucketSet, SelectionsAndGenerations) {
  // Each step switches (or not) and then reads both selections.
  struct Step {
    // Initial differs from Pin in that it pins the reads without taking a new generation.
    enum class Op { None, Write, Pin, Initial } op;
    std::size_t index;
    // Both expected selections describe the set after the step, not the change the step made.
    Seen write;
    Seen read;
    bool pinned;
  };
  using Op = Step::Op;
  struct Scenario {
    std::string name;
    std::vector<Step> steps;
  };
  // In the third scenario, pinning bucket 2 gives both selections generation 1 although the write
  // bucket stays 0. Selecting write bucket 0 again still takes generation 2, then come 3 for
  // bucket 1 and 4 for the new pin. One counter therefore serves both selections, and a switch to
  // the same bucket counts too.
  const Scenario scenarios[] = {
      {"a new set", {{Op::None, 0, {0, 0}, {0, 0}, false}}},
      {"unpinned reads follow writes", {{Op::Write, 1, {1, 1}, {1, 1}, false}, {Op::Write, 2, {2, 2}, {2, 2}, false}}},
      {"pinned reads stay while writes move",
       {{Op::Pin, 2, {0, 1}, {2, 1}, true},
        {Op::Write, 0, {0, 2}, {2, 2}, true},
        {Op::Write, 1, {1, 3}, {2, 3}, true},
        {Op::Pin, 0, {1, 4}, {0, 4}, true}}},
      {"the initial read bucket takes no generation",
       {{Op::Initial, 1, {0, 0}, {1, 0}, true}, {Op::Write, 2, {2, 1}, {1, 1}, true}}},
  };
  for (const auto& sc : scenarios) {
    // Each scenario needs a new set, since the expected generations count from 0.
    auto set = new_bucket_set(memory_buckets({"s3://a", "s3://b", "s3://c"}));
    ASSERT_TRUE(set);
    BucketSet& s = **set;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      SCOPED_TRACE(sc.name + ", step " + std::to_string(i + 1));
      const Step& st = sc.steps[i];
      switch (st.op) {
        case Op::None: break;
        // The switch returns the selection it has just made, which must match what
        // write_selection() reports below.
        case Op::Write: EXPECT_EQ(seen(*s.select_write_bucket(st.index)), st.write); break;
        case Op::Pin: EXPECT_EQ(seen(*s.pin_read_bucket(st.index)), st.read); break;
        // Has no returned selection to check here; its effect is seen in the reads that follow.
        case Op::Initial: s.set_initial_read_bucket(st.index); break;
      }
      auto w = s.write_selection();
      auto r = s.read_selection();
      EXPECT_EQ(seen(*w), st.write);
      EXPECT_EQ(seen(*r), st.read);
      // A selection must carry the storage of the very bucket it names, so the pointers are
      // compared.
      EXPECT_EQ(w->storage, s.buckets()[w->index].storage);
      EXPECT_EQ(r->storage, s.buckets()[r->index].storage);
      EXPECT_EQ(s.reads_pinned(), st.pinned);
    }
  }
}

TEST(BucketSet, HeldSelectionOutlivesASwitch) {
  auto set = new_bucket_set(memory_buckets({"s3://a", "s3://b"}));
  ASSERT_TRUE(set);
  // A holder keeps this selection across the switch below. The switch must put a new selection in
  // place and leave this one unchanged, or work in progress would see its index and storage change
  // midway.
  auto before = (*set)->write_selection();
  (*set)->select_write_bucket(1);
  EXPECT_EQ(before->index, 0u);
  EXPECT_EQ(before->generation, 0u);
  EXPECT_EQ(before->storage, (*set)->buckets()[0].storage);
}

TEST(BucketSet, EmptyListRefused) {
  auto set = new_bucket_set({});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "BucketSet requires at least one configured bucket");
}

TEST(BucketSet, TopologyValidation) {
  struct Case {
    std::vector<std::string> identities;
    // Looked up by position, so when it is not empty it needs one entry per identity.
    std::vector<bool> conditional;  // per bucket; empty: all true
    std::string error;              // empty: valid
  };
  const Case cases[] = {
      {{"s3://a", "gs://a", "az://a"}, {}, ""},
      {{"s3://a", "s3://b", "s3://a"},
       {},
       "duplicate bucket identity 's3://a' in multi-bucket topology; each configured bucket must be unique"},
      {{"s3://a b", "s3://a/b"},
       {},
       "bucket identities 's3://a b' and 's3://a/b' both reduce to storage tag 's3---a-b', which would merge their "
       "replication and counter keyspaces; rename one so the two differ in more than punctuation"},
      // The duplicate is reported before the tag clash it also causes.
      {{"s3://x", "s3:/-x", "s3://x"},
       {},
       "duplicate bucket identity 's3://x' in multi-bucket topology; each configured bucket must be unique"},
      {{"s3://a", "s3://b", "/var/lib/marlith"},
       {true, true, false},
       "multi-bucket requires a backend with conditional writes; bucket '/var/lib/marlith' does not support them"},
  };
  for (const auto& c : cases) {
    std::vector<Bucket> buckets;
    for (std::size_t i = 0; i < c.identities.size(); ++i) {
      bool cond = c.conditional.empty() || c.conditional[i];
      // Built one bucket at a time so that a single one can lack conditional writes.
      auto one = memory_buckets({c.identities[i]}, cond);
      buckets.push_back(std::move(one.front()));
    }
    auto set = new_bucket_set(std::move(buckets));
    // Construction succeeds for the invalid topologies as well; only the validation below refuses
    // them.
    ASSERT_TRUE(set);
    auto r = (*set)->validate_bucket_topology();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(BucketSet, StorageTags) {
  struct Case {
    std::string identity;
    std::string tag;
  };
  // Letters, digits, hyphen, underscore and dot stay as they are, and case is kept. Other
  // characters become one hyphen each without runs being merged, so "://" gives three. An empty
  // identity gets a fixed name.
  const Case cases[] = {
      {"", "local"},
      {"s3://My-Bucket_1.x", "s3---My-Bucket_1.x"},
      {"gs://b\xC3\xA9t", "gs---b-t"},              // two-byte letter: one hyphen
      {"az://\xF0\x9F\x93\xA6pkgs", "az----pkgs"},  // four-byte character: one hyphen
      {"/home/u/.marlith/packages", "-home-u-.marlith-packages"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_bucket_label(c.identity), c.tag) << c.identity;
}

TEST(BucketSet, Fingerprint) {
  struct Case {
    std::vector<std::string> identities;
    // The identities in their configured order, joined by one zero byte. A single identity has no
    // separator.
    std::string hashed;  // the exact bytes the hash covers
  };
  // The explicit lengths are needed because a string built from the bare literal would end at the
  // first zero byte. The last one is three identities of 6 bytes plus 2 separators, 20 in all.
  const Case cases[] = {
      {{"s3://only"}, "s3://only"},
      {{"a", "b"}, std::string("a\0b", 3)},
      {{"s3://a", "gs://b", "az://c"}, std::string("s3://a\0gs://b\0az://c", 20)},
  };
  for (const auto& c : cases) {
    auto buckets = memory_buckets(c.identities);
    auto fp = topology_fingerprint(buckets);
    EXPECT_EQ(fp.identities, c.identities);
    EXPECT_EQ(fp.hash, platform::crypto::hex_lower(platform::crypto::sha256(c.hashed)));
  }
}

TEST(BucketSet, TopologyGenerationAndCopyMatrix) {
  auto set = new_bucket_set(memory_buckets({"s3://a", "s3://b"}));
  ASSERT_TRUE(set);
  BucketSet& s = **set;
  EXPECT_FALSE(s.topology_generation());
  s.set_topology_generation(7);
  EXPECT_EQ(s.topology_generation(), 7u);

  EXPECT_FALSE(s.copy_matrix());
  auto first = std::make_shared<const CopyMatrix>(CopyMatrix{{{false, true}, {true, false}}});
  s.set_copy_matrix(first);
  // The first matrix stays: setting another one afterwards has no effect, which the pointer
  // comparison below shows.
  s.set_copy_matrix(std::make_shared<const CopyMatrix>());
  EXPECT_EQ(s.copy_matrix(), first);
}

}  // namespace
}  // namespace marlith::storage
