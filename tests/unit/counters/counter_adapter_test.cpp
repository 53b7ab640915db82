/*
 * Tests the layer that ties download counters to storage buckets: the check that a counted object
 * exists, the choice of home and peer stores, plain reads and writes on one store, and the
 * building of settings from serve arguments. In-memory buckets stand behind the adapters and are
 * steered by injected faults, a moved write selection or recorded health outcomes. The tests then
 * look at results, call counts and logged events.
 */
#include "counters/counter_adapter.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::counters {
namespace {

using namespace std::chrono_literals;
using storage::Bucket;
using storage::MemoryStorage;
using storage::StorageOp;
using testing::run_to_end;
namespace log = platform::log;

// The stores are kept by concrete type beside the bucket set that uses the same objects, so a test
// can plant objects, inject faults and count calls underneath the adapter.
struct Set {
  std::vector<std::shared_ptr<MemoryStorage>> stores;
  std::shared_ptr<storage::BucketSet> buckets;
  std::shared_ptr<storage::BucketHealth> health;
};

// Passing false gives buckets without conditional writes, for which build_counter_state makes no
// key check. With this health table a single Connection outcome turns a bucket unhealthy, as the
// peer test needs.
Set two_buckets(bool conditional = true) {
  Set s;
  std::vector<Bucket> list;
  for (std::string id : {"s3://a", "s3://b"}) {
    s.stores.push_back(MemoryStorage::create({.conditional_writes = conditional}));
    list.push_back({id, s.stores.back()});
  }
  s.buckets = *storage::new_bucket_set(std::move(list));
  s.health = *storage::new_bucket_health(2, 0s, 1);
  return s;
}

// Debug events as "message|bucket|object" lines.
class DebugEvents {
 public:
  // The sink holds this object's address, so the object must stay where it was built while logging
  // is installed; the destructor resets the log before text goes away.
  DebugEvents() {
    log::reset_for_tests();
    log::Setup setup{.format = log::Format::Json, .filter = std::string("trace")};
    (void)log::install_with(
        setup, log::Sink{[this](std::string_view b) { text += b; }, [] { return std::chrono::system_clock::now(); }});
  }
  ~DebugEvents() { log::reset_for_tests(); }
  std::string text;
};

TEST(CounterKeyCheck, AsksTheWriteBucketFirstThenTheOthers) {
  struct Case {
    std::string name;
    std::string metric;
    std::function<void(Set&)> setup;
    KeyCheckResult result;
    bool logged;
    std::uint64_t calls;  // exists calls over both buckets
  };
  // The check is given the counter key without the leading packages/, so a Present answer also
  // shows that it adds that prefix to form the object path.
  const std::string object = "packages/demo/demo-1.0.tar.gz";
  // Asking stops at the first bucket that has the object. After a failure or timeout the next
  // bucket is still asked: a hit gives Present, but a miss gives Undecided, since the failed
  // bucket might hold the object. The last case passes download, not downloads, and expects no
  // lookup.
  const Case cases[] = {
      {"only on the second bucket", "downloads", [&](Set& s) { s.stores[1]->set(object, "x"); },
       KeyCheckResult::Present, false, 2},
      {"on the write bucket: the other is not asked", "downloads", [&](Set& s) { s.stores[0]->set(object, "x"); },
       KeyCheckResult::Present, false, 1},
      {"nowhere", "downloads", {}, KeyCheckResult::Absent, false, 2},
      {"write bucket errs, other says no", "downloads",
       [](Set& s) { s.stores[0]->fail_nth({.ops = {StorageOp::Exists}}, 1, Error("boom")); }, KeyCheckResult::Undecided,
       true, 2},
      {"write bucket hangs: undecided after the limit", "downloads",
       [](Set& s) {
         // Nothing keeps a reference to this gate or opens it, so only the 50ms limit passed below
         // can end the lookup.
         s.stores[0]->inject({.match = {.ops = {StorageOp::Exists}},
                              .action = storage::fault::Pause{std::make_shared<storage::Gate>()}});
       },
       KeyCheckResult::Undecided, true, 2},
      {"write bucket errs, other has it", "downloads",
       [&](Set& s) {
         s.stores[0]->fail_nth({.ops = {StorageOp::Exists}}, 1, Error("boom"));
         s.stores[1]->set(object, "x");
       },
       KeyCheckResult::Present, true, 2},
      {"writes moved to the second bucket: it is asked first", "downloads",
       [&](Set& s) {
         s.buckets->select_write_bucket(1);
         s.stores[1]->set(object, "x");
       },
       KeyCheckResult::Present, false, 1},
      {"another metric needs no lookup", "download", {}, KeyCheckResult::Present, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = two_buckets();
    if (c.setup) c.setup(s);
    DebugEvents events;
    auto check = bucket_set_key_check(s.buckets, 50ms);
    EXPECT_EQ(run_to_end(check->check_counter_key(c.metric, "demo/demo-1.0.tar.gz")), c.result);
    EXPECT_EQ(s.stores[0]->call_count({StorageOp::Exists}) + s.stores[1]->call_count({StorageOp::Exists}), c.calls);
    const bool logged =
        events.text.find("download-counter key check failed; retried at the next flush") != std::string::npos;
    EXPECT_EQ(logged, c.logged);
    if (c.logged) {
      EXPECT_NE(events.text.find("\"bucket\":\"s3://a\""), std::string::npos);
      EXPECT_NE(events.text.find("\"object\":\"" + object + "\""), std::string::npos);
      EXPECT_NE(events.text.find("\"level\":\"DEBUG\""), std::string::npos) << events.text;
    }
    EXPECT_EQ(check->key_check_buckets(), 2u);
  }
}

// One counters object serves the whole test, so selection and health must be read at each call.
// Home follows the write selection alone, even onto the unhealthy bucket; health only decides
// which peers are listed.
TEST(CounterBuckets, FollowTheSelectionAndTheHealthTable) {
  auto s = two_buckets();
  auto counters = bucket_set_counter_buckets(s.buckets, s.health);
  EXPECT_EQ(counters->bucket_tags(), (std::vector<std::string>{"s3---a", "s3---b"}));
  EXPECT_EQ(counters->home_store()->store_tag(), "s3---a");
  ASSERT_EQ(counters->peer_stores().size(), 1u);
  EXPECT_EQ(counters->peer_stores()[0]->store_tag(), "s3---b");

  // The second bucket turns unhealthy: no peers while the first takes writes.
  ASSERT_TRUE(s.health->record_bucket_outcome(1, storage::StorageErrorClass::Connection));
  EXPECT_TRUE(counters->peer_stores().empty());

  // Writes move to the second bucket; the first is a peer while it is warm.
  s.buckets->select_write_bucket(1);
  EXPECT_EQ(counters->home_store()->store_tag(), "s3---b");
  ASSERT_EQ(counters->peer_stores().size(), 1u);
  EXPECT_EQ(counters->peer_stores()[0]->store_tag(), "s3---a");
  ASSERT_TRUE(s.health->record_bucket_outcome(0, storage::StorageErrorClass::Connection));
  EXPECT_TRUE(counters->peer_stores().empty());
}

TEST(CounterBuckets, OneBucketHasNoPeers) {
  auto m = MemoryStorage::create();
  auto set = *storage::new_bucket_set({Bucket{"/srv/p", m}});
  auto counters = bucket_set_counter_buckets(set, nullptr);
  EXPECT_TRUE(counters->peer_stores().empty());
  EXPECT_EQ(counters->home_store()->store_tag(), "-srv-p");
  EXPECT_EQ(bucket_set_key_check(set)->key_check_buckets(), 1u);
}

TEST(BucketCounterStore, ReadsWritesListsAndDeletes) {
  for (bool conditional : {true, false}) {
    SCOPED_TRACE(conditional);
    auto m = MemoryStorage::create({.conditional_writes = conditional});
    BucketCounterStore store("t", m);
    auto absent = run_to_end(store.read_object("_counters/x.json"));
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, std::nullopt);
    ASSERT_TRUE(run_to_end(store.write_object("_counters/x.json", "{}")));
    ASSERT_TRUE(run_to_end(store.write_object("_counters/y/z.json", "[]")));
    auto present = run_to_end(store.read_object("_counters/x.json"));
    ASSERT_TRUE(present);
    EXPECT_EQ(*present, std::optional<storage::Bytes>("{}"));
    // Both reads count, the one that found nothing included; a store with conditional writes is
    // read with GetWithEtag, the other with plain Get.
    EXPECT_EQ(m->call_count({conditional ? StorageOp::GetWithEtag : StorageOp::Get}), 2u);
    auto keys = run_to_end(store.list_keys("_counters/"));
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, (std::vector<std::string>{"_counters/x.json", "_counters/y/z.json"}));
    ASSERT_TRUE(run_to_end(store.delete_objects({"_counters/x.json", "_counters/y/z.json"})));
    EXPECT_TRUE(m->keys().empty());

    // The fault counts from here, so the earlier writes of this pass don't use it up, and the
    // store's own message must come back unchanged.
    m->fail_nth({.ops = {StorageOp::PutBytes}}, 1, Error("refused"));
    auto failed = run_to_end(store.write_object("k", "v"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "refused");
  }
}

TEST(CounterState, ResolutionAndSettings) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> secs;
    std::string error;
  };
  // The seconds must fit 32 bits: 49710 * 86400 = 4294944000 does, while one day more gives
  // 4295030400, above 4294967295. Digits too long to read as a number fail with their own message.
  // Spaces and the unit's letter case don't matter.
  const Case cases[] = {
      {"1d", 86400, ""},
      {"30m", 1800, ""},
      {" 12 hours ", 43200, ""},
      {"2Days", 172800, ""},
      {"1 MIN", 60, ""},
      {"3hrs", 10800, ""},
      {"49711d", std::nullopt, "'49711d': duration too large"},
      {"49710d", 49710u * 86400u, ""},
      {"d", std::nullopt, "'d' is not a <number><unit> duration (e.g. 1d, 30m)"},
      {"10", std::nullopt, "'10' is not a <number><unit> duration (e.g. 1d, 30m)"},
      {"99999999999999999999999d", std::nullopt, "'99999999999999999999999d': bad number"},
      {"5w", std::nullopt, "'5w': unit 'w' must be m, h, or d"},
  };
  for (const auto& c : cases) {
    auto r = parse_counter_resolution(c.text);
    if (c.secs) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.secs) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  auto s = two_buckets();
  ServeArgs args;
  auto on = build_counter_state(args, s.buckets, s.health);
  ASSERT_TRUE(on);
  EXPECT_TRUE((*on)->enabled);
  EXPECT_EQ((*on)->resolution_secs, 86400u);
  EXPECT_TRUE((*on)->key_check);

  args.artifact_delivery = ArtifactDelivery::Stream;
  EXPECT_FALSE((*build_counter_state(args, s.buckets, s.health))->key_check);

  // Back to default arguments, so the missing check is due to the buckets alone and not to the
  // Stream delivery set above.
  args = ServeArgs{};
  auto local = two_buckets(false);
  EXPECT_FALSE((*build_counter_state(args, local.buckets, local.health))->key_check);

  args.counters_resolution = "5w";
  EXPECT_FALSE(build_counter_state(args, s.buckets, s.health));
  // A valid resolution again, so the refusal comes from the zero retention.
  args.counters_resolution = "1d";
  args.counters_retention_days = 0;
  EXPECT_FALSE(build_counter_state(args, s.buckets, s.health));
  args.download_stats = false;  // nothing is checked when counting is off
  auto off = build_counter_state(args, s.buckets, s.health);
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->enabled);
}

}  // namespace
}  // namespace marlith::counters
