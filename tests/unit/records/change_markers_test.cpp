/*
 * Checks how change ids are built, how marker keys under "_dirty/" are formed and parsed, and how
 * the marker writers behave against an in-memory storage. The id and key tests call plain
 * functions. The writer tests share a fixture whose io_context runs each coroutine, whose storage
 * is inspected afterwards, and whose notifier shows whether a wake-up was left. Guards only queue
 * their write on destruction, so those tests must run the io_context before looking at storage.
 */
#include "records/change_markers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/memory_storage.hpp"
#include "support/run.hpp"

#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace marlith {
namespace {

struct IdParts {
  std::string time, pid, counter, random;
};

// Cuts at the first three dashes and leaves the rest in random, so "1-2-3-ab" gives 1, 2, 3 and
// ab. A fourth dash would land in random, where the hex check in the Form test rejects it.
IdParts split_id(const std::string& id) {
  IdParts p;
  auto a = id.find('-'), b = id.find('-', a + 1), c = id.find('-', b + 1);
  EXPECT_NE(c, std::string::npos) << id;
  p.time = id.substr(0, a);
  p.pid = id.substr(a + 1, b - a - 1);
  p.counter = id.substr(b + 1, c - b - 1);
  p.random = id.substr(c + 1);
  return p;
}

// Accepts only the canonical spelling: "0" and "10" pass, while "" and "07" do not.
bool decimal(const std::string& s) {
  return !s.empty() && (s == "0" || s[0] != '0') && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(UniqueId, Form) {
  const std::string first = new_unique_id();
  const std::string second = new_unique_id();
  for (const auto& id : {first, second}) {
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    IdParts p = split_id(id);
    EXPECT_TRUE(decimal(p.time)) << id;
    EXPECT_EQ(p.pid, std::to_string(::getpid()));
    EXPECT_TRUE(decimal(p.counter)) << id;
    EXPECT_EQ(p.random.size(), 32u) << id;
    EXPECT_EQ(p.random.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // Holds only because both ids are made back to back on one thread; another id made in between
  // would widen the gap.
  EXPECT_EQ(std::stoull(split_id(second).counter), std::stoull(split_id(first).counter) + 1);
  EXPECT_NE(split_id(first).random, split_id(second).random);
}

TEST(UniqueId, UniqueAcrossThreads) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, so no lock is needed. The captured references stay
  // valid because the outer vector is never resized after this point.
  for (auto& out : made)
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(new_unique_id());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all, randoms;
  for (const auto& v : made)
    for (const auto& id : v) {
      all.insert(id);
      // Collected separately because a distinct counter alone would make the full ids differ and
      // hide a repeated random part.
      randoms.insert(split_id(id).random);
    }
  // 4 threads times 500 ids; a set drops duplicates, so any repeat lowers the size.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(randoms.size(), 2000u);
}

TEST(MarkerKeys, Formed) {
  // The name is normalized on validation: "Demo_Pkg" becomes "demo-pkg", and that form goes into
  // the keys.
  auto pkg = validated_project_name("Demo_Pkg").value();
  EXPECT_EQ(intent_marker_key(pkg, "1-2-3-ab"), "_dirty/demo-pkg!1-2-3-ab.intent");
  EXPECT_EQ(commit_marker_key(pkg, "1-2-3-ab"), "_dirty/demo-pkg!1-2-3-ab.commit");
  auto parsed = parse_marker_key(intent_marker_key(pkg, "1-2-3-ab"), std::nullopt);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->package, "demo-pkg");
  EXPECT_EQ(parsed->id, "1-2-3-ab");
  EXPECT_EQ(parsed->kind, MarkerKind::Intent);
}

TEST(MarkerKeys, Parsed) {
  struct Case {
    std::string_view key;
    bool marker;
    std::string_view package;
    std::optional<std::string_view> id;
    MarkerKind kind;
  };
  using enum MarkerKind;
  // The rows pin down the parsing rules. The prefix must start the key, and the first "!" ends the
  // package, so "demo!a!b.intent" gives id "a!b". A key without a known suffix counts as a commit,
  // and an unknown suffix such as ".inte" stays in the id. No "!" means no id, which differs from
  // the empty id in "demo!.intent". In rows that are not markers the last three fields are unused.
  const Case cases[] = {
      {"_dirty/demo!1-2-3-ff.commit", true, "demo", "1-2-3-ff", Commit},
      {"_dirty/demo!1-2-3-ff.intent", true, "demo", "1-2-3-ff", Intent},
      {"_dirty/demo!1-2-3-ff", true, "demo", "1-2-3-ff", Commit},
      {"_dirty/demo", true, "demo", std::nullopt, Commit},
      {"_dirty/demo!a!b.intent", true, "demo", "a!b", Intent},
      {"_dirty/demo!.intent", true, "demo", "", Intent},
      {"_dirty/demo!.commit", true, "demo", "", Commit},
      {"_dirty/demo!x.inte", true, "demo", "x.inte", Commit},
      {"_dirty/!x.commit", true, "", "x", Commit},
      {"_dirty/", true, "", std::nullopt, Commit},
      {"_repl/b/demo/f!1", false, "", std::nullopt, Commit},
      {"x/_dirty/demo!1.commit", false, "", std::nullopt, Commit},
      {"_dirt/demo", false, "", std::nullopt, Commit},
  };
  for (const auto& c : cases) {
    auto m = parse_marker_key(c.key, std::nullopt);
    ASSERT_EQ(m.has_value(), c.marker) << c.key;
    if (!m) continue;
    EXPECT_EQ(m->key, c.key);
    EXPECT_EQ(m->package, c.package) << c.key;
    EXPECT_EQ(m->id, c.id ? std::optional<std::string>(*c.id) : std::nullopt) << c.key;
    EXPECT_EQ(m->kind, c.kind) << c.key;
  }
}

TEST(MarkerKeys, LastModified) {
  auto good = parse_marker_key("_dirty/demo!1.commit", "2025-01-31T23:59:59Z");
  ASSERT_TRUE(good && good->last_modified);
  // One second before 2025-02-01T00:00:00Z, which is 1738368000.
  EXPECT_EQ(good->last_modified->instant.seconds, 1738367999);
  // An unreadable timestamp costs only the last_modified value; the key still parses.
  auto bad = parse_marker_key("_dirty/demo!1.commit", "yesterday");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->last_modified);
  EXPECT_EQ(bad->id, "1");
}

namespace asio = boost::asio;

class MarkerWrites : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> a) {
    return testing::drive(io, std::move(a));
  }
  // Whether a stored wake-up is waiting: a waiter started now completes at once.
  bool woken() {
    // The completion handler refers to this local. When the result is false the waiter is still
    // suspended, so a later notification must not follow; when it is true the stored wake-up has
    // been used up.
    bool done = false;
    asio::co_spawn(io, wake.notified(), [&](std::exception_ptr, Result<void>) { done = true; });
    // An io_context that has run out of work stays stopped until restarted; poll then runs what is
    // ready without blocking.
    io.restart();
    io.poll();
    return done;
  }
  std::vector<std::string> dirty_keys() {
    std::vector<std::string> out;
    for (auto& k : m->keys())
      if (k.starts_with("_dirty/")) {
        // Markers carry their meaning in the key, so the body must be present and empty.
        EXPECT_EQ(m->peek(k), std::optional<storage::Bytes>("")) << k;
        out.push_back(k);
      }
    return out;
  }

  asio::io_context io;
  std::shared_ptr<storage::MemoryStorage> m = storage::MemoryStorage::create();
  platform::Notify wake;
  ValidatedProjectName demo = validated_project_name("demo").value();
};

