#include "server/storage_steps.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <functional>
#include <map>

#include "model/format.hpp"
#include "platform/log.hpp"
#include "platform/test_hooks.hpp"
#include "records/format_check.hpp"
#include "server/serve_cmd.hpp"
#include "storage/batch_reads.hpp"
#include "storage/fault_storage.hpp"
#include "storage/forwarding_storage.hpp"
#include "storage/observed_storage.hpp"
#include "storage/s3_client.hpp"
#include "storage/s3_credentials.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace marlith::startup {
namespace {

using namespace std::chrono_literals;
using storage::Bucket;
using storage::BucketSet;
using storage::CallMatch;
using storage::MemoryStorage;
using storage::StorageOp;
using testing::run_to_end;
namespace log = platform::log;
namespace json = boost::json;

// A hung call outlives this; a healthy one never comes close.
constexpr auto kLimit = 100ms;

// Captures JSON log lines; events are looked up by message.
class Events {
 public:
  // The logger is process-wide, so it is reset before it is installed and one Events at a time can
  // listen. The trace filter lets each level through, which makes messages() a full account of
  // what a step logged.
  Events() {
    log::reset_for_tests();
    log::Setup setup{.format = log::Format::Json, .filter = std::string("trace")};
    auto ok = log::install_with(setup, log::Sink{[this](std::string_view b) { lines_.emplace_back(b); },
                                                 [] { return std::chrono::system_clock::now(); }});
    EXPECT_TRUE(ok);
  }
  ~Events() { log::reset_for_tests(); }
  // The installed sink holds `this`; a copy would leave it pointing at the first object.
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // The fields (message included) of every event with this message, in order.
  std::vector<json::object> with(std::string_view message) const {
    std::vector<json::object> out;
    for (const auto& line : lines_) {
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto& fields = v.as_object().at("fields").as_object();
      if (fields.at("message").as_string() == message) {
        json::object o = fields;
        // Level and target sit outside "fields" in the line; the underscore keeps them apart from
        // an event field of the same name, such as the "target" that the read-affinity warning
        // carries.
        o["_level"] = v.as_object().at("level");
        o["_target"] = v.as_object().at("target");
        out.push_back(std::move(o));
      }
    }
    return out;
  }
  std::size_t count(std::string_view message) const { return with(message).size(); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec && v.is_object()) out.emplace_back(v.as_object().at("fields").as_object().at("message").as_string());
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// as_string() throws on another kind of value, so a field of the wrong type fails the test.
std::string text(const json::value& v) { return std::string(v.as_string()); }

// Order counts: the same ids the other way round are a different topology, which StopsStartUp
// relies on.
const std::vector<std::string> kIds2{"s3://a", "s3://b"};
const std::vector<std::string> kIds3{"s3://a", "s3://b", "s3://c"};

// Encodes what a node configured with `ids` writes at this generation, fingerprint included, so it
// serves both to plant a stamp and to compare the bytes left behind.
std::string stamp(const std::vector<std::string>& ids, std::uint64_t generation) {
  return encode_topology_stamp(ids, marlith::topology_fingerprint(ids), generation);
}

struct Fixture {
  // stores[i] is the very object behind bucket i of the set, so a test can inject faults and read
  // contents without going through the step under test.
  std::vector<std::shared_ptr<MemoryStorage>> stores;
  std::shared_ptr<BucketSet> set;
  std::shared_ptr<storage::BucketHealth> health;
};

Fixture buckets_of(const std::vector<std::string>& ids, bool with_health = true) {
  Fixture f;
  std::vector<Bucket> list;
  for (const auto& id : ids) {
    f.stores.push_back(MemoryStorage::create());
    list.push_back(Bucket{id, f.stores.back()});
  }
  // Duplicate ids get through here, and the "duplicate identity" case depends on it:
  // verify_topology_at_startup() is what refuses them.
  f.set = *storage::new_bucket_set(std::move(list));
  // A health table is made for two buckets or more; with one, or when a test asks for none, the
  // pointer stays null.
  if (with_health && ids.size() >= 2) f.health = *storage::new_bucket_health(ids.size(), 300s, 3);
  return f;
}

// A pause gate that stays shut: the call hangs until the limit abandons it.
void hang(MemoryStorage& m, storage::OpSet ops) {
  // The gate's one owner is the fault itself, so no test can open it and the call can end only by
  // being abandoned.
  m.inject({.match = {.ops = ops},
            .from_call = 1,
            .count = 0,
            .action = storage::fault::Pause{std::make_shared<storage::Gate>()}});
}

// The status is in the text alone, so the steps have to read it from there to tell a passing fault
// from a hard one. In the cases below 408, 500 and 503 defer a bucket and 403 stops start-up.
Error http_status(unsigned status) { return Error(fmt::format("object store: status code: {}", status)); }

// ---------------------------------------------------------------------------

TEST(StartupTopology, VerifiesStampsAndDefers) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> stamps;        // per bucket, before
    std::function<void(Fixture&)> fault;                   // before the run
    std::vector<std::size_t> verified, stamped, deferred;  // expected
    // The highest generation found on a reachable bucket, or 0 without any stamp.
    std::uint64_t generation = 0;
  };
  // Each bucket ends in exactly one of the three lists. With generations 3 and 2 the target is 3:
  // bucket 0 is compared and verified, while bucket 1's stamp is behind and gets overwritten even
  // though it names other buckets.
  const Case cases[] = {
      {"no stamp anywhere: every bucket stamped at 0", {std::nullopt, std::nullopt}, {}, {}, {0, 1}, {}, 0},
      {"generations 3 and 2: the older is rewritten unchecked",
       {stamp(kIds2, 3), stamp({"s3://other"}, 2)},
       {},
       {0},
       {1},
       {},
       3},
      {"same stamp everywhere", {stamp(kIds2, 7), stamp(kIds2, 7)}, {}, {0, 1}, {}, {}, 7},
      {"first bucket gone: deferred",
       {std::nullopt, std::nullopt},
       [](Fixture& f) { f.stores[0]->bucket_gone_from(1); },
       {},
       {1},
       {0},
       0},
      {"first bucket hung: deferred after the limit",
       {std::nullopt, stamp(kIds2, 1)},
       [](Fixture& f) { hang(*f.stores[0], storage::OpSet::all()); },
       {1},
       {},
       {0},
       1},
      {"503 on the read defers",
       {std::nullopt, std::nullopt},
       [](Fixture& f) { f.stores[1]->fail_nth({.ops = {StorageOp::GetWithEtag}}, 1, http_status(503)); },
       {},
       {0},
       {1},
       0},
      {"408 on the write defers",
       {std::nullopt, std::nullopt},
       [](Fixture& f) { f.stores[0]->fail_nth({.ops = {StorageOp::PutIfNoneMatch}}, 1, http_status(408)); },
       {},
       {1},
       {0},
       0},
      {"hung write defers",
       {std::nullopt, std::nullopt},
       [](Fixture& f) { hang(*f.stores[1], {StorageOp::PutIfNoneMatch}); },
       {},
       {0},
       {1},
       0},
      {"lost race to the same stamp: verified",
       {std::nullopt, std::nullopt},
       [](Fixture& f) { f.stores[1]->rival_write(std::string(storage::topology_stamp_key), stamp(kIds2, 0)); },
       {1},
       {0},
       {},
       0},
      {"lost race, re-read unavailable: deferred",
       {std::nullopt, std::nullopt},
       [](Fixture& f) {
         f.stores[1]->lose_race({.ops = {StorageOp::PutIfNoneMatch}});
         // The second GetWithEtag is the re-read after the lost write; the first was the look at
         // the stamp before it.
         f.stores[1]->fail_nth({.ops = {StorageOp::GetWithEtag}}, 2, http_status(500));
       },
       {},
       {0},
       {1},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    auto f = buckets_of(kIds2);
    for (std::size_t i = 0; i < c.stamps.size(); ++i)
      if (c.stamps[i]) f.stores[i]->set(std::string(storage::topology_stamp_key), *c.stamps[i]);
    if (c.fault) c.fault(f);
    auto r = run_to_end(verify_topology_at_startup(*f.set, kLimit));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->verified, c.verified);
    EXPECT_EQ(r->stamped, c.stamped);
    EXPECT_EQ(r->deferred, c.deferred);
    EXPECT_EQ(r->generation, c.generation);
    // The generation is recorded on the set too, and StopsStartUp checks that a refused start
    // records none.
    EXPECT_EQ(f.set->topology_generation(), c.generation);
    // A stamp names the whole configured set, deferred buckets included.
    for (std::size_t i : r->stamped)
      EXPECT_EQ(f.stores[i]->peek(storage::topology_stamp_key), stamp(kIds2, c.generation)) << i;
    // Which message appears depends on where the bucket dropped out: the first read, the write, or
    // the re-read after a lost race. Their sum must match the deferred list, so a bucket is
    // reported once.
    EXPECT_EQ(events.count("bucket unavailable during topology verification; deferring") +
                  events.count("bucket became unavailable while stamping topology; deferring") +
                  events.count("bucket unavailable while resolving topology CAS race; deferring"),
              c.deferred.size());
  }
}

