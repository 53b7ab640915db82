#include "server/access_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "platform/log.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using asio::ip::make_address;
using std::nullopt;

TEST(AccessLogTest, ClfLineLayout) {
  struct Case {
    ClfFields fields;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{.client = "192.0.2.1",
        .time = "05/Mar/2024:07:08:09 +0000",
        .method = "GET",
        .target = "/simple/",
        .version = "HTTP/1.1",
        .status = 200,
        .size = 1234,
        .user_agent = "pip/24.0"},
       R"(192.0.2.1 - - [05/Mar/2024:07:08:09 +0000] "GET /simple/ HTTP/1.1" 200 1234 "-" "pip/24.0")"},
      {{.client = "",
        .user = "a b[c]\"d\x01\xc2\x85"
                "e",
        .time = "",
        .method = "POST",
        .target = R"(/x?q="a\b")",
        .version = "HTTP/2.0",
        .status = 503,
        .referer = "",
        .user_agent = R"(ua "quoted" \ back)"},
       R"(- - abcde [] "POST /x?q=\"a\\b\" HTTP/2.0" 503 - "-" "ua \"quoted\" \\ back")"},
      {{.client = "::1",
        .user = " []",
        .time = "t",
        .method = "DELETE",
        .target = "/f",
        .version = "HTTP/1.0",
        .status = 204,
        .size = 0,
        .referer = "https://e.example/p"},
       R"(::1 - - [t] "DELETE /f HTTP/1.0" 204 0 "https://e.example/p" "-")"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_clf_line(c.fields), c.line);
}

TEST(AccessLogTest, ClfTimeIsUtcWithFixedZone) {
  using namespace std::chrono;
  auto when = sys_days(year(2024) / March / 5) + hours(7) + minutes(8) + seconds(9) + milliseconds(999);
  EXPECT_EQ(clf_time(when), "05/Mar/2024:07:08:09 +0000");
  EXPECT_EQ(clf_time(sys_days(year(1999) / December / 31) + hours(23)), "31/Dec/1999:23:00:00 +0000");
}

TEST(AccessLogTest, ContentLengthValues) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases = {
      {"1234", 1234},
      {"007", 7},
      {"+5", 5},
      {"+", nullopt},
      {"-", nullopt},
      {"-1", nullopt},
      {"", nullopt},
      {"12a", nullopt},
      {" 1", nullopt},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", nullopt},
      {"1\x80", nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_content_length(text), want) << text;
}

TEST(AccessLogTest, CanonicalClientIp) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"192.0.2.1", "192.0.2.1"},
      {"  192.0.2.1\t", "192.0.2.1"},
      {"192.0.2.1:8080", "192.0.2.1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", nullopt},
      {"192.0.2.1:99999", nullopt},
      {"unknown", nullopt},
      {"", nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(canonical_client_ip(text), want) << text;
}

TEST(AccessLogTest, ClientAddress) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    H headers;
    std::optional<std::string> peer;
    bool trusted;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"peer when not behind a proxy",
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.8"}},
       "10.0.0.1",
       false,
       "10.0.0.1"},
      {"no peer, no proxy", {}, nullopt, false, "-"},
      {"single forwarded entry", {{"X-Forwarded-For", "203.0.113.9"}}, "10.0.0.1", true, "203.0.113.9"},
      {"the client's own entry on the left is not believed",
       {{"X-Forwarded-For", "198.51.100.66, 203.0.113.9"}},
       "10.0.0.1",
       true,
       "203.0.113.9"},
      {"later fields are appended later",
       {{"X-Forwarded-For", "198.51.100.66"}, {"x-forwarded-for", "203.0.113.9"}},
       "10.0.0.1",
       true,
       "203.0.113.9"},
      {"the proxy's own address is passed over",
       {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}},
       "10.0.0.1",
       true,
       "203.0.113.9"},
      {"entry with a port", {{"X-Forwarded-For", "203.0.113.9:5555"}}, "10.0.0.1", true, "203.0.113.9"},
      {"rightmost entry no address: real ip",
       {{"X-Forwarded-For", "203.0.113.9, junk"}, {"X-Real-IP", "203.0.113.7"}},
       "10.0.0.1",
       true,
       "203.0.113.7"},
      {"nothing usable: peer", {{"X-Forwarded-For", "junk"}, {"X-Real-IP", "junk"}}, "10.0.0.1", true, "10.0.0.1"},
      {"not visible ascii is skipped",
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "198.51.100.1\x7f"}},
       "10.0.0.1",
       true,
       "203.0.113.9"},
      {"nothing at all", {}, nullopt, true, "-"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& [n, v] : c.headers) headers.add(n, v);
    std::optional<asio::ip::address> peer;
    if (c.peer) peer = make_address(*c.peer);
    EXPECT_EQ(client_address(headers, peer, c.trusted), c.want) << c.name;
  }
}

