#include "storage/bucket_health.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace marlith::storage {
namespace {

using namespace std::chrono_literals;
using C = StorageErrorClass;
using State = BucketHealthState;

// One step of a scenario, applied in order to a table with a 300 s hold-down
// and a leave threshold of 3.
struct Call {
  std::size_t bucket;
  C klass = C::Ok;
  std::uint16_t status = 0;
  int times = 1;
  bool write = false;
};
// Moves the clock only. Its effect on the table shows at the next Expect, because nothing is
// reevaluated here.
struct Wait {
  std::chrono::seconds by;
};
// Ends the converging phase of a recovered bucket. Until this step the bucket can be healthy and
// still get no writes.
struct CaughtUp {
  std::size_t bucket;
};
// Carries no index, since it applies to the region bucket that an earlier Affinity step named. A
// failure of that bucket clears the mark, so a scenario has to set it again afterwards.
struct RegionCaughtUp {
  bool value;
};
struct Affinity {
  std::size_t region;
  std::size_t initial;
  bool caught_up;
};
struct AckWrite {
  std::size_t bucket;
};
struct AckRead {
  std::size_t bucket;
};
// Expected answer of is_bucket_warm. The first scenario shows that it differs from health: a
// converging healthy bucket and an unhealthy one are not warm, but an unknown one is.
struct Warm {
  std::size_t bucket;
  bool warm;
};
// Expected answer of region_ready_for_reads. It is true while the healthy region bucket still
// awaits its caught-up mark, and false once it is marked and reads are acknowledged there.
struct Ready {
  bool ready;
};
// Takes a snapshot and checks it. States: H healthy, ? unknown, X unhealthy.
struct Expect {
  std::size_t write;
  std::string states;
  // Compared in each Expect, so leaving it out asserts that the list is empty.
  std::vector<std::size_t> recovered = {};
  // Left unset, the read target is not checked; a plain 0 does check for bucket 0.
  std::optional<std::size_t> read = {};
  // One count per bucket, covering the time since the previous snapshot. Unset means not checked.
  std::optional<std::vector<std::uint64_t>> alarms = {};
};
using Step = std::variant<Call, Wait, CaughtUp, RegionCaughtUp, Affinity, AckWrite, AckRead, Warm, Ready, Expect>;

struct Scenario {
  std::string name;
  std::size_t buckets;
  std::vector<Step> steps;
};

// Gives one letter per bucket in index order, so that a failed comparison prints something like
// "XH?" instead of enum values.
std::string states_of(const HealthSnapshot& s) {
  std::string out;
  for (auto st : s.states) out += st == State::Healthy ? 'H' : st == State::Unhealthy ? 'X' : '?';
  return out;
}

void play(const Scenario& sc) {
  platform::ManualClock clock;
  auto health = new_bucket_health(sc.buckets, 300s, 3, clock);
  ASSERT_TRUE(health) << health.error().message();
  BucketHealth& h = **health;
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    SCOPED_TRACE(sc.name + ", step " + std::to_string(i + 1));
    const Step& step = sc.steps[i];
    if (auto* c = std::get_if<Call>(&step)) {
      for (int n = 0; n < c->times; ++n) ASSERT_TRUE(h.record_bucket_outcome(c->bucket, c->klass, c->status, c->write));
    } else if (auto* w = std::get_if<Wait>(&step)) {
      clock.advance(w->by);
    } else if (auto* cu = std::get_if<CaughtUp>(&step)) {
      ASSERT_TRUE(h.mark_bucket_caught_up(cu->bucket));
    } else if (auto* rc = std::get_if<RegionCaughtUp>(&step)) {
      h.set_region_caught_up(rc->value);
    } else if (auto* a = std::get_if<Affinity>(&step)) {
      ASSERT_TRUE(h.enable_read_affinity(a->region, a->initial, a->caught_up));
    } else if (auto* aw = std::get_if<AckWrite>(&step)) {
      ASSERT_TRUE(h.acknowledge_write_selection(aw->bucket));
    } else if (auto* ar = std::get_if<AckRead>(&step)) {
      ASSERT_TRUE(h.acknowledge_read_selection(ar->bucket));
    } else if (auto* wm = std::get_if<Warm>(&step)) {
      EXPECT_EQ(h.is_bucket_warm(wm->bucket), wm->warm);
    } else if (auto* r = std::get_if<Ready>(&step)) {
      EXPECT_EQ(h.region_ready_for_reads(), r->ready);
    } else if (auto* e = std::get_if<Expect>(&step)) {
      HealthSnapshot s = h.reevaluate_buckets();
      EXPECT_EQ(s.selected_write, e->write);
      EXPECT_EQ(states_of(s), e->states);
      EXPECT_EQ(s.recovered, e->recovered);
      if (e->read) {
        EXPECT_EQ(s.read_target, *e->read);
      }
      if (e->alarms) {
        EXPECT_EQ(s.alarms, *e->alarms);
      }
    }
  }
}