// Each start-up call waits as long as the bucket's own calls may: a store slower than
// the start-up limit, but answering, is read and written; one that hangs is still
// given up, within the patience it has before any answer. Bucket 0 of two, watched.
TEST(StartupTopology, ASlowStoreIsWaitedForAtEachStep) {
  // The store answers each call three start-up limits late; before any answer the
  // bucket may take ten of them, and four of its answer times after one.
  const storage::ObservedOptions options{.silence_limit = kLimit, .first_wait = 10 * kLimit};
  enum class Step : std::uint8_t { Format, Topology, RootViews };
  struct Case {
    const char* name;
    Step step;
    bool hung;
  };
  const Case cases[] = {
      {"format stamp read, slow: read", Step::Format, false},
      {"format stamp read, hung: skipped", Step::Format, true},
      {"topology stamp, slow: written", Step::Topology, false},
      {"topology stamp, hung: deferred", Step::Topology, true},
      {"root views, slow: written", Step::RootViews, false},
      {"root views, hung: start-up fails", Step::RootViews, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slow = MemoryStorage::create();
    if (c.hung) hang(*slow, storage::OpSet::all());
    else slow->delay({}, 3 * kLimit);
    auto health = *storage::new_bucket_health(2, 300s, 3);
    auto watched = *storage::wrap_observed_storage({slow, MemoryStorage::create()}, health, options);
    auto set = *storage::new_bucket_set({Bucket{kIds2[0], watched[0]}, Bucket{kIds2[1], watched[1]}});
    switch (c.step) {
      case Step::Format: {
        auto skipped = run_to_end(check_bucket_formats(set->buckets(), kLimit));
        ASSERT_TRUE(skipped) << skipped.error().to_string();
        EXPECT_EQ(*skipped, c.hung ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
        break;
      }
      case Step::Topology: {
        auto verified = run_to_end(verify_topology_at_startup(*set, kLimit));
        ASSERT_TRUE(verified) << verified.error().to_string();
        EXPECT_EQ(verified->deferred, c.hung ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
        const std::vector<std::size_t> stamped = c.hung ? std::vector<std::size_t>{1} : std::vector<std::size_t>{0, 1};
        EXPECT_EQ(verified->stamped, stamped);
        break;
      }
      case Step::RootViews: {
        auto written = run_to_end(write_missing_root_views(watched[0], {.html = "html", .json = "json"}, kLimit));
        EXPECT_EQ(written.has_value(), !c.hung);
        if (!c.hung) {
          EXPECT_TRUE(slow->peek("simple/index.json"));
        }
        break;
      }
    }
  }
}

TEST(StartupTopology, StopsStartUp) {
  const std::string other =
      "bucket 's3://b' was stamped for a different bucket topology ([\"s3://b\", \"s3://a\"]) than this node is "
      "configured with ([\"s3://a\", \"s3://b\"]); refusing to start. If you intend to change the bucket set, "
      "re-stamp it deliberately.";
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::vector<std::string> ids = kIds2;
    std::string error;  // the outermost message
  };
  // One unreachable bucket is merely deferred, but these cases must fail: the stamps disagree at
  // the same generation, an answer came back that waiting will not change, no bucket is left to
  // check against, or the configuration repeats a bucket. In the vanished case the write loses but
  // no rival stamp is stored, so the re-read finds nothing.
  const Case cases[] = {
      {"a stamp of the target generation names another topology",
       [](Fixture& f) {
         f.stores[0]->set(std::string(storage::topology_stamp_key), stamp(kIds2, 3));
         f.stores[1]->set(std::string(storage::topology_stamp_key), stamp({"s3://b", "s3://a"}, 3));
       },
       kIds2, other},
      {"403 on a read is a hard error",
       [](Fixture& f) { f.stores[1]->fail_nth({.ops = {StorageOp::GetWithEtag}}, 1, http_status(403)); }, kIds2,
       "read topology stamp from bucket 's3://b'"},
      {"undecodable stamp",
       [](Fixture& f) { f.stores[0]->set(std::string(storage::topology_stamp_key), "{\"buckets\":"); }, kIds2,
       "parse topology stamp on bucket 's3://a'"},
      {"every bucket unreachable",
       [](Fixture& f) {
         f.stores[0]->bucket_gone_from(1);
         f.stores[1]->bucket_gone_from(1);
       },
       kIds2, "cannot verify topology: no configured bucket is reachable at startup"},
      {"hard error on the conditional write",
       [](Fixture& f) { f.stores[1]->fail_nth({.ops = {StorageOp::PutIfNoneMatch}}, 1, http_status(403)); }, kIds2,
       "conditionally stamp topology on bucket 's3://b'"},
      {"the winner's stamp vanished", [](Fixture& f) { f.stores[0]->lose_race({.ops = {StorageOp::PutIfNoneMatch}}); },
       kIds2, "topology stamp on bucket 's3://a' vanished after a conditional-write race"},
      {"duplicate identity",
       {},
       {"s3://a", "s3://a"},
       "duplicate bucket identity 's3://a' in multi-bucket topology; each configured bucket must be unique"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = buckets_of(c.ids);
    if (c.setup) c.setup(f);
    auto r = run_to_end(verify_topology_at_startup(*f.set, kLimit));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(f.set->topology_generation());
  }
}

// With one bucket there is nothing to compare, so neither a read nor a stamp is spent on it and no
// generation is set.
TEST(StartupTopology, OneBucketTouchesNothing) {
  auto f = buckets_of({"s3://a"});
  auto r = run_to_end(verify_topology_at_startup(*f.set, kLimit));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->generation);
  EXPECT_TRUE(f.stores[0]->calls().empty());
}

// The stack `serve` builds around each bucket, with and without the crash tests'
// write budget, still shows the backend's features (a directory's batch reads, an
// object store's growing writes), and start-up still finds the object store below
// it for its probes and the staging sweep.
TEST(StartupBuckets, ServedStackKeepsTheBackendsFeatures) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    bool directory;
    bool budget;
  };
  const Case cases[] = {
      {"directory", true, false},
      {"directory, write budget", true, true},
      {"two object stores", false, false},
      {"two object stores, write budget", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<storage::ObjectStorage>> built;
    storage::StorageOpeners openers;
    // Answers one variable and leaves the rest unset, so the real environment has no say. 1000
    // writes is far beyond what the rows use, so the budget's layer is present without cutting a
    // row short.
    openers.env = [&c](std::string_view name) -> std::optional<std::string> {
      if (c.budget && name == "MARLITH_FAULT_ABORT_AFTER_WRITES") return "1000";
      return std::nullopt;
    };
    // Builds real object-store clients aimed at the local host. The test body sends requests in
    // the directory rows alone; the others are checked by looking at the stack.
    openers.object_store = [&](const storage::BucketSpec& spec, const storage::BucketOverride*,
                               const storage::StorageSettings&, const std::optional<std::string>&,
                               bool) -> Result<storage::StorageHandle> {
      storage::S3ClientConfig config{.bucket = spec.identity(),
                                     .endpoint = "http://127.0.0.1:9",
                                     .path_style = true,
                                     .credentials = storage::static_s3_credentials({"AK", "secret", std::nullopt})};
      // Kept in opening order so that the checks can compare pointers with what start-up found.
      built.push_back(
          std::make_shared<storage::ObjectStorage>(std::make_shared<storage::S3Client>(config), "s3", std::nullopt));
      return storage::StorageHandle(built.back());
    };
    StorageArgs args;
    if (c.directory) args.data_dir = dir.path();
    else args.buckets = {"s3://a", "s3://b"};
    auto counters = std::make_shared<storage::StorageOpCounters>();
    auto opened = run_to_end(open_startup_buckets(args, 3, 300s, openers, counters));
    ASSERT_TRUE(opened) << opened.error().to_string();
    const auto& list = opened->buckets->buckets();
    ASSERT_EQ(list.size(), c.directory ? 1u : 2u);
    ASSERT_EQ(opened->object_backends.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const storage::StorageHandle& served = list[i].storage;
      bool faulted = false;
      // Follows inner() from the outermost layer down and stops at the first storage that is no
      // wrapper. `at` shares ownership, so a layer stays alive while it is examined.
      for (auto at = served; auto* wrapper = dynamic_cast<storage::ForwardingStorage*>(at.get()); at = wrapper->inner())
        faulted = faulted || dynamic_cast<storage::FaultStorage*>(at.get()) != nullptr;
      // The budget variable has effect just where the test hooks are built in, so the expectation
      // follows the build.
      EXPECT_EQ(faulted, c.budget && platform::test_hooks_built());
      EXPECT_EQ(storage::batch_reads_of(*served) != nullptr, c.directory);
      EXPECT_EQ(storage::growing_writes_of(*served) != nullptr, !c.directory);
      if (c.directory) {
        EXPECT_EQ(opened->object_backends[i], nullptr);
      } else {
        EXPECT_EQ(opened->object_backends[i], built[i]);
        EXPECT_EQ(storage::innermost_storage(served), built[i]);
      }
    }
    if (c.directory) {
      ASSERT_TRUE(run_to_end(list[0].storage->put_bytes("a", "1", std::nullopt)));
      // Each key gets its own result, so the absent "b" does not fail the batch. The counter goes
      // up by the number of keys: one batch of two is 2 reads, the missing one included.
      auto got = run_to_end(storage::get_many(list[0].storage, {"a", "b"}));
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].value(), "1");
      EXPECT_TRUE(!got[1] && got[1].error().is(ErrorKind::NotFound));
      EXPECT_EQ(counters->read.load(), 2u);
    }
  }
}

