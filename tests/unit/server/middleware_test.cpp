#include "server/middleware.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
using Fields = std::vector<std::pair<std::string, std::string>>;

http::Response send(const http::Handler& app, std::string_view method, std::string_view target, const Fields& fields) {
  http::Request request;
  request.reset(method, target, http::Version::Http11);
  for (const auto& [n, v] : fields) request.headers().add(n, v);
  request.set_remote(asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.20"), 1234));
  return testing::run_to_end(app(request));
}

TEST(CrossSiteGuardTest, Decisions) {
  struct Case {
    const char* method;
    Fields headers;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"POST", {}, true},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"POST", {{"Sec-Fetch-Site", "Same-Origin"}}, true},
      {"POST", {{"Sec-Fetch-Site", "none"}}, true},
      {"POST", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST", {{"Sec-Fetch-Site", ""}}, false},
      // sec-fetch-site decides over a matching origin.
      {"POST", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://h:8080"}, {"Host", "h:8080"}}, false},
      // An unreadable sec-fetch-site counts as absent.
      {"POST", {{"Sec-Fetch-Site", "cross\x01"}, {"Origin", "https://h:8080"}, {"Host", "h:8080"}}, true},
      {"POST", {{"Origin", "https://idx.example:8443"}, {"Host", "IDX.EXAMPLE:8443"}}, true},
      {"POST", {{"Origin", "http://idx.example:8443"}, {"Host", "idx.example:8443"}}, true},
      {"POST", {{"Origin", "https://idx.example:8443"}, {"Host", "idx.example"}}, false},
      {"POST", {{"Origin", "https://evil.example"}, {"Host", "idx.example"}}, false},
      {"POST", {{"Origin", "null"}, {"Host", "idx.example"}}, false},
      {"POST", {{"Origin", "https://idx.example"}}, false},
      {"POST", {{"Origin", "https://idx.example"}, {"Host", "idx.example\x7f"}}, false},
      {"POST", {{"Origin", "https://idx.example\x01"}, {"Host", "other"}}, true},
      {"DELETE", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"PUT", {{"Origin", "https://evil.example"}, {"Host", "idx.example"}}, false},
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"HEAD", {{"Origin", "null"}, {"Host", "x"}}, true},
      {"OPTIONS", {{"Sec-Fetch-Site", "cross-site"}}, true},
  };
  int inner_runs = 0;
  auto app = http::layered({guard_cross_site}, [&](http::Request&) -> asio::awaitable<http::Response> {
    ++inner_runs;
    co_return http::Response(204);
  });
  for (const auto& c : cases) {
    int before = inner_runs;
    auto r = send(app, c.method, "/legacy/", c.headers);
    if (c.passes) {
      EXPECT_EQ(r.status, 204u) << c.method << " case " << (&c - cases.data());
      EXPECT_EQ(inner_runs, before + 1);
    } else {
      EXPECT_EQ(r.status, 403u) << c.method << " case " << (&c - cases.data());
      EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(std::get<std::string>(r.body), "cross-site request blocked");
      EXPECT_EQ(inner_runs, before);
    }
  }
}

// The whole stack over a scripted inner answer: which layer acts on what.
class LayerOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { state = default_app_state(single_bucket_set(storage::MemoryStorage::create())); }

  http::Handler app(unsigned status, std::optional<std::string> challenge = std::nullopt) {
    return http::layered(request_layers(state),
                         [this, status, challenge](http::Request&) -> asio::awaitable<http::Response> {
                           ++inner_runs;
                           http::Response r(status);
                           r.headers.add("x-content-type-options", "sniff-away");
                           if (challenge) r.headers.add("www-authenticate", *challenge);
                           co_return r;
                         });
  }

  std::shared_ptr<AppState> state;
  int inner_runs = 0;
};

