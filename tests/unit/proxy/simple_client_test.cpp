/*
 * Checks how an index page is located, fetched and judged: root URL, serial number, content type,
 * then whole fetches. The fetch tests talk to a loopback upstream whose handler picks a canned
 * answer by request path, so the project name given to `fetch` selects the scenario. Client and
 * upstream run on the fixture's one io_context, and the upstream keeps the requests it saw, which
 * lets a test check the headers that were sent.
 */
#include "proxy/simple_client.hpp"

#include <gtest/gtest.h>

#include "proxy/loopback_upstream.hpp"
#include "support/run.hpp"
#include "support/proxy_env.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marlith::proxy {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::LoopbackUpstream;

TEST(SimpleRootUrl, LastSegmentDecides) {
  // Trailing slashes are dropped first, then the last segment is compared whole and by case.
  // `simple` and `+simple` already name a root and stay, while `SIMPLE` and `simplex` match
  // neither and get `/simple` appended.
  const std::pair<const char*, const char*> cases[] = {
      {"https://pypi.org", "https://pypi.org/simple"},
      {"https://pypi.org/simple", "https://pypi.org/simple"},
      {"https://pypi.org/simple///", "https://pypi.org/simple"},
      {"https://idx.example/root/+simple/", "https://idx.example/root/+simple"},
      {"https://idx.example/SIMPLE", "https://idx.example/SIMPLE/simple"},
      {"https://idx.example/simplex", "https://idx.example/simplex/simple"},
  };
  for (const auto& [base, root] : cases) EXPECT_EQ(simple_root_url(base), root) << base;
}

TEST(ParseSerial, SignsAndDigits) {
  EXPECT_EQ(parse_serial("123"), 123u);
  EXPECT_EQ(parse_serial("+123"), 123u);
  // A sign needs digits after it, and trailing letters spoil the whole value. Twenty nines exceed
  // the 64-bit maximum of 18446744073709551615, so overflow gives nullopt, not a wrapped number.
  for (const char* bad : {"-1", "", "+", "12a", "99999999999999999999"})
    EXPECT_EQ(parse_serial(bad), std::nullopt) << bad;
}