// Requests through the access-log layer over a fixed inner answer, with the
// log's JSON lines captured.
class AccessLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    log::Setup setup{.format = log::Format::Json, .filter = std::string("marlith::access=debug")};
    log::Sink sink{.write = [this](std::string_view bytes) { lines.emplace_back(bytes); },
                   .clock = [] { return std::chrono::system_clock::time_point{}; }};
    ASSERT_TRUE(log::install_with(setup, std::move(sink)));
    state = default_app_state(single_bucket_set(storage::MemoryStorage::create()));
  }
  void TearDown() override { log::reset_for_tests(); }

  struct Sent {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers{};
  };

  http::Response send(const Sent& sent, unsigned inner_status, std::optional<std::string> inner_body) {
    auto st = std::const_pointer_cast<const AppState>(state);
    auto app = http::layered({[st](http::Request& r, http::Next n) { return log_access(st, r, n); }},
                             [&](http::Request&) -> asio::awaitable<http::Response> {
                               http::Response r(inner_status);
                               if (inner_body) r.body = *inner_body;
                               co_return r;
                             });
    http::Request request;
    request.reset(sent.method, sent.target, http::Version::Http11);
    for (const auto& [n, v] : sent.headers) request.headers().add(n, v);
    request.set_remote(asio::ip::tcp::endpoint(make_address("192.0.2.10"), 40000));
    return testing::run_to_end(app(request));
  }

  std::vector<std::string> lines;
  std::shared_ptr<AppState> state;
};

TEST_F(AccessLayerTest, StructuredEvents) {
  struct Case {
    Sent sent;
    unsigned status;
    std::optional<std::string> body;
    bool access_log;
    // The event's level and fields without the latency; no level: no event.
    std::string level;
    std::string fields = "";
  };
  const std::vector<Case> cases = {
      {{"GET", "/simple/"}, 200, "x", false, ""},
      {{"GET", "/simple/?a=1", {{"User-Agent", "pip/24"}}},
       200,
       "abc",
       true,
       "INFO",
       R"({"message":"request","method":"GET","path":"/simple/?a=1","status":200,"bytes":"3","client":"192.0.2.10","ua":"pip/24"})"},
      {{"POST", "/legacy/", {{"Authorization", "Basic Y2krdGVhbS1hOnNlY3JldA=="}}},
       500,
       nullopt,
       false,
       "WARN",
       R"({"message":"request","method":"POST","path":"/legacy/","status":500,"bytes":"0","project":"team-a","client":"192.0.2.10"})"},
      {{"OPTIONS", "/x"},
       405,
       nullopt,
       false,
       "INFO",
       R"({"message":"request","method":"OPTIONS","path":"/x","status":405,"bytes":"0","client":"192.0.2.10"})"},
      {{"GET", "/health"},
       500,
       "no",
       false,
       "DEBUG",
       R"({"message":"request","method":"GET","path":"/health","status":500,"bytes":"2","client":"192.0.2.10"})"},
      {{"GET", "/health/"}, 200, "x", false, ""},
  };
  for (const auto& c : cases) {
    lines.clear();
    state->access_log = c.access_log;
    send(c.sent, c.status, c.body);
    if (c.level.empty()) {
      EXPECT_TRUE(lines.empty()) << c.sent.target;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.sent.target;
    auto event = boost::json::parse(lines[0]).as_object();
    EXPECT_EQ(event["level"], c.level.c_str());
    EXPECT_EQ(event["target"], "marlith::access");
    auto got = event["fields"].as_object();
    ASSERT_TRUE(got.contains("latency_ms")) << lines[0];
    EXPECT_TRUE(got["latency_ms"].is_double()) << lines[0];
    // latency_ms stands between status and bytes.
    std::vector<std::string> order;
    for (const auto& kv : got) order.emplace_back(kv.key());
    auto at = std::find(order.begin(), order.end(), "latency_ms");
    ASSERT_NE(at, order.end());
    EXPECT_EQ(*(at - 1), "status");
    EXPECT_EQ(*(at + 1), "bytes");
    boost::json::object rest;
    for (const auto& kv : got)
      if (kv.key() != "latency_ms") rest[kv.key()] = kv.value();
    EXPECT_EQ(boost::json::serialize(rest), c.fields) << lines[0];
  }
}

TEST_F(AccessLayerTest, ClfLineOnStdout) {
  state->access_log = true;
  state->access_log_format = AccessLogFormat::Clf;
  ::testing::internal::CaptureStdout();
  send({"GET", "/simple/", {{"User-Agent", "pip \"24\""}, {"Authorization", "Basic dSB4OnB3"}}}, 200,
       std::string(1234, 'x'));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::regex want(
      R"(192\.0\.2\.10 - ux \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] "GET /simple/ HTTP/1\.1" 200 1234 "-" "pip \\"24\\""\n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
  EXPECT_TRUE(lines.empty());
}

TEST_F(AccessLayerTest, WriteFenceRefusesWritesUnlogged) {
  state->write_fence->store(true);
  for (std::string method : {"POST", "DELETE", "OPTIONS", "PUT"}) {
    lines.clear();
    auto r = send({method, "/nowhere"}, 200, nullopt);
    EXPECT_EQ(r.status, 503u) << method;
    ASSERT_TRUE(std::holds_alternative<std::string_view>(r.body));
    EXPECT_EQ(std::get<std::string_view>(r.body), R"({"error":"bucket topology mismatch; writes are fenced"})");
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache");
    EXPECT_TRUE(lines.empty()) << method;
  }
  for (std::string method : {"GET", "HEAD"}) EXPECT_EQ(send({method, "/simple/"}, 200, nullopt).status, 200u);
}

TEST_F(AccessLayerTest, FailedLoginsLockOutTheClient) {
  Sent wrong{"POST", "/legacy/", {{"Authorization", "Basic dTpiYWQ="}}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(wrong, 401, nullopt).status, 401u);
  auto refused = send(wrong, 200, nullopt);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_TRUE(refused.headers.contains("retry-after"));
  // Anonymous requests are never throttled.
  EXPECT_EQ(send({"POST", "/legacy/"}, 200, nullopt).status, 200u);
}

}  // namespace
}  // namespace marlith