TEST_F(LayerOrderTest, WhatEachAnswerCarries) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Fields headers;
    unsigned inner;
    std::optional<std::string> inner_challenge;
    bool fence;
    unsigned status;
    bool nosniff;
    std::optional<std::string> challenge;
    bool inner_ran;
  };
  const std::string basic = "Basic realm=\"Marlith\"";
  const std::vector<Case> cases = {
      {"handler answer", "GET", "/simple/", {}, 200, {}, false, 200, true, {}, true},
      {"401 gets the challenge", "GET", "/simple/", {}, 401, {}, false, 401, true, basic, true},
      {"a handler's challenge is kept", "GET", "/simple/", {}, 401, "Bearer", false, 401, true, "Bearer", true},
      {"403 gets none", "GET", "/simple/", {}, 403, {}, false, 403, true, {}, true},
      {"cross-site refusal",
       "POST",
       "/legacy/",
       {{"Sec-Fetch-Site", "cross-site"}},
       200,
       {},
       false,
       403,
       true,
       {},
       false},
      {"fenced write", "POST", "/legacy/", {}, 200, {}, true, 503, false, {}, false},
      {"fence lets reads through", "GET", "/simple/", {}, 200, {}, true, 200, true, {}, true},
  };
  for (const auto& c : cases) {
    state->write_fence->store(c.fence);
    inner_runs = 0;
    auto r = send(app(c.inner, c.inner_challenge), c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.nosniff) EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff") << c.name;
    else EXPECT_FALSE(r.headers.contains("x-content-type-options")) << c.name;
    EXPECT_EQ(r.headers.get("www-authenticate"), c.challenge) << c.name;
    EXPECT_EQ(inner_runs, c.inner_ran ? 1 : 0) << c.name;
  }
  // Every answer, refusals included, is counted.
  std::uint64_t total = 0;
  for (std::size_t g = 0; g < kRouteGroups; ++g)
    for (std::size_t s = 0; s < kStatusClasses; ++s) total += state->metrics->requests(RouteGroup(g), s);
  EXPECT_EQ(total, cases.size());
  EXPECT_EQ(state->metrics->requests(RouteGroup::Legacy, 3), 1u);
}

TEST_F(LayerOrderTest, ThrottleRefusalHasNoNosniffButIsCounted) {
  Fields wrong = {{"Authorization", "Basic dTpiYWQ="}};
  auto failing = app(401);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(failing, "GET", "/simple/", wrong).status, 401u);
  auto r = send(failing, "GET", "/simple/", wrong);
  EXPECT_EQ(r.status, 429u);
  EXPECT_FALSE(r.headers.contains("x-content-type-options"));
  EXPECT_FALSE(r.headers.contains("www-authenticate"));
  EXPECT_EQ(state->metrics->requests(RouteGroup::Simple, 2), 6u);
}

TEST_F(LayerOrderTest, MetricsStampAndClientTags) {
  state->metrics_project_labels = true;
  Fields tagged = {{"Authorization", "Basic Y2krdGVhbS1hOndyb25n"}};  // ci+team-a:wrong
  send(app(200), "GET", "/health", tagged);
  EXPECT_EQ(state->last_request_unix->load(), 0u);
  EXPECT_EQ(state->metrics->requests(RouteGroup::Health, 0), 1u);
  send(app(200), "GET", "/simple/", tagged);
  EXPECT_GT(state->last_request_unix->load(), 0u);
  send(app(401), "GET", "/simple/", tagged);
  send(app(101), "GET", "/files/a/b", tagged);
  auto projects = state->metrics->project_requests();
  ASSERT_EQ(projects.size(), 1u);
  const auto& counts = projects.at("team-a");
  EXPECT_EQ(counts[static_cast<std::size_t>(RouteGroup::Simple)], 1u);
  EXPECT_EQ(counts[static_cast<std::size_t>(RouteGroup::Files)], 1u);
  EXPECT_EQ(counts[static_cast<std::size_t>(RouteGroup::Health)], 0u);
  EXPECT_EQ(state->metrics->requests(RouteGroup::Files, 3), 1u);  // 101 counts as 5xx

  state->metrics_project_labels = false;
  send(app(200), "GET", "/simple/", {{"Authorization", "Basic b3RoZXI6eA=="}});  // other:x
  EXPECT_EQ(state->metrics->project_requests().size(), 1u);
}

TEST(RouteGroupTest, Classification) {
  const std::vector<std::tuple<std::string_view, std::string_view, RouteGroup>> cases = {
      {"POST", "/", RouteGroup::Legacy},        {"POST", "/simple/", RouteGroup::Legacy},
      {"GET", "/simple", RouteGroup::Simple},   {"POST", "/simple/x/", RouteGroup::Simple},
      {"GET", "/files/a/b", RouteGroup::Files}, {"GET", "/files", RouteGroup::Other},
      {"POST", "/legacy", RouteGroup::Legacy},  {"GET", "/health", RouteGroup::Health},
      {"GET", "/ready", RouteGroup::Health},    {"GET", "/health/", RouteGroup::Other},
      {"GET", "/metrics", RouteGroup::Metrics}, {"GET", "/", RouteGroup::Other},
  };
  for (const auto& [method, path, group] : cases)
    EXPECT_EQ(route_group_of_request(method, path), group) << method << " " << path;
}

}  // namespace
}  // namespace marlith