// Through the injectable opener: counted and observed layers, the format
// check, the topology, the health table and the copy matrix together.
TEST(StartupPrepare, FirstBucketUnreachableMovesWrites) {
  Events events;
  std::map<std::string, std::shared_ptr<MemoryStorage>> built;
  storage::StorageOpeners openers;
  openers.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  openers.object_store = [&](const storage::BucketSpec& spec, const storage::BucketOverride*,
                             const storage::StorageSettings&, const std::optional<std::string>&,
                             bool) -> Result<storage::StorageHandle> {
    auto m = MemoryStorage::create();
    built[spec.identity()] = m;
    return storage::StorageHandle(m);
  };
  StorageArgs args;
  args.buckets = {"s3://a@eu-west-1", "s3://b"};
  auto counters = std::make_shared<storage::StorageOpCounters>();
  auto opened = run_to_end(open_startup_buckets(args, 3, 300s, openers, counters));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(opened->health);
  // Opening has succeeded by now; the bucket goes away between opening and the checks.
  built["s3://a"]->bucket_gone_from(1);

  // The environment, the DMI files and the hypervisor path are all blanked, so the region does not
  // depend on the machine the test runs on.
  storage::RegionProbe probe;
  probe.env = openers.env;
  probe.dmi_files = {};
  probe.hypervisor_uuid = "/nonexistent";
  // Despite the capitals and the trailing blank, the region has to match the label eu-west-1, or
  // the read-affinity message checked below would be the one for a missing label.
  PrepareOptions options{.bucket_entries = args.buckets, .node_region = "EU-West-1 ", .limit = kLimit};
  auto r = run_to_end(prepare_buckets(*opened, options, probe));
  ASSERT_TRUE(r) << r.error().to_string();

  EXPECT_EQ(r->stamped, std::vector<std::size_t>{1});
  EXPECT_EQ(r->deferred, std::vector<std::size_t>{0});
  // The write pin started at bucket 0. The deferral moves it to bucket 1, the one that was
  // stamped, and bucket 0 is marked as not warm in the health table.
  EXPECT_EQ(opened->buckets->write_selection()->index, 1u);
  EXPECT_EQ(opened->health->is_bucket_warm(0), false);
  EXPECT_GT(counters->read.load(), 0u);
  EXPECT_EQ(events.count("bucket unavailable during storage-format check; skipping"), 1u);
  auto moved = events.with("preferred bucket unavailable at startup; selected reachable bucket");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].at("from").as_int64(), 0);
  EXPECT_EQ(moved[0].at("to").as_int64(), 1);
  auto multi = events.with("multi-bucket storage: replication and failover across configured buckets");
  ASSERT_EQ(multi.size(), 1u);
  EXPECT_EQ(multi[0].at("count").as_int64(), 2);
  auto matrix = events.with("replication transport matrix computed");
  ASSERT_EQ(matrix.size(), 1u);
  // Of two buckets one is deferred, so no ordered pair is left: the summary counts 0 and no
  // per-pair event appears.
  EXPECT_EQ(matrix[0].at("copyable_pairs").as_int64(), 0);
  EXPECT_EQ(events.count("replication copy matrix"), 0u);
  // The region bucket was deferred: reads follow the write bucket.
  EXPECT_EQ(events.count("read affinity: region bucket unreachable at startup; reads follow the write bucket until "
                         "it recovers"),
            1u);
  EXPECT_FALSE(opened->buckets->reads_pinned());
}

