/*
 * Pins down how failed logins from an address turn into a timed lockout, first on LoginThrottle
 * directly and then through the request layer. A run of five failures, each less than a window
 * after the one before, starts a lock, and the cooldown query reports the seconds left. The
 * throttle shares a manual clock with the test, which records failures, moves the clock and then
 * asks. In the layer tests the cooldown is read before the request runs, and a 401 coming back is
 * what adds to the run.
 */
#include "app/throttle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <optional>
#include <string>

#include "platform/time.hpp"
#include "app/read_path_fixture.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using namespace std::chrono_literals;
using std::nullopt;

constexpr std::int64_t start_ms = 1'700'000'000'000;

asio::ip::address v4(std::uint32_t n) { return asio::ip::address_v4(n); }

class ThrottleTest : public ::testing::Test {
 protected:
  void fail_times(LoginThrottle& t, const asio::ip::address& a, int n) {
    for (int i = 0; i < n; ++i) t.record_login_failure(a);
  }
  platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(start_ms))};
  asio::ip::address client = make_address("192.0.2.7");
};

TEST_F(ThrottleTest, FifthFailureLocksForOneWindow) {
  LoginThrottle t(300, clock);
  EXPECT_EQ(t.window_ms(), 300'000u);
  // The loop ends 299 s after the fourth failure, so the next one still joins the run although the
  // first is 1196 s old. The queries in between must not drop a run that is still counting.
  for (int i = 0; i < 4; ++i) {
    t.record_login_failure(client);
    clock.advance(299s);  // each within the window of the previous one
    EXPECT_EQ(t.login_cooldown_remaining(client), nullopt);
  }
  t.record_login_failure(client);
  struct Step {
    std::chrono::milliseconds after;  // since the fifth failure
    std::optional<std::uint64_t> remaining;
  };
  // Rounded up to whole seconds; the entry goes once the lock is over.
  const Step steps[] = {{0ms, 300},     {1ms, 300},     {999ms, 300},   {1000ms, 299},
                        {298'000ms, 2}, {298'001ms, 2}, {299'999ms, 1}, {300'000ms, nullopt}};
  auto base = clock.now_system();
  // At 1 ms, 299,999 ms are left, which rounds up to 300; at 1000 ms exactly 299,000 are left,
  // giving 299. Each step is set from base, so steps do not add up.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.after.count());
    clock.set_system(base + s.after);
    EXPECT_EQ(t.login_cooldown_remaining(client), s.remaining);
  }
  // The query at 300,000 ms is what removed the entry; no failure was recorded in between.
  EXPECT_EQ(t.size(), 0u);
  // It starts from zero again.
  fail_times(t, client, 4);
  EXPECT_EQ(t.login_cooldown_remaining(client), nullopt);
  t.record_login_failure(client);
  EXPECT_EQ(t.login_cooldown_remaining(client), 300u);
}

TEST_F(ThrottleTest, EachLockIsLoggedOnceWithTheAddress) {
  testing::LogCapture log;
  LoginThrottle t(300, clock);
  fail_times(t, client, 4);
  EXPECT_TRUE(log.lines().empty());
  t.record_login_failure(client);
  // Failures counted while the lock runs start no second lock.
  clock.advance(10s);
  fail_times(t, client, 5);
  fail_times(t, make_address("2001:db8::1"), 5);
  clock.advance(300s);
  // By now 310 s have passed since the first lock. A second lock begun at 10 s would have just
  // ended too, so this query cannot tell; the list of log lines at the end does. The failures made
  // at 10 s are a full window old, so the next five form a run of their own.
  EXPECT_EQ(t.login_cooldown_remaining(client), nullopt);
  fail_times(t, client, 5);
  std::vector<std::string> addresses;
  for (const auto& line : log.lines()) {
    const auto event = boost::json::parse(line).as_object();
    EXPECT_EQ(event.at("level"), "WARN");
    const auto& fields = event.at("fields").as_object();
    EXPECT_EQ(fields.at("message"), "login locked out");
    EXPECT_EQ(fields.at("cooldown_secs").to_number<std::uint64_t>(), 300u);
    addresses.emplace_back(fields.at("address").as_string().c_str());
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{"192.0.2.7", "2001:db8::1", "192.0.2.7"}));
}