TEST(BucketHealth, Transitions) {
  const Scenario scenarios[] = {
      {"a failing bucket is left only for a healthy one",
       3,
       {
           Call{0, C::Timeout, 0, 2},
           Expect{0, "H??"},
           Call{0, C::Connection},
           Expect{0, "X??"},  // unknown buckets are never chosen
           Call{1},
           Warm{1, false},
           Expect{0, "XH?", {1}},  // converging: no writes yet
           CaughtUp{1},
           Warm{1, true},
           Warm{2, true},
           Warm{0, false},
           Expect{1, "XH?"},
       }},
      {"writes return after an unbroken hold-down and once caught up",
       3,
       {
           Call{1}, CaughtUp{1}, Call{0, C::Timeout, 0, 3}, Expect{1, "XH?"}, AckWrite{1}, Call{0}, Wait{200s},
           Call{0, C::Timeout},  // below the threshold, yet the hold-down starts again
           Call{0}, Wait{200s}, Expect{1, "HH?", {0}}, Wait{100s},
           Expect{1, "HH?", {0}},          // held down long enough, but still converging
           CaughtUp{0}, Expect{0, "HH?"},  // on time alone, without a new outcome
       }},
      {"answers and alarms",
       2,
       {
           Call{0, C::HttpStatus, 404},
           Expect{0, "H?", {}, {}, std::vector<std::uint64_t>{1, 0}},
           Expect{0, "H?", {}, {}, std::vector<std::uint64_t>{0, 0}},
           Call{0, C::HttpStatus, 503, 2},
           Call{0, C::HttpStatus, 302},  // a success: the failure count starts again
           Call{0, C::HttpStatus, 500, 2},
           Call{0, C::Kms},
           Call{0, C::Throttled},
           Call{0, C::Configuration},
           Call{0, C::Other},
           Expect{0, "H?", {}, {}, std::vector<std::uint64_t>{4, 0}},
           Call{0, C::HttpStatus, 408},
           Expect{0, "X?", {}, {}, std::vector<std::uint64_t>{0, 0}},
       }},
      {"a bucket refusing our credentials counts as failing",
       2,
       {
           Call{1},
           CaughtUp{1},
           Call{0, C::HttpStatus, 403, 2},
           Call{0, C::HttpStatus, 401},
           Expect{1, "XH", {}, {}, std::vector<std::uint64_t>{3, 0}},
       }},
      {"reads go to the region bucket once caught up and held down, and leave it when it fails",
       3,
       {
           Call{1},
           CaughtUp{1},
           Call{2},
           CaughtUp{2},
           Affinity{2, 0, false},
           Expect{0, "HHH", {}, 0},
           Ready{true},
           RegionCaughtUp{true},
           Wait{299s},
           Expect{0, "HHH", {}, 0},
           Wait{1s},
           Expect{0, "HHH", {}, 2},
           AckRead{2},
           Ready{false},
           Call{2, C::Timeout, 0, 2},
           Expect{0, "HHH", {}, 2},
           Call{2, C::Timeout},
           Expect{0, "HHX", {}, 0},
           Call{2},
           CaughtUp{2},
           Wait{600s},
           Expect{0, "HHH", {}, 0},  // the failure cleared the caught-up mark
           RegionCaughtUp{true},
           Expect{0, "HHH", {}, 2},
       }},
      {"reads follow writes onto the region bucket and leave with them",
       2,
       {
           Call{1},
           CaughtUp{1},
           Affinity{1, 0, false},
           Call{0, C::Timeout, 0, 3},
           Expect{1, "XH", {}, 1},
           Call{0},
           CaughtUp{0},
           Wait{300s},
           Expect{0, "HH", {}, 0},
       }},
      {"a region bucket that starts as the read bucket without being caught up",
       2,
       {
           Call{1}, CaughtUp{1}, Affinity{1, 1, false},
           Expect{0, "HH", {}, 0},  // not caught up: reads go to the write bucket
       }},
      {"writes that keep failing leave a bucket whose reads answer, until a write succeeds",
       2,
       {
           Call{1},
           CaughtUp{1},
           Call{0, C::HttpStatus, 500, 2, true},
           Call{0},  // the probe's read answers: reads say nothing of the writes
           Call{0, C::Timeout, 0, 1, true},
           Call{0, C::Ok, 0, 2},
           Expect{1, "XH"},
           Call{0, C::Ok, 0, 1, true},
           CaughtUp{0},
           Wait{300s},
           Expect{0, "HH"},
       }},
      {"writes failing now and then, between writes that succeed, never leave a bucket",
       2,
       {
           Call{1},
           CaughtUp{1},
           Call{0, C::HttpStatus, 503, 2, true},
           Call{0, C::Ok, 0, 1, true},
           Call{0, C::HttpStatus, 503, 2, true},
           Call{0, C::Ok, 0, 1, false},
           Call{0, C::HttpStatus, 412, 3, true},  // a lost conditional write is an answer, not a failure
           Expect{0, "HH"},
       }},
      {"a converging region bucket gives reads to the writes",
       2,
       {
           Affinity{1, 1, true},
           Call{1},  // recovers from unknown: converging
           Expect{0, "HH", {1}, 0},
       }},
  };
  for (const auto& sc : scenarios) play(sc);
}