TEST(StartupPrepare, Refusals) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::uint32_t leave_failures = 3;
    std::function<void(std::map<std::string, std::shared_ptr<MemoryStorage>>&)> fault;
    std::string error;
  };
  const Case cases[] = {
      {"every bucket unreachable",
       {"s3://a", "s3://b"},
       3,
       [](auto& b) {
         b["s3://a"]->bucket_gone_from(1);
         hang(*b["s3://b"], storage::OpSet::all());
       },
       "cannot verify storage format: no configured bucket is reachable at startup"},
      {"newer format on the second bucket",
       {"s3://a", "s3://b"},
       3,
       [](auto& b) { b["s3://b"]->set("_format/stamp.json", R"({"format":2,"writer":"x"})"); },
       "storage format 2 (stamped by x) is newer than supported format 1 in bucket 's3://b': deploy a marlith that "
       "supports format 2; do not roll back past a format bump"},
      {"a leave threshold of 0 with two buckets",
       {"s3://a", "s3://b"},
       0,
       {},
       "bucket leave threshold must be greater than zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::shared_ptr<MemoryStorage>> built;
    storage::StorageOpeners openers;
    openers.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    openers.object_store = [&](const storage::BucketSpec& spec, const storage::BucketOverride*,
                               const storage::StorageSettings&, const std::optional<std::string>&,
                               bool) -> Result<storage::StorageHandle> {
      auto m = MemoryStorage::create();
      built[spec.identity()] = m;
      return storage::StorageHandle(m);
    };
    StorageArgs args;
    args.buckets = c.entries;
    auto opened = run_to_end(
        open_startup_buckets(args, c.leave_failures, 300s, openers, std::make_shared<storage::StorageOpCounters>()));
    // The leave threshold of 0 is refused while opening; the other rows get past this and fail in
    // prepare_buckets(). The loop checks that the refusal came before a single storage call.
    if (!opened) {
      EXPECT_EQ(opened.error().message(), c.error);
      for (auto& [id, m] : built) EXPECT_TRUE(m->calls().empty()) << id;
      continue;
    }
    // `built` is filled by the opener, so faults can be planted only after opening.
    if (c.fault) c.fault(built);
    storage::RegionProbe probe;
    probe.env = openers.env;
    probe.dmi_files = {};
    probe.hypervisor_uuid = "/nonexistent";
    PrepareOptions options{.bucket_entries = c.entries, .leave_failures = c.leave_failures, .limit = kLimit};
    auto r = run_to_end(prepare_buckets(*opened, options, probe));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(StartupPrepare, OneBucketHasNoMultiBucketSteps) {
  Events events;
  auto f = buckets_of({"/srv/p"}, false);
  storage::RegionProbe probe;
  probe.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  probe.dmi_files = {};
  probe.hypervisor_uuid = "/nonexistent";
  // The set comes without a health table and without object back ends, neither of which a
  // one-bucket start needs.
  OpenedBuckets opened{.buckets = f.set};
  PrepareOptions options{.node_region = "eu-west-1", .limit = kLimit};
  auto r = run_to_end(prepare_buckets(opened, options, probe));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->generation);
  // Only the format stamp was read; the region is still announced.
  ASSERT_EQ(f.stores[0]->calls().size(), 1u);
  EXPECT_EQ(f.stores[0]->calls()[0].key, "_format/stamp.json");
  EXPECT_EQ(events.messages(), std::vector<std::string>{"node region detected"});
  // Absent, which differs from the empty matrix that compute_copy_matrix() leaves when no pair is
  // copyable.
  EXPECT_FALSE(f.set->copy_matrix());
}

// ---------------------------------------------------------------------------
// Copy matrix

// A memory bucket that can act as a server-side copy source and destination:
// copies go through a shared registry of buckets by copy-target key.
class CopyStorage final : public storage::ForwardingStorage {
 public:
  using Registry = std::map<std::string, CopyStorage*>;
  CopyStorage(std::optional<storage::CopyTarget> target, std::optional<std::string> identity,
              std::shared_ptr<Registry> registry)
      : CopyStorage(MemoryStorage::create(), std::move(target), std::move(identity), std::move(registry)) {}
  // The base is set up before the members, so it copies `memory` while the pointer is still
  // filled; only then is it moved into `inner`. Both refer to one store.
  CopyStorage(std::shared_ptr<MemoryStorage> memory, std::optional<storage::CopyTarget> target,
              std::optional<std::string> identity, std::shared_ptr<Registry> registry)
      : ForwardingStorage(memory),
        inner(std::move(memory)),
        target_(std::move(target)),
        identity_(std::move(identity)),
        registry_(std::move(registry)) {
    // Plain pointers that are not taken out again: a bucket has to outlive the copies made through
    // the registry. The tests keep both in local variables until the checks are over.
    if (target_) (*registry_)[copy_target_key(*target_)] = this;
  }

  // The tests reach through this for seeding, faults and inspection. The name hides the base's
  // inner() inside this class, while callers holding a ForwardingStorage still get the method.
  std::shared_ptr<MemoryStorage> inner;
  // What copy_from reports; Copied also writes the object unless `drop_copy`.
  std::optional<Error> copy_error;
  // Answers "not copied" without an error, as a destination does that cannot use the source.
  bool refuse_copy = false;
  bool drop_copy = false;
  std::vector<std::string> copied_from;  // source copy-target keys, in order

  std::optional<storage::CopyTarget> copy_target() const override { return target_; }
  asio::awaitable<Result<std::optional<std::string>>> credential_identity() override {
    auto ok = co_await inner->credential_identity();  // faults and pauses apply
    if (!ok) co_return fail(std::move(ok.error()));
    co_return identity_;
  }
  asio::awaitable<Result<storage::CopyOutcome>> copy_from(const storage::CopyTarget& source,
                                                          std::string_view source_key, std::string_view dest_key,
                                                          std::uint64_t size) override {
    auto entered = co_await inner->copy_from(source, source_key, dest_key, size);  // faults and pauses apply
    if (!entered) co_return fail(std::move(entered.error()));
    // Noted before the outcome is chosen, so refused, failing and dropped copies count as requests
    // too. An empty list therefore proves that no copy call got past the planted faults.
    copied_from.push_back(copy_target_key(source));
    // The switches are tried in this order: an error wins over a refusal, and a refusal over a
    // dropped copy.
    if (copy_error) co_return fail(*copy_error);
    if (refuse_copy) co_return storage::CopyOutcome::not_copied();
    if (!drop_copy) {
      // The copy is called on the destination and pulls from the source found by key. at() throws
      // for a source that was not registered.
      auto bytes = registry_->at(copy_target_key(source))->inner->peek(source_key);
      if (!bytes) co_return fail(storage::NotFound{std::string(source_key)}.into_error());
      inner->set(std::string(dest_key), *bytes);
    }
    co_return storage::CopyOutcome::copied(std::nullopt);
  }

 private:
  std::optional<storage::CopyTarget> target_;
  std::optional<std::string> identity_;
  std::shared_ptr<Registry> registry_;
};

// g++ 12 under ThreadSanitizer takes the move of an empty optional string for a read of an
// unset one (-Wmaybe-uninitialized).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
storage::CopyTarget target(storage::CopyProvider provider, std::string name, std::optional<std::string> endpoint,
                           std::optional<std::string> account) {
  storage::CopyTarget t;
  t.provider = provider;
  t.bucket = std::move(name);
  t.endpoint = std::move(endpoint);
  t.account = std::move(account);
  return t;
}
storage::CopyTarget s3(std::string name, std::optional<std::string> endpoint = std::nullopt) {
  return target(storage::CopyProvider::S3, std::move(name), std::move(endpoint), std::nullopt);
}
storage::CopyTarget gcs(std::string name) {
  return target(storage::CopyProvider::Gcs, std::move(name), std::nullopt, std::nullopt);
}
storage::CopyTarget azure(std::string name, std::string account) {
  return target(storage::CopyProvider::Azure, std::move(name), std::nullopt, std::move(account));
}
#pragma GCC diagnostic pop

struct CopySide {
  // nullopt on the target means that the side cannot take part in server-side copies; nullopt on
  // the identity means that it is unknown, which is not the same as different.
  std::optional<storage::CopyTarget> target;
  std::optional<std::string> identity;
};

TEST(StartupCopyMatrix, RulesThenProbes) {
  struct Case {
    std::string name;
    CopySide a, b;
    std::function<void(CopyStorage& a, CopyStorage& b)> setup;
    bool a_from_b, b_from_a;  // proven pairs (destination from source)
    std::string reason;       // of the stream events without a probe; "" when probed
    std::string downgrade;    // error of the downgrade warning on a->b... "" when none
  };
  // Rules come first, and a pair that passes them is still probed. By these rows S3 needs one
  // endpoint and one access key, though an unknown key is accepted when both name the same
  // endpoint; GCS goes with GCS; Azure needs one account. The copy faults are planted on b, so
  // they spoil b as a destination and leave the copy from b to a working. In the last row the
  // identity hangs and counts as unknown, which without a named endpoint is not enough.
  const Case cases[] = {
      {"no copy target on one side",
       {s3("a"), "k"},
       {std::nullopt, std::nullopt},
       {},
       false,
       false,
       "no server-side-copy support",
       ""},
      {"S3 and GCS",
       {s3("a"), "k"},
       {gcs("b"), std::nullopt},
       {},
       false,
       false,
       "ineligible (provider/endpoint/identity)",
       ""},
      {"S3 with one access key", {s3("a"), "k"}, {s3("b"), "k"}, {}, true, true, "", ""},
      {"S3 with different access keys",
       {s3("a"), "k1"},
       {s3("b"), "k2"},
       {},
       false,
       false,
       "ineligible (provider/endpoint/identity)",
       ""},
      {"S3 with an unknown identity and no endpoint",
       {s3("a"), std::nullopt},
       {s3("b"), "k"},
       {},
       false,
       false,
       "ineligible (provider/endpoint/identity)",
       ""},
      {"S3 with an unknown identity on one named endpoint",
       {s3("a", "http://minio"), std::nullopt},
       {s3("b", "http://minio"), "k"},
       {},
       true,
       true,
       "",
       ""},
      {"S3 on different endpoints",
       {s3("a", "http://x"), "k"},
       {s3("b", "http://y"), "k"},
       {},
       false,
       false,
       "ineligible (provider/endpoint/identity)",
       ""},
      {"GCS needs nothing more", {gcs("a"), std::nullopt}, {gcs("b"), std::nullopt}, {}, true, true, "", ""},
      {"Azure under one account",
       {azure("a", "acct"), std::nullopt},
       {azure("b", "acct"), std::nullopt},
       {},
       true,
       true,
       "",
       ""},
      {"Azure under two accounts",
       {azure("a", "x"), std::nullopt},
       {azure("b", "y"), std::nullopt},
       {},
       false,
       false,
       "ineligible (provider/endpoint/identity)",
       ""},
      {"one direction proven only",
       {s3("a"), "k"},
       {s3("b"), "k"},
       [](CopyStorage&, CopyStorage& b) { b.refuse_copy = true; },
       true,
       false,
       "",
       "destination reported the source is not copyable"},
      {"copy reported but nothing landed",
       {s3("a"), "k"},
       {s3("b"), "k"},
       [](CopyStorage&, CopyStorage& b) { b.drop_copy = true; },
       true,
       false,
       "",
       "copy reported success but the probe object is absent"},
      {"copy fails",
       {s3("a"), "k"},
       {s3("b"), "k"},
       [](CopyStorage&, CopyStorage& b) { b.copy_error = Error("access denied"); },
       true,
       false,
       "",
       "access denied"},
      {"copy hangs: abandoned at the limit",
       {s3("a"), "k"},
       {s3("b"), "k"},
       [](CopyStorage&, CopyStorage& b) { hang(*b.inner, {StorageOp::CopyFrom}); },
       true,
       false,
       "",
       "deadline has elapsed"},
      {"HEAD of the probe fails: downgraded, object left",
       {s3("a"), "k"},
       {s3("b"), "k"},
       [](CopyStorage&, CopyStorage& b) { b.inner->fail_nth({.ops = {StorageOp::Size}}, 1, Error("boom")); },
       true,
       false,
       "",
       "HEAD the copy probe object"},
      {"credential identity hangs: unknown",
       {s3("a"), "k"},
       {s3("b"), "k"},
       [](CopyStorage& a, CopyStorage&) { hang(*a.inner, {StorageOp::CredentialIdentity}); },
       false,
       false,
       "ineligible (provider/endpoint/identity)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    auto registry = std::make_shared<CopyStorage::Registry>();
    auto a = std::make_shared<CopyStorage>(c.a.target, c.a.identity, registry);
    auto b = std::make_shared<CopyStorage>(c.b.target, c.b.identity, registry);
    // The stamps are the only objects in the buckets before the probes, as after a topology check
    // that passed.
    a->inner->set(std::string(storage::topology_stamp_key), stamp(kIds2, 0));
    b->inner->set(std::string(storage::topology_stamp_key), stamp(kIds2, 0));
    if (c.setup) c.setup(*a, *b);
    auto set = *storage::new_bucket_set({Bucket{"s3://a", a}, Bucket{"s3://b", b}});
    // A probe that fails does not fail the step; it shows as a missing pair and a warning.
    run_to_end(compute_copy_matrix(*set, {0, 1}, kLimit));

    auto matrix = set->copy_matrix();
    ASSERT_TRUE(matrix);
    // A pair has a direction: proof that a can copy from b says nothing of the reverse, so a case
    // can end with 0, 1 or 2 pairs.
    EXPECT_EQ(matrix->pairs.size(), std::size_t{c.a_from_b} + std::size_t{c.b_from_a});
    if (c.a.target && c.b.target) {
      EXPECT_EQ(copy_matrix_allows(*matrix, *c.a.target, *c.b.target), c.a_from_b);
      EXPECT_EQ(copy_matrix_allows(*matrix, *c.b.target, *c.a.target), c.b_from_a);
      // The indexes run the other way from the call above: copy_matrix_allows() takes destination
      // then source, the table is [source][destination]. With a at 0 and b at 1, a from b is
      // [1][0].
      EXPECT_EQ(matrix->server_side[1][0], c.a_from_b);
      EXPECT_EQ(matrix->server_side[0][1], c.b_from_a);
    }
    auto infos = events.with("replication copy matrix");
    auto warns = events.with("replication copy matrix: server-side copy unavailable, downgraded to streaming");
    EXPECT_EQ(infos.size() + warns.size(), 2u);  // one event per ordered pair
    if (!c.reason.empty()) {
      // A pair ruled out beforehand gets the plain event in both directions, not the warning.
      ASSERT_EQ(infos.size(), 2u);
      for (const auto& e : infos) EXPECT_EQ(text(e.at("reason")), c.reason);
      EXPECT_TRUE(a->copied_from.empty() && b->copied_from.empty());  // no request at all
    }
    if (!c.downgrade.empty()) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(text(warns[0].at("destination")), "s3://b");
      EXPECT_EQ(text(warns[0].at("source")), "s3://a");
      // Searched for as a part, since the error may hold more context.
      EXPECT_NE(text(warns[0].at("error")).find(c.downgrade), std::string::npos) << text(warns[0].at("error"));
    }
    auto summary = events.with("replication transport matrix computed");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].at("copyable_pairs").as_int64(), static_cast<std::int64_t>(matrix->pairs.size()));
    // Probe objects are gone, except after a failed HEAD.
    const bool head_failed = c.downgrade == "HEAD the copy probe object";
    for (auto* s : {a.get(), b.get()}) {
      std::size_t probes = 0;
      for (const auto& k : s->inner->keys()) probes += k.starts_with("_staging/copy-probe-");
      // When the HEAD fails, the step has no proof of whether the copy landed, and the object
      // stays on the destination, b.
      EXPECT_EQ(probes, head_failed && s == b.get() ? 1u : 0u);
    }
  }
}