// The window is measured from the previous failure, not from the first: four gaps of 299,999 ms
// still lock. A gap of exactly 300 s starts over, so failures at 0, 1, 2, 302 and 303 s leave a
// run of two.
TEST_F(ThrottleTest, RunsOfFailures) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> gaps;  // before each failure after the first
    bool locked;
  };
  const Case cases[] = {
      {"five in quick succession", {1s, 1s, 1s, 1s}, true},
      {"each just inside the window", {299'999ms, 299'999ms, 299'999ms, 299'999ms}, true},
      {"one gap of exactly a window restarts the run", {1s, 1s, 300s, 1s}, false},
      {"a window apart never locks", {300s, 300s, 300s, 300s, 300s, 300s}, false},
      {"a restarted run locks after five more", {1s, 1s, 1s, 301s, 1s, 1s, 1s, 1s}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle t(300, clock);
    t.record_login_failure(client);
    for (auto gap : c.gaps) {
      clock.advance(gap);
      t.record_login_failure(client);
    }
    EXPECT_EQ(t.login_cooldown_remaining(client).has_value(), c.locked);
  }
}

TEST_F(ThrottleTest, FailuresDuringALockStartANewRunAndKeepTheLock) {
  LoginThrottle t(300, clock);
  fail_times(t, client, 5);
  clock.advance(100s);
  // Requests that passed the check before the lock began still fail later.
  fail_times(t, client, 4);
  EXPECT_EQ(t.login_cooldown_remaining(client), 200u);
  clock.advance(200s);  // the first lock is over; four failures are 200 s old
  // Clearing the ended lock here must leave the newer run of four in place, or the next failure
  // would count as the first.
  EXPECT_EQ(t.login_cooldown_remaining(client), nullopt);
  t.record_login_failure(client);
  EXPECT_EQ(t.login_cooldown_remaining(client), 300u);
}

TEST_F(ThrottleTest, AddressFormsAndOtherClients) {
  LoginThrottle t(300, clock);
  fail_times(t, make_address("::ffff:192.0.2.7"), 3);
  fail_times(t, client, 2);
  EXPECT_EQ(t.login_cooldown_remaining(client), 300u);
  EXPECT_EQ(t.login_cooldown_remaining(make_address("::ffff:192.0.2.7")), 300u);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.login_cooldown_remaining(make_address("192.0.2.8")), nullopt);
  // IPv4-compatible (not mapped) and plain IPv6 addresses are separate clients.
  EXPECT_EQ(t.login_cooldown_remaining(make_address("::192.0.2.7")), nullopt);
  fail_times(t, make_address("2001:db8::7"), 5);
  EXPECT_EQ(t.login_cooldown_remaining(make_address("2001:db8::7")), 300u);
  EXPECT_EQ(t.login_cooldown_remaining(make_address("2001:db8::8")), nullopt);
}

TEST_F(ThrottleTest, WindowExtremes) {
  LoginThrottle off(0, clock);
  fail_times(off, client, 50);
  EXPECT_EQ(off.login_cooldown_remaining(client), nullopt);
  EXPECT_EQ(off.size(), 0u);

  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Multiplied by 1000 this many seconds would pass the 64-bit maximum, so window_ms stays at the
  // maximum instead of wrapping round to 384 ms.
  LoginThrottle huge(max / 1000 + 1, clock);
  EXPECT_EQ(huge.window_ms(), max);
  fail_times(huge, client, 5);
  std::uint64_t left_ms = max - static_cast<std::uint64_t>(start_ms);
  // The end of the lock is capped at the same maximum, so the time left is the maximum minus now.
  // That leaves 615 ms beyond whole seconds, hence the added one for rounding up.
  EXPECT_EQ(huge.login_cooldown_remaining(client), left_ms / 1000 + 1);

  // A clock before 1970 counts as 0.
  clock.set_system(std::chrono::system_clock::time_point(-5s));
  LoginThrottle early(300, clock);
  fail_times(early, client, 5);
  EXPECT_EQ(early.login_cooldown_remaining(client), 300u);
}

