// The whole application with stand-in handlers behind the real gates: what a
// caller gets back for each credential, the failed-login lockout and the
// access log of a scripted session.
#include "server/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>

#include "app/app_state.hpp"
#include "platform/log.hpp"
#include "support/basic_auth.hpp"
#include "support/memory_storage.hpp"
#include "app/tokens.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
using std::nullopt;

// token() signs with this key and every_pair() hands the same one to the gates, so a token in
// these tests is refused for its age or its role and not for its signature.
constexpr std::string_view kKey = "signing-key";

using testing::basic_auth;

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a whole Authorization value: the signed token goes in as the password of the user name
// __token__. iat lies 10 s back so that a case can pass an exp of now - 1 and still get a token
// whose life of 9 s is well ordered and merely over.
std::string token(Role role, std::int64_t exp) {
  Claims claims;
  claims.role = role;
  claims.iat = now_secs() - 10;
  claims.exp = exp;
  return basic_auth("__token__:" + *sign_token(kKey, claims));
}

// With each pair and the signing key set, both the read gate and the admin gate are enforced. A
// test that wants a pair missing resets it on its own copy.
Credentials every_pair() {
  return {.uploader_user = "ci",
          .uploader_pass = "upload-secret",
          .admin_user = "root",
          .admin_pass = "admin-secret",
          .read_user = "reader",
          .read_pass = "read-secret",
          .token_signing_key = std::string(kKey)};
}

class GatedRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = default_app_state(single_bucket_set(storage::MemoryStorage::create()));
    // The default state starts read-only, so the gates are replaced here. app() copies this
    // pointer into its handlers: a test that swaps the gates again has to do so before it calls
    // app().
    state->gates = std::make_shared<const AccessGates>(every_pair());
  }

  // A read route and an administrative route, gated as the real handlers gate.
  http::Handler app() {
    RouteHandlers handlers;
    auto gates = state->gates;
    handlers[{"GET", "/simple/"}] = [gates](http::Request& r) -> asio::awaitable<http::Response> {
      if (!gates->may_read(r.headers())) co_return unauthorized_response();
      co_return http::Response(200, "text/plain; charset=utf-8", "index");
    };
    handlers[{"GET", "/audit.json"}] = [gates](http::Request& r) -> asio::awaitable<http::Response> {
      // An empty result lets the request through; a refusal carries the choice between 401, 403
      // and the disabled message, so the handler decides none of that itself.
      if (auto refused = gates->require_admin(r.headers())) co_return refusal_response(*refused);
      co_return http::Response(200, "application/json", "{}");
    };
    auto built = build_router(state, std::move(handlers));
    EXPECT_TRUE(built) << built.error().to_string();
    return std::move(*built);
  }

  http::Response send(const http::Handler& app, std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The request lives on this stack frame and the handler takes it by reference; that holds
    // because run_to_end() hands back the finished response before send() returns.
    http::Request request;
    request.reset(method, target, http::Version::Http11);
    for (const auto& [n, v] : headers) request.headers().add(n, v);
    request.set_remote(asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.10"), 40000));
    return testing::run_to_end(app(request));
  }

  static std::string body(const http::Response& r) {
    if (auto* s = std::get_if<std::string>(&r.body)) return *s;
    if (auto* v = std::get_if<std::string_view>(&r.body)) return std::string(*v);
    return "<other body>";
  }

  std::shared_ptr<AppState> state;
};

TEST_F(GatedRouterTest, CredentialsAgainstTheReadAndAdminGates) {
  const std::string challenge = "Basic realm=\"Marlith\"";
  struct Answer {
    unsigned status;
    std::string body;
  };
  // The admin gate words both refusals alike; the status tells a caller with no accepted
  // credential (401) from one who is known but lacks the role (403).
  const Answer unauthorized{401, "Unauthorized"};
  const Answer admin_401{401, "Admin credential required"};
  const Answer admin_403{403, "Admin credential required"};
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    Answer read, admin;
  };
  const std::int64_t now = now_secs();
  // The wrong password and the expired token go to two routes each on one router, which makes four
  // rejected logins. FiveFailedLoginsThenTooManyRequests gets 429 for the sixth, so a further row
  // with a bad credential could change the answers here.
  const Case cases[] = {
      {"no credential", nullopt, unauthorized, admin_401},
      {"wrong password", basic_auth("root:nope"), unauthorized, admin_401},
      {"reader", basic_auth("reader:read-secret"), {200, "index"}, admin_403},
      {"uploader", basic_auth("ci:upload-secret"), {200, "index"}, admin_403},
      {"admin", basic_auth("root:admin-secret"), {200, "index"}, {200, "{}"}},
      {"valid admin token", token(Role::Admin, now + 300), {200, "index"}, {200, "{}"}},
      {"expired admin token", token(Role::Admin, now - 1), unauthorized, admin_401},
      {"reader token: too low a role", token(Role::Reader, now + 300), {200, "index"}, admin_403},
      {"uploader token: too low a role", token(Role::Uploader, now + 300), {200, "index"}, admin_403},
  };
  auto router = app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    for (const auto& [target, want] : {std::pair{"/simple/", c.read}, std::pair{"/audit.json", c.admin}}) {
      auto r = send(router, "GET", target, headers);
      EXPECT_EQ(r.status, want.status) << target;
      EXPECT_EQ(body(r), want.body) << target;
      // Only a 401 carries the challenge.
      EXPECT_EQ(r.headers.get("www-authenticate"),
                want.status == 401 ? std::optional<std::string_view>(challenge) : nullopt)
          << target;
      EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff") << target;
    }
  }
}