TEST(StartupCopyMatrix, OnlyReachableBucketsArePaired) {
  Events events;
  auto registry = std::make_shared<CopyStorage::Registry>();
  auto a = std::make_shared<CopyStorage>(s3("a"), "k", registry);
  auto b = std::make_shared<CopyStorage>(s3("b"), "k", registry);
  auto set = *storage::new_bucket_set({Bucket{"s3://a", a}, Bucket{"s3://b", b}});
  // Both buckets would pass the rules, but bucket 0 is left out of the reachable list, so no pair
  // forms. The matrix is still set, only empty.
  run_to_end(compute_copy_matrix(*set, {1}, kLimit));
  EXPECT_TRUE(set->copy_matrix()->pairs.empty());
  EXPECT_TRUE(a->copied_from.empty() && b->copied_from.empty());
  EXPECT_EQ(events.count("replication copy matrix"), 0u);
}

// ---------------------------------------------------------------------------
// Read affinity

storage::NodeRegion explicit_region(std::string r) {
  // An explicit region names no vendor, so it can match a label on a bucket of another scheme,
  // such as gs.
  return {.region = std::move(r), .provider = std::nullopt, .source = storage::RegionSource::Explicit};
}
// A detected region belongs to its cloud: this one matches s3 entries and not gs ones with the
// same label.
storage::NodeRegion aws_region(std::string r) {
  return {.region = std::move(r), .provider = storage::CloudVendor::Aws, .source = storage::RegionSource::Detected};
}