TEST_F(ThrottleTest, AFullTableKeepsRunningLockouts) {
  constexpr std::uint32_t base = 0x0a000000;  // 10.0.0.0
  struct Case {
    const char* name;
    std::uint32_t locked;  // addresses locked out, filled first
    std::uint32_t stale;   // one failure, a window ago
    bool stale_first;      // stale entries go before counting ones
  };
  // Each case fills the table exactly, then adds one address. Stale entries take the lowest
  // numbers, locked ones the next and counting ones the rest; the 300 s step makes the stale ones
  // exactly a window old, so they no longer count.
  const Case cases[] = {
      {"locked and counting", 1000, 0, false},
      {"locked, stale and counting", 1000, 500, true},
      {"locked and stale only", 100, LoginThrottle::max_entries - 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(start_ms)));
    LoginThrottle t(300, clock);
    std::uint32_t n = 0;
    for (; n < c.stale; ++n) t.record_login_failure(v4(base + n));
    clock.advance(300s);
    for (std::uint32_t i = 0; i < c.locked; ++i, ++n) fail_times(t, v4(base + n), 5);
    std::uint32_t counting_from = n;
    for (; n < LoginThrottle::max_entries; ++n) t.record_login_failure(v4(base + n));
    // Stale entries still take up room at this point: growing the table to its limit does not
    // sweep them out.
    ASSERT_EQ(t.size(), LoginThrottle::max_entries);

    asio::ip::address newcomer = make_address("198.51.100.1");
    t.record_login_failure(newcomer);
    EXPECT_LE(t.size(), LoginThrottle::max_entries);
    for (std::uint32_t i = c.stale; i < c.stale + c.locked; ++i)
      ASSERT_EQ(t.login_cooldown_remaining(v4(base + i)), 300u) << i;
    // The newcomer is tracked: four more failures lock it.
    fail_times(t, newcomer, 4);
    EXPECT_EQ(t.login_cooldown_remaining(newcomer), 300u);
    // Without stale entries a counting address has to make way, and which one is left open, so its
    // run can't be checked. In the third case there are no counting addresses: 100 locked and
    // max_entries - 100 stale ones fill the table.
    if (c.stale_first && counting_from < LoginThrottle::max_entries) {
      // Room came from the stale entries; a counting address still has its run.
      fail_times(t, v4(base + counting_from), 4);
      EXPECT_EQ(t.login_cooldown_remaining(v4(base + counting_from)), 300u);
    }
  }
}

TEST_F(ThrottleTest, ATableOfLockoutsGivesUpTheOneEndingSoonest) {
  LoginThrottle t(300, clock);
  constexpr std::uint32_t base = 0x0a000000;
  for (std::uint32_t n = 0; n < LoginThrottle::max_entries; ++n) {
    fail_times(t, v4(base + n), 5);
    if (n == 0) clock.advance(1ms);  // the first lock ends before the others
  }
  t.record_login_failure(make_address("198.51.100.1"));
  EXPECT_EQ(t.size(), LoginThrottle::max_entries);
  // This lock would still have 299,999 ms to run and would report 300, so nullopt shows that its
  // entry was given up for the newcomer. Its neighbour, ending 1 ms later, is kept.
  EXPECT_EQ(t.login_cooldown_remaining(v4(base)), nullopt);
  EXPECT_EQ(t.login_cooldown_remaining(v4(base + 1)), 300u);
  EXPECT_EQ(t.login_cooldown_remaining(v4(base + LoginThrottle::max_entries - 1)), 300u);
}

