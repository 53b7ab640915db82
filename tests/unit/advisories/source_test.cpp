// The advisory source and fetch against a scripted loopback server: validators, status
// answers, byte caps, redirects and the outbound guard; and local files.
#include "advisories/source.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "proxy/loopback_upstream.hpp"
#include "support/run.hpp"

namespace marlith::advisories {
namespace {

namespace asio = boost::asio;
using testing::LoopbackUpstream;

// The ETag, when the fetch kept one, follows the body after a bar, so one string comparison covers
// the kind, the bytes and the validator.
struct Outcome {
  std::string kind;  // "304", "body:<bytes>", "error:<whole chain>"
};

// Failing to build a source from the setting and failing to fetch it end in the same "error:"
// form, so a case tells them apart by the text of the chain. A nullopt validator asks for the feed
// unconditionally.
Outcome fetch(asio::io_context& io, const std::string& url, std::optional<std::string> validator) {
  auto source = advisory_source_from_setting(io.get_executor(), url);
  if (!source) return {"error:" + source.error().to_string()};
  auto r = testing::drive(io, fetch_advisory_source(*source, std::move(validator)));
  if (!r) return {"error:" + r.error().to_string()};
  if (std::holds_alternative<NotModified>(*r)) return {"304"};
  const auto& d = std::get<Downloaded>(*r);
  return {"body:" + d.body + (d.etag ? "|" + *d.etag : "")};
}

TEST(AdvisorySource, Answers) {
  asio::io_context io;
  // Declared before the server because its handler captures the counter by reference.
  int hops = 0;
  LoopbackUpstream up(io, [&](LoopbackUpstream::Conn& c, const LoopbackUpstream::Request& r) -> asio::awaitable<bool> {
    if (r.target == "/etag") {
      std::vector<platform::Header> h{{"ETag", "\"v1\""}};
      // The comparison includes the quotes, so a "304" outcome shows that the validator went out
      // exactly as it was given.
      if (r.header("If-None-Match") == std::optional<std::string>("\"v1\"")) co_await c.reply(304, "");
      else co_await c.reply(200, "zip", std::move(h));
    } else if (r.target == "/bad-etag") {
      // The tag carries two bytes outside ASCII. The expected outcome is "body:zip" without a bar:
      // the download counts, but the tag is dropped instead of being kept as a validator.
      std::vector<platform::Header> h{{"ETag", "caf\xC3\xA9"}};
      co_await c.reply(200, "zip", std::move(h));
    } else if (r.target == "/bare304") {
      co_await c.reply(304, "");
    } else if (r.target == "/huge") {
      // The declared length is 268435456 + 1, one byte over the limit, and no body follows. The
      // refusal must therefore come from the header alone.
      co_await c.write("HTTP/1.1 200 X\r\nContent-Length: 268435457\r\n\r\n");
      co_return false;
    } else if (r.target.starts_with("/hop")) {
      // The number after "/hop" is the count of redirects still to come: "/hop2" leads to "/hop1",
      // then to "/hop0", which answers with the body.
      int n = std::stoi(r.target.substr(4));
      ++hops;
      if (n == 0) co_await c.reply(200, "landed");
      std::vector<platform::Header> h{{"Location", fmt::format("/hop{}", n - 1)}};
      if (n != 0) co_await c.reply(302, "", std::move(h));
    } else if (r.target == "/to-private") {
      // The first URL is on loopback and is fetched, so the expected refusal concerns the redirect
      // target. This shows that the guard looks at each new location, not just at the configured
      // one.
      std::vector<platform::Header> h{{"Location", "http://10.255.255.1/all.zip"}};
      co_await c.reply(302, "", std::move(h));
    } else {
      co_await c.reply(404, "no");
    }
    co_return true;
  });
  EXPECT_EQ(fetch(io, up.url("/etag"), std::nullopt).kind, "body:zip|\"v1\"");
  EXPECT_EQ(fetch(io, up.url("/etag"), "\"v1\"").kind, "304");
  EXPECT_EQ(up.seen.back().header("If-None-Match"), std::optional<std::string>("\"v1\""));
  // A 304 counts as unchanged even when the request carried no validator.
  EXPECT_EQ(fetch(io, up.url("/bare304"), std::nullopt).kind, "304");
  EXPECT_EQ(fetch(io, up.url("/bad-etag"), std::nullopt).kind, "body:zip");
  auto missing = fetch(io, up.url("/missing"), std::nullopt).kind;
  EXPECT_TRUE(missing.starts_with("error:fetching " + up.url("/missing") + ": HTTP status 404")) << missing;
  EXPECT_EQ(fetch(io, up.url("/huge"), std::nullopt).kind,
            "error:advisory feed exceeds 268435456 bytes (Content-Length)");
  // Ten redirects are the most that are followed: "/hop10" down to "/hop0" makes 11 requests. The
  // count is checked before the next fetch, which adds to the same counter.
  EXPECT_EQ(fetch(io, up.url("/hop10"), std::nullopt).kind, "body:landed");
  EXPECT_EQ(hops, 11);
  auto eleven = fetch(io, up.url("/hop11"), std::nullopt).kind;
  EXPECT_EQ(eleven, "error:fetching " + up.url("/hop11") + ": too many redirects (> 10) fetching upstream URL");
  auto blocked = fetch(io, up.url("/to-private"), std::nullopt).kind;
  EXPECT_TRUE(blocked.starts_with("error:fetching " + up.url("/to-private") + ": refusing to fetch")) << blocked;
  EXPECT_NE(blocked.find("private/loopback/link-local"), std::string::npos) << blocked;
}

TEST(AdvisorySource, CappedBodyAndLocalFiles) {
  asio::io_context io;
  LoopbackUpstream up(io, [&](LoopbackUpstream::Conn& c, const LoopbackUpstream::Request&) -> asio::awaitable<bool> {
    co_await c.reply(200, std::string(100, 'x'));
    co_return true;
  });
  auto client = build_advisory_client(io.get_executor(), up.url("/"));
  ASSERT_TRUE(client);
  // The body has 100 bytes, so the two caps sit on either side of the boundary: 99 refuses it and
  // 100, the exact size, accepts it.
  for (std::uint64_t cap : {99u, 100u}) {
    // The lambda captures by reference and is called in place. Its closure lives to the end of
    // this full expression, so drive must finish the coroutine within the call.
    auto body = testing::drive(io, [&]() -> asio::awaitable<Result<std::string>> {
      auto answer = co_await send_guarded(client->http, client->policy, up.url("/x"), {}, std::nullopt);
      if (!answer) co_return fail(std::move(answer.error()));
      co_return co_await read_capped_body(*answer, "label", cap);
    }());
    if (cap == 99u) {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message(), "label exceeds 99 bytes");
    } else {
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), 100u);
    }
  }

  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("adv-src-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto path = (dir / "all.zip").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read below.
  std::ofstream(path) << std::string(10, 'z');
  EXPECT_EQ(*read_local_feed(path, 10), std::string(10, 'z'));
  auto over = read_local_feed(path, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), fmt::format("advisory feed {} exceeds 9 bytes", path));
  for (auto location : {std::string(""), (dir / "absent.zip").string(), std::string("HTTPS://h/all.zip"),
                        std::string("file:///tmp/all.zip")}) {
    auto r = fetch(io, location, std::nullopt).kind;
    EXPECT_TRUE(r.starts_with(fmt::format("error:stat advisory feed {}", location))) << r;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marlith::advisories