TEST(StartupReadAffinity, RegionMatching) {
  struct Case {
    storage::NodeRegion region;
    std::string entry;
    bool matches;
  };
  // Labels are compared without regard to case and outer blanks, but as a whole: eu-west-1a is not
  // eu-west-1. A detected region without a vendor does not match even an equal label, since there
  // is no scheme to hold it against.
  const Case cases[] = {
      {explicit_region("eu-west-1"), "gs://b@EU-West-1", true},
      {explicit_region("eu-west-1"), "s3://a@ eu-west-1 ", true},
      {explicit_region("eu-west-1"), "s3://a", false},
      {explicit_region("eu-west-1"), "s3://a@eu-west-1a", false},
      {aws_region("eu-west-1"), "gs://b@eu-west-1", false},
      {aws_region("eu-west-1"), "s3://a@eu-west-1", true},
      {{.region = "us-central1", .provider = storage::CloudVendor::Gcp, .source = storage::RegionSource::Detected},
       "gs://b@us-central1",
       true},
      {{.region = "eastus", .provider = storage::CloudVendor::Azure, .source = storage::RegionSource::Detected},
       "az://c@eastus",
       true},
      {{.region = "eu-west-1", .provider = std::nullopt, .source = storage::RegionSource::Detected},
       "s3://a@eu-west-1",
       false},
  };
  for (const auto& c : cases) {
    auto spec = storage::parse_bucket_entry(c.entry);
    ASSERT_TRUE(spec) << c.entry;
    EXPECT_EQ(bucket_matches_region(c.region, *spec), c.matches) << c.entry << " / " << c.region.region;
  }
}