TEST_F(MarkerWrites, IntentThenCommit) {
  auto id = run(open_intent_marker(m, demo));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(dirty_keys(), std::vector<std::string>{"_dirty/demo!" + *id + ".intent"});
  ASSERT_TRUE(run(finish_marked_change(m, demo, *id, wake)));
  // Finishing adds the commit beside the intent and does not delete the intent. The comparison is
  // ordered, with ".commit" sorting before ".intent".
  EXPECT_EQ(dirty_keys(),
            (std::vector<std::string>{"_dirty/demo!" + *id + ".commit", "_dirty/demo!" + *id + ".intent"}));
  EXPECT_TRUE(woken());
}

TEST_F(MarkerWrites, DirtyWithoutIntentAndFailures) {
  // Without an intent id, finishing still writes a commit marker under an id of its own.
  ASSERT_TRUE(run(finish_marked_change(m, demo, std::nullopt, wake)));
  auto keys = dirty_keys();
  ASSERT_EQ(keys.size(), 1u);
  auto parsed = parse_marker_key(keys[0], std::nullopt);
  ASSERT_TRUE(parsed && parsed->id);
  EXPECT_EQ(parsed->kind, MarkerKind::Commit);
  EXPECT_TRUE(woken());

  // The storage error must reach the caller unchanged, and the failed call must leave no wake-up,
  // which the last check relies on.
  m->fail_nth({}, 1, Error("disk on fire"));
  auto failed = run(finish_marked_change(m, demo, std::nullopt, wake));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk on fire");
  m->fail_nth({}, 1, Error("disk on fire"));
  EXPECT_FALSE(run(open_intent_marker(m, demo)));
  EXPECT_FALSE(woken());  // last: the waiter it starts stays pending
}

// A guard destroyed while armed queues a commit marker for its intent. Disarming it, or giving it
// an empty executor, leads to no write.
TEST_F(MarkerWrites, GuardPairsAnAbandonedIntent) {
  { IntentCommitGuard armed(demo, "1-2-3-aa", m, io.get_executor()); }
  {
    IntentCommitGuard disarmed(demo, "4-5-6-bb", m, io.get_executor());
    disarmed.disarm();
  }
  { IntentCommitGuard no_runtime(demo, "7-8-9-cc", m, asio::any_io_executor()); }
  {
    IntentCommitGuard first(demo, "moved", m, io.get_executor());
    // Moving hands over the duty, so the two destructors together produce one commit for "moved".
    IntentCommitGuard second(std::move(first));
    EXPECT_FALSE(first.armed());
  }
  EXPECT_TRUE(dirty_keys().empty());  // nothing written before the runtime runs
  io.restart();
  io.run();
  // Neither the disarmed id nor the one without an executor appears.
  EXPECT_EQ(dirty_keys(), (std::vector<std::string>{"_dirty/demo!1-2-3-aa.commit", "_dirty/demo!moved.commit"}));

  m->fail_nth({}, 1, Error("disk on fire"));
  { IntentCommitGuard failing(demo, "x", m, io.get_executor()); }
  io.restart();
  io.run();  // the failure is logged and dropped
  // Still the two earlier commits, so nothing was stored for "x".
  EXPECT_EQ(dirty_keys().size(), 2u);
  EXPECT_FALSE(woken());  // the guard does not wake the worker
}

}  // namespace
}  // namespace marlith