TEST(BucketHealth, ConstructionAndIndices) {
  platform::ManualClock clock;
  struct Bad {
    std::size_t buckets;
    std::uint32_t threshold;
    std::string message;
  };
  // With both arguments zero the bucket count is the one reported, which fixes the order of the
  // two checks.
  const Bad bad[] = {
      {0, 3, "bucket health requires at least one bucket"},
      {0, 0, "bucket health requires at least one bucket"},
      {2, 0, "bucket leave threshold must be greater than zero"},
  };
  for (const auto& b : bad) {
    auto h = new_bucket_health(b.buckets, 300s, b.threshold, clock);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), b.message);
  }

  auto health = new_bucket_health(2, 300s, 3, clock);
  ASSERT_TRUE(health);
  BucketHealth& h = **health;
  // Index first, then the bucket count. Index 2 is the first one past the end of a table of two.
  const BucketIndexOutOfRange out{2, 2};
  EXPECT_EQ(out.message(), "bucket index 2 is outside configured bucket count 2");
  EXPECT_EQ(h.record_bucket_outcome(2, C::Ok).error(), out);
  EXPECT_EQ(h.is_bucket_warm(2).error(), out);
  EXPECT_EQ(h.acknowledge_write_selection(2).error(), out);
  EXPECT_EQ(h.acknowledge_read_selection(5).error(), (BucketIndexOutOfRange{5, 2}));
  EXPECT_EQ(h.mark_bucket_caught_up(2).error(), out);
  EXPECT_EQ(h.enable_read_affinity(3, 9, true).error(), (BucketIndexOutOfRange{3, 2}));  // region checked first
  // Region 1 is valid here, so the error is about the initial bucket.
  EXPECT_EQ(h.enable_read_affinity(1, 9, true).error(), (BucketIndexOutOfRange{9, 2}));
  // None of them changed anything: read affinity is still off.
  EXPECT_FALSE(h.region_ready_for_reads());
  // The same states as in a table that has seen no outcome: bucket 0 healthy, the other unknown.
  HealthSnapshot s = h.reevaluate_buckets();
  EXPECT_FALSE(s.read_pending);
  EXPECT_EQ(s.states, (std::vector<State>{State::Healthy, State::Unknown}));
}

}  // namespace
}  // namespace marlith::storage