TEST(StartupReadAffinity, Decisions) {
  const std::string kServing = "read affinity: serving reads from region bucket";
  const std::string kConverging =
      "read affinity: region bucket still converging (peer unreachable, backfill, or repair notes outstanding); reads "
      "follow the write bucket until it catches up";
  const std::string kUnreachable =
      "read affinity: region bucket unreachable at startup; reads follow the write bucket until it recovers";
  const std::string kNoLabel =
      "read affinity: no configured bucket is labeled for this node's region; reads follow the write bucket";
  const std::string kListing = "could not confirm region bucket caught up at startup; reads follow the write pin";
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::optional<storage::NodeRegion> region;
    std::vector<std::size_t> deferred;
    std::function<void(Fixture&)> setup;
    std::vector<std::string> events;         // this step's, in order
    std::optional<std::size_t> pinned_read;  // none: reads not pinned
    std::size_t listed_buckets = 0;          // buckets that saw a "_repl/" listing
  };
  const Case cases[] = {
      {"no region: nothing", {"s3://a@eu-west-1", "s3://b"}, std::nullopt, {}, {}, {}, std::nullopt, 0},
      {"no labelled bucket",
       {"s3://a", "s3://b@us-east-1"},
       explicit_region("eu-west-1"),
       {},
       {},
       {kNoLabel},
       std::nullopt,
       0},
      {"region bucket caught up",
       {"s3://a", "gs://b@EU-West-1"},
       explicit_region("eu-west-1"),
       {},
       {},
       {kServing},
       1,
       1},
      {"region bucket is the write bucket",
       {"s3://a@eu-west-1", "s3://b"},
       explicit_region("eu-west-1"),
       {},
       {},
       {kServing},
       0,
       1},
      {"detected AWS region skips the gs entry",
       {"gs://b@eu-west-1", "s3://a@eu-west-1"},
       aws_region("eu-west-1"),
       {},
       {},
       {kServing},
       1,
       1},
      {"the first labelled entry wins",
       {"s3://a", "s3://b@eu-west-1", "s3://c@eu-west-1"},
       explicit_region("eu-west-1"),
       {},
       {},
       {kServing},
       1,
       2},
      {"a repair note keeps it converging",
       {"s3://a", "s3://b@eu-west-1"},
       explicit_region("eu-west-1"),
       {},
       [](Fixture& f) { f.stores[0]->set("_repl/s3---b/pkg/file.whl/123", "{}"); },
       {kConverging},
       std::nullopt,
       1},
      {"a backfill sentinel keeps it converging",
       {"s3://a", "s3://b@eu-west-1"},
       explicit_region("eu-west-1"),
       {},
       [](Fixture& f) { f.stores[0]->set("_repl/s3---b/_backfill!", ""); },
       {kConverging},
       std::nullopt,
       1},
      {"a failed listing stops before the third bucket",
       {"s3://a", "s3://b@eu-west-1", "s3://c"},
       explicit_region("eu-west-1"),
       {},
       [](Fixture& f) { f.stores[0]->fail_nth({.ops = {StorageOp::ListPage}}, 1, Error("list refused")); },
       {kListing, kConverging},
       std::nullopt,
       1},
      {"a hung listing is abandoned at the limit",
       {"s3://a", "s3://b@eu-west-1"},
       explicit_region("eu-west-1"),
       {},
       [](Fixture& f) { hang(*f.stores[0], {StorageOp::ListPage}); },
       {kListing, kConverging},
       std::nullopt,
       1},
      {"a deferred region bucket is not listed",
       {"s3://a", "s3://b@eu-west-1"},
       explicit_region("eu-west-1"),
       {1},
       {},
       {kUnreachable},
       std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    // The identity drops the region label, so the set is keyed as in a real start while the labels
    // reach the step through the entries.
    for (const auto& e : c.entries) ids.push_back(storage::parse_bucket_entry(e)->identity());
    auto f = buckets_of(ids);
    if (c.setup) c.setup(f);
    // Begins after the setup, so the exact list of messages below holds those of this step alone.
    Events events;
    ReadAffinityInputs inputs{.region = c.region, .bucket_entries = c.entries, .deferred = c.deferred};
    auto r = run_to_end(decide_read_affinity(*f.set, f.health.get(), inputs, kLimit));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(events.messages(), c.events);
    // Unpinned reads follow the write bucket, which is bucket 0 here.
    EXPECT_EQ(f.set->reads_pinned(), c.pinned_read.has_value());
    if (c.pinned_read) {
      EXPECT_EQ(f.set->read_selection()->index, *c.pinned_read);
    }
    std::size_t listed = 0;
    // The comparison adds 1 for a bucket with at least one listing, however many pages it took.
    for (const auto& s : f.stores) listed += s->call_count({StorageOp::ListPage}) > 0;
    EXPECT_EQ(listed, c.listed_buckets);
    if (c.events == std::vector<std::string>{kListing, kConverging}) {
      auto w = events.with(kListing)[0];
      // The warning is logged under the replication target. `bucket` is the one whose listing
      // failed, and `target` is the index of the region bucket it was checked for.
      EXPECT_EQ(text(w.at("_target")), "marlith::replicate");
      EXPECT_EQ(text(w.at("bucket")), "s3://a");
      EXPECT_EQ(w.at("target").as_int64(), 1);
    }
    for (const auto& e : events.with(kConverging)) EXPECT_EQ(text(e.at("write_bucket")), "s3://a");
  }
}