TEST(TooManyLogins, ExactAnswer) {
  http::Response r = too_many_logins_response(299);
  EXPECT_EQ(r.status, 429u);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].name, "Retry-After");
  EXPECT_EQ(r.headers[0].value, "299");
  EXPECT_EQ(r.headers[1].name, "cache-control");
  EXPECT_EQ(r.headers[1].value, "no-store");
  auto body = std::get<std::string_view>(r.body);
  EXPECT_EQ(body, "Too many failed logins; wait out the cooldown");
  EXPECT_EQ(body.size(), 45u);
}

// Drives requests through the check and throttle_logins as the access log does.
class ThrottleLayerTest : public ThrottleTest {
 protected:
  // The flag tells a 429 made by the layer from one the handler itself returned.
  struct Outcome {
    http::Response response;
    bool handler_ran;
  };

  // Looks up the cooldown once, before the app runs, and passes that snapshot with the address
  // into throttle_logins; a request without an address gets no lookup. The lambdas capture locals
  // by reference, which holds because run_to_end finishes the request before send returns.
  Outcome send(std::optional<asio::ip::address> address, unsigned handler_status) {
    bool ran = false;
    std::optional<std::uint64_t> cooldown;
    if (address) cooldown = throttle.login_cooldown_remaining(*address);
    http::Handler app = http::layered(
        {[&](http::Request& r, http::Next next) { return throttle_logins(cooldown, address, throttle, r, next); }},
        [&](http::Request&) -> asio::awaitable<http::Response> {
          ran = true;
          co_return http::Response(handler_status);
        });
    http::Request request;
    request.reset("POST", "/legacy/", http::Version::Http11);
    request.headers().add("authorization", "Basic eDp5");
    http::Response response = testing::run_to_end(app(request));
    return {std::move(response), ran};
  }

  // Base class members are built first, so clock exists here. The sends of a test share this
  // throttle, which lets failures add up across requests.
  LoginThrottle throttle{300, clock};
};

TEST_F(ThrottleLayerTest, FiveFailedLoginsThen429UntilTheCooldownEnds) {
  for (int i = 0; i < 5; ++i) {
    auto o = send(client, 401);
    EXPECT_EQ(o.response.status, 401u);
    EXPECT_TRUE(o.handler_ran);
    clock.advance(10s);
  }
  auto refused = send(client, 200);
  EXPECT_EQ(refused.response.status, 429u);
  EXPECT_FALSE(refused.handler_ran);
  // Failures fall at 0, 10, 20, 30 and 40 s; the lock starts with the fifth and the clock now
  // stands at 50 s, so 290 of its 300 s remain.
  EXPECT_EQ(refused.response.headers.get("retry-after"), "290");

  clock.advance(290s);
  auto back = send(client, 200);
  EXPECT_EQ(back.response.status, 200u);
  EXPECT_TRUE(back.handler_ran);
}

TEST_F(ThrottleLayerTest, OnlyA401WithAnAddressCounts) {
  struct Case {
    const char* name;
    unsigned status;
    bool with_address;
  };
  const Case cases[] = {
      {"403", 403, true}, {"200", 200, true}, {"429 from inside", 429, true}, {"401 without address", 401, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 6; ++i)
      EXPECT_TRUE(send(c.with_address ? std::optional(client) : nullopt, c.status).handler_ran);
    EXPECT_EQ(throttle.size(), 0u);
  }
  // Four failures, a success, then a fifth failure: a success does not reset the run.
  for (int i = 0; i < 4; ++i) send(client, 401);
  send(client, 200);
  send(client, 401);
  EXPECT_EQ(send(client, 200).response.status, 429u);
}

}  // namespace
}  // namespace marlith