TEST_F(GatedRouterTest, WithoutAnAdminPairAdministrationIsDisabled) {
  Credentials c = every_pair();
  c.admin_user.reset();
  c.admin_pass.reset();
  state->gates = std::make_shared<const AccessGates>(c);
  auto router = app();
  // No credential could pass the admin gate now, so an anonymous caller and a valid uploader both
  // get 403 without a challenge: asking for a login would be pointless.
  for (std::optional<std::string> auth :
       {std::optional<std::string>(), std::optional<std::string>(basic_auth("ci:upload-secret"))}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (auth) headers.emplace_back("Authorization", *auth);
    auto r = send(router, "GET", "/audit.json", headers);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(body(r), "This operation is disabled (no admin credential configured)");
    EXPECT_FALSE(r.headers.contains("www-authenticate"));
  }
}

TEST_F(GatedRouterTest, FiveFailedLoginsThenTooManyRequests) {
  auto router = app();
  const std::vector<std::pair<std::string, std::string>> wrong = {{"Authorization", basic_auth("root:guess")}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(router, "GET", "/audit.json", wrong).status, 401u) << i;
  auto refused = send(router, "GET", "/audit.json", wrong);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(body(refused), "Too many failed logins; wait out the cooldown");
  auto retry = refused.headers.get("retry-after");
  ASSERT_TRUE(retry);
  // The header is a count of whole seconds. It starts from the 300 s cooldown, and the lower bound
  // leaves a slow run almost ten seconds.
  const int secs = std::stoi(std::string(*retry));
  EXPECT_GT(secs, 290);
  EXPECT_LE(secs, 300);
  // Unlike the gates' 401 and 403 answers, the lockout's answer goes out without the nosniff
  // header.
  EXPECT_FALSE(refused.headers.contains("x-content-type-options"));
  EXPECT_FALSE(refused.headers.contains("www-authenticate"));
  // The right password is refused too while the lockout lasts; anonymous reads are not.
  EXPECT_EQ(send(router, "GET", "/audit.json", {{"Authorization", basic_auth("root:admin-secret")}}).status, 429u);
  EXPECT_EQ(send(router, "GET", "/favicon.ico").status, 200u);
}

TEST_F(GatedRouterTest, CombinedLogLinesOfAScriptedSession) {
  state->access_log = true;
  state->access_log_format = AccessLogFormat::Clf;
  auto router = app();
  ::testing::internal::CaptureStdout();
  send(router, "GET", "/simple/", {{"Authorization", basic_auth("reader:read-secret")}, {"User-Agent", "pip/24.0"}});
  send(router, "GET", "/simple/?q=1", {{"Referer", "http://x/\"a\""}});
  send(router, "HEAD", "/favicon.ico", {{"User-Agent", "curl/8"}});
  send(router, "PUT", "/", {});
  send(router, "GET", "/nothing", {});
  // The user field of a log line has no quotes around it, so the blank and the quote are dropped
  // from the name and it appears as cix. The name is logged although the request is refused.
  send(router, "POST", "/legacy/", {{"Sec-Fetch-Site", "cross-site"}, {"Authorization", basic_auth("ci x\":bad")}});
  send(router, "GET", "/health", {});  // a probe: no line
  std::string out = ::testing::internal::GetCapturedStdout();
  // The pattern asks for +0000, so a stamp with another offset would stay in the text and fail the
  // comparison.
  out = std::regex_replace(out, std::regex(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\])"), "[T]");
  // The number after the status is the body length: 5 for "index", 12 for "Unauthorized", 31 for
  // "No route found for GET /nothing". HEAD logs the icon's full 15086. Quotes inside the Referer
  // are escaped so they cannot end the field early.
  EXPECT_EQ(out,
            "192.0.2.10 - reader [T] \"GET /simple/ HTTP/1.1\" 200 5 \"-\" \"pip/24.0\"\n"
            "192.0.2.10 - - [T] \"GET /simple/?q=1 HTTP/1.1\" 401 12 \"http://x/\\\"a\\\"\" \"-\"\n"
            "192.0.2.10 - - [T] \"HEAD /favicon.ico HTTP/1.1\" 200 15086 \"-\" \"curl/8\"\n"
            "192.0.2.10 - - [T] \"PUT / HTTP/1.1\" 405 0 \"-\" \"-\"\n"
            "192.0.2.10 - - [T] \"GET /nothing HTTP/1.1\" 404 31 \"-\" \"-\"\n"
            "192.0.2.10 - cix [T] \"POST /legacy/ HTTP/1.1\" 403 26 \"-\" \"-\"\n");
}

}  // namespace
}  // namespace marlith