TEST(StartupReadAffinity, ReturnWindowWarning) {
  // The two sides of the limit: 5 s equals the time a health check can take over 2 buckets and
  // warns, 6 s is above it and stays quiet.
  for (std::uint64_t secs : {5, 6}) {
    auto f = buckets_of({"s3://a", "s3://b"});
    Events events;
    ReadAffinityInputs inputs{.region = explicit_region("eu-west-1"),
                              .bucket_entries = {"s3://a", "s3://b@eu-west-1"},
                              .return_healthy_secs = secs};
    ASSERT_TRUE(run_to_end(decide_read_affinity(*f.set, f.health.get(), inputs, kLimit)));
    // Compared as a whole by count(), numbers included, so a change of the wording has to be made
    // here too.
    const std::string warning =
        "read affinity: --bucket-return-healthy-secs 5 is at or below the 5s a health check can take over 2 buckets, "
        "so a recovered region bucket can take reads back on a check up to one cycle old; a file it missed in the "
        "meantime is served from the write bucket instead — slower, never a 404. Raise --bucket-return-healthy-secs "
        "above 5 to close the window.";
    EXPECT_EQ(events.count(warning), secs == 5 ? 1u : 0u) << secs;
  }
}

// Choosing a region bucket is pointless with one bucket, so the matching label is ignored and the
// null health table is no obstacle.
TEST(StartupReadAffinity, OneBucketDoesNothing) {
  auto f = buckets_of({"s3://a"});
  Events events;
  ReadAffinityInputs inputs{.region = explicit_region("eu-west-1"), .bucket_entries = {"s3://a@eu-west-1"}};
  ASSERT_TRUE(run_to_end(decide_read_affinity(*f.set, nullptr, inputs, kLimit)));
  EXPECT_TRUE(events.messages().empty());
  EXPECT_FALSE(f.set->reads_pinned());
}

}  // namespace
}  // namespace marlith::startup