TEST(CheckPep691ContentType, HtmlOrNot) {
  const std::string html_start = "source returned an HTML page (Content-Type: ";
  const std::string json_start = "source returned a non-JSON response (Content-Type: ";
  // With an empty type the body decides: `<html>` after white space counts as HTML, a blank body
  // as non-JSON, and both messages print the type as none. A declared type is printed in its own
  // case, cut before its parameters.
  struct Case {
    const char* type;
    const char* body;
    std::string want;
  } cases[] = {
      {"text/html; charset=utf-8", "login", html_start + "text/html)"},
      {"TEXT/HTML", "", html_start + "TEXT/HTML)"},
      {"", " \n<html>", html_start + "none)"},
      {"text/plain", "{\"error\":1}", json_start + "text/plain)"},
      {"", "   ", json_start + "none)"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(check_pep691_content_type(c.type, c.body).message().starts_with(c.want)) << c.type;
}

class FetchProjectJson : public ::testing::Test {
 protected:
  // Proxy variables from the host environment could divert the loopback requests, so they go
  // before a client is created.
  void SetUp() override { testing::clear_proxy_env(); }
  Result<ProjectFetch> fetch(LoopbackUpstream& up, std::string project, std::optional<std::string> etag = std::nullopt,
                             std::optional<SourceCredentials> creds = std::nullopt) {
    // A new client for every call keeps connections from one fetch out of the next.
    auto c = platform::HttpClient::create(io.get_executor(), {});
    EXPECT_TRUE(c);
    return testing::drive(
        io, fetch_project_json(*c, up.base(), std::move(project), 10s, std::move(etag), std::move(creds)));
  }
  // Shared by the client and the upstream, so driving a fetch also runs the handler that answers
  // it.
  asio::io_context io;
};

// Outside the coroutine: g++ 12 cannot brace-initialise these inside one.
std::vector<platform::Header> ok_headers() {
  return {{"ETag", "\"v1\""}, {"X-PyPI-Last-Serial", "+42"}, {"Content-Type", "application/json"}};
}
std::vector<platform::Header> html_headers() { return {{"Content-Type", "text/html; charset=UTF-8"}}; }
std::vector<platform::Header> one_header(std::string name, std::string value) {
  return {{std::move(name), std::move(value)}};
}

asio::awaitable<bool> pages(LoopbackUpstream::Conn& c, const LoopbackUpstream::Request& r) {
  const std::string ok = R"({"meta":{"api-version":"1.1"},"files":[{"filename":"a-1.0.tar.gz","url":"a-1.0.tar.gz"}]})";
  if (r.target == "/simple/ok/") {
    co_await c.reply(200, ok, ok_headers());
  } else if (r.target == "/simple/cond/") {
    // The tag has to come back with its quotes intact; anything else gets a full page, and the
    // NotModified check would fail.
    if (r.header("if-none-match") == "\"v1\"") co_await c.reply(304, "");
    else co_await c.reply(200, ok);
  } else if (r.target == "/simple/gone/") {
    co_await c.reply(410, "gone");
  } else if (r.target == "/simple/login/") {
    co_await c.reply(200, "<html>sign in</html>", html_headers());
  } else if (r.target == "/simple/exact/" || r.target == "/simple/over/" || r.target == "/simple/over-chunked/") {
    std::string body = R"({"files":[]})";
    // Trailing spaces leave the JSON valid, so size alone can cause a refusal. `exact` lands on
    // the cap and the other two one byte above it.
    body.resize(kMaxIndexPageBytes + (r.target == "/simple/exact/" ? 0 : 1), ' ');
    if (r.target == "/simple/over-chunked/") {
      // Written by hand because a chunked reply carries no Content-Length: the client can find the
      // excess only while it reads the body.
      co_await c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Chunk sizes are hexadecimal: 67108865 bytes are announced as 4000001.
      co_await c.write(fmt::format("{:x}\r\n", body.size()));
      co_await c.write(body);
      co_await c.write("\r\n0\r\n\r\n");
    } else {
      co_await c.reply(200, body);
    }
  } else if (r.target == "/simple/moved/") {
    co_await c.reply(302, "", one_header("Location", "https://elsewhere.example/simple/moved/"));
  } else if (r.target == "/simple/null-yank/") {
    // The content type is right and the text is valid JSON, so a refusal can come only from
    // decoding the null `yanked`.
    co_await c.reply(200,
                     R"({"meta":{"api-version":"1.1"},"files":[{"filename":"a-1.0.tar.gz","url":"a","yanked":null}]})",
                     one_header("Content-Type", "application/vnd.pypi.simple.v1+json"));
  } else if (r.target == "/simple/auth/") {
    co_await c.reply(200, ok, one_header("X-Auth", r.header("authorization").value_or("none")));
  } else {
    co_await c.reply(404, "");
  }
  co_return true;
}

TEST_F(FetchProjectJson, AnswersAndRefusals) {
  LoopbackUpstream up(io, pages);
  auto ok = fetch(up, "ok");
  ASSERT_TRUE(ok) << ok.error().to_string();
  // Points into `ok`, which therefore has to outlive `page`.
  auto* page = std::get_if<Fetched>(&*ok);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->etag, "\"v1\"");
  // The header value was "+42", so the sign is accepted on the fetch path too.
  EXPECT_EQ(page->serial, 42u);
  EXPECT_EQ(page->index.files.size(), 1u);
  EXPECT_EQ(up.seen.back().header("accept"), "application/vnd.pypi.simple.v1+json");

  auto cond = fetch(up, "cond", "\"v1\"");
  ASSERT_TRUE(cond);
  EXPECT_TRUE(std::holds_alternative<NotModified>(*cond));
  // The handler's fallback 404 is a successful answer, Absent, whereas the 410 below is an error.
  // Callers can thus tell a project that isn't there from a failed fetch.
  auto absent = fetch(up, "nothing");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(std::holds_alternative<Absent>(*absent));

  auto gone = fetch(up, "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), fmt::format("HTTP status 410 for GET {}/simple/gone/", up.base()));
  auto login = fetch(up, "login");
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().message().starts_with("source returned an HTML page (Content-Type: text/html)"));

  // A redirect is named as one, with where it leads; a JSON page the decoder refuses
  // keeps the decoder's error instead of being called non-JSON.
  auto moved = fetch(up, "moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            fmt::format("GET {}/simple/moved/ answered 302 with a redirect to https://elsewhere.example/simple/moved/, "
                        "which is not followed: use the URL it leads to",
                        up.base()));
  auto null_yank = fetch(up, "null-yank");
  ASSERT_FALSE(null_yank);
  const std::string said = null_yank.error().to_string();
  EXPECT_TRUE(
      said.starts_with("source's PEP 691 page (Content-Type: application/vnd.pypi.simple.v1+json) does not "
                       "decode: "))
      << said;
  // The decoder's own detail has to survive behind the prefix, so the message still names the
  // field that was refused.
  EXPECT_NE(said.find("Yanked"), std::string::npos) << said;
  EXPECT_EQ(said.find("non-JSON"), std::string::npos) << said;

  // A user without a password still sends the separating colon, with nothing after it, inside the
  // encoded pair.
  auto with_user = fetch(up, "auth", std::nullopt, SourceCredentials{"me", std::nullopt});
  ASSERT_TRUE(with_user);
  EXPECT_EQ(up.seen.back().header("authorization"), "Basic bWU6");  // "me:"
}

TEST_F(FetchProjectJson, PageCapIsExact) {
  LoopbackUpstream up(io, pages);
  auto exact = fetch(up, "exact");
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_TRUE(std::holds_alternative<Fetched>(*exact));
  auto over = fetch(up, "over");
  ASSERT_FALSE(over);
  // The suffix tells the two refusals apart: here the announced length is enough, while the
  // chunked reply below is refused by the bytes counted. The cap is 64 * 1024 * 1024.
  EXPECT_EQ(over.error().message(), "upstream index exceeds 67108864 bytes (Content-Length)");
  auto chunked = fetch(up, "over-chunked");
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().message(), "upstream index exceeds 67108864 bytes");
}

}  // namespace
}  // namespace marlith::proxy
