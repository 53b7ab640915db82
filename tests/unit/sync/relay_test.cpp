// The advisory feed relay against a loopback peer that plays both the source server
// (/src/advisories/feed) and the destination (/dst/advisories/feed).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "../proxy/loopback_upstream.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/zip_builder.hpp"
#include "support/run.hpp"
#include "sync/sync.hpp"

namespace marlith::sync {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using marlith::testing::LoopbackUpstream;
using Conn = LoopbackUpstream::Conn;
using Req = LoopbackUpstream::Request;

// The doubled braces are format escapes for single ones. The modified time is what sets one feed's
// age apart from another's.
std::string advisory(std::string_view id, std::string_view modified) {
  return fmt::format(
      R"({{"id":"{}","modified":"{}","affected":[{{"package":{{"ecosystem":"PyPI","name":"evil"}},"versions":["1.0"]}}]}})",
      id, modified);
}

// Packs a single advisory, so two feeds differ only in their modified time and therefore also in
// their bytes and tag.
std::string feed(std::string_view modified) {
  return marlith::testing::build_zip({{"MAL-1.json", advisory("MAL-1", modified)}});
}

// Builds the strong tag form the relay compares with: the lower-case hex SHA-256 of the whole
// archive, inside double quotes.
std::string tag_of(std::string_view bytes) {
  return fmt::format("\"{}\"", platform::crypto::hex_lower(platform::crypto::sha256(bytes)));
}

// Defaults to 404, so an empty answer in a row means that the peer has nothing at that address.
struct Answer {
  int status = 404;
  std::string body;
  std::vector<platform::Header> headers;
};

struct Case {
  std::string name;
  Answer source;
  Answer head;
  Answer get;  // the destination's own feed
  int put = 204;
  // Compared whole and in order, so an unexpected request fails the row just as a missing one
  // does.
  std::vector<std::string> requests;  // "METHOD target"
  // Empty means that nothing at all may be logged.
  std::string log;                    // a part of the log text
  // Changes the run after the common settings are in place, so a row can override any of them.
  std::function<void(SyncRun&)> adjust = {};
};

TEST(SyncRelay, PushesOnlyAUsableDifferentFeed) {
  const std::string fresh = feed("2024-05-01T00:00:00Z");
  const std::string stale = feed("2024-01-01T00:00:00Z");
  // A readable archive without an advisory in it, to tell "does not parse" from "holds nothing".
  const std::string empty_zip = marlith::testing::build_zip({{"README", "nothing"}});
  const std::string tag = tag_of(fresh);
  std::string upper = tag;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The process id in the name keeps test processes that run at the same time from sharing the
  // file.
  const std::string feed_path =
      (std::filesystem::temp_directory_path() / fmt::format("marlith-relay-{}.zip", ::getpid())).string();
  { std::ofstream(feed_path, std::ios::binary) << fresh; }

  // The rows follow the relay's order of steps: fetch the source feed, ask for the destination's
  // tag with HEAD, fetch its feed to compare ages, then PUT. Each step can end the relay early. An
  // exact tag match stops it after the HEAD, while a tag in upper case or marked weak counts as
  // different. A HEAD answered 404 means there is no snapshot to compare, so the PUT follows
  // directly. A source status of 500 is not treated as a missing route: its body goes on to the
  // parser and fails there.
  const std::vector<Case> cases{
      {"source lacks the route",
       {404, "", {}},
       {},
       {},
       204,
       {"GET /src/advisories/feed"},
       "source has no advisory feed to relay; skipping (package sync continues) status=404"},
      {"source protects it", {401, "", {}}, {}, {}, 204, {"GET /src/advisories/feed"}, "status=401"},
      {"source answers 500 text",
       {500, "oops", {}},
       {},
       {},
       204,
       {"GET /src/advisories/feed"},
       "obtained feed did not parse"},
      {"no advisory in the archive",
       {200, empty_zip, {}},
       {},
       {},
       204,
       {"GET /src/advisories/feed"},
       "obtained feed holds no advisory"},
      {"same tag",
       {200, fresh, {}},
       {200, "", {{"ETag", tag}}},
       {},
       204,
       {"GET /src/advisories/feed", "HEAD /dst/advisories/feed"},
       "advisory feed unchanged; skipping push"},
      {"upper-case tag differs",
       {200, fresh, {}},
       {200, "", {{"ETag", upper}}},
       {404, "", {}},
       204,
       {"GET /src/advisories/feed", "HEAD /dst/advisories/feed", "GET /dst/advisories/feed",
        "PUT /dst/advisories/feed"},
       "advisory snapshot pushed to destination"},
      {"weak tag differs, destination older",
       {200, fresh, {}},
       {200, "", {{"ETag", "W/" + tag}}},
       {200, stale, {}},
       204,
       {"GET /src/advisories/feed", "HEAD /dst/advisories/feed", "GET /dst/advisories/feed",
        "PUT /dst/advisories/feed"},
       "advisory snapshot pushed to destination"},
      {"destination newer",
       {200, stale, {}},
       {200, "", {{"ETag", tag}}},
       {200, fresh, {}},
       204,
       {"GET /src/advisories/feed", "HEAD /dst/advisories/feed", "GET /dst/advisories/feed"},
       "the destination's snapshot is newer than the obtained feed"},
      {"no snapshot yet, PUT refused",
       {200, fresh, {}},
       {404, "", {}},
       {},
       413,
       {"GET /src/advisories/feed", "HEAD /dst/advisories/feed", "PUT /dst/advisories/feed"},
       "destination does not accept advisory feeds; skipping advisory push (package sync continues) status=413"},
      {"HEAD refused",
       {200, fresh, {}},
       {405, "", {}},
       {},
       204,
       {"GET /src/advisories/feed", "HEAD /dst/advisories/feed"},
       "status=405"},
      {"repair run",
       {200, fresh, {}},
       {404, "", {}},
       {},
       204,
       {},
       "",
       [](SyncRun& r) { r.repair_upload_times = true; }},
      {"dry run",
       {200, fresh, {}},
       {404, "", {}},
       {},
       204,
       {},
       "[dry-run] would push the advisory snapshot to the destination",
       [](SyncRun& r) {
         r.dry_run = true;
         // A blank setting alone ends the relay silently, as the next row shows. The dry-run line
         // is still expected here, so the dry run has to be handled before the setting is looked
         // at.
         r.advisory_feed = "  ";
       }},
      {"blank setting", {200, fresh, {}}, {404, "", {}}, {}, 204, {}, "", [](SyncRun& r) { r.advisory_feed = " \t "; }},
      {"pypicloud without a feed",
       {200, fresh, {}},
       {404, "", {}},
       {},
       204,
       {},
       "pypicloud has no marlith advisory endpoint",
       [](SyncRun& r) {
         // The line about pypicloud is expected even in a dry run, which must not claim that it
         // would push a feed the source cannot supply.
         r.source_kind = SourceKind::Pypicloud;
         r.dry_run = true;
       }},
      {"no source given",
       {200, fresh, {}},
       {404, "", {}},
       {},
       204,
       {},
       "no --from source set",
       [](SyncRun& r) { r.source_given = false; }},
      {"configured feed missing",
       {200, fresh, {}},
       {404, "", {}},
       {},
       204,
       {},
       "could not read the configured feed; skipping advisory push (package sync continues) error=",
       [](SyncRun& r) { r.advisory_feed = "  /nonexistent/feed.zip "; }},
      {"configured local feed",
       {404, "", {}},
       {404, "", {}},
       {},
       204,
       {"HEAD /dst/advisories/feed", "PUT /dst/advisories/feed"},
       "advisory snapshot pushed to destination",
       [&feed_path](SyncRun& r) { r.advisory_feed = " " + feed_path + " "; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink of the previous row refers to that row's mutex and text, so it is dropped before
    // anything here can log.
    log::reset_for_tests();
    std::mutex mutex;
    std::string logs;
    ASSERT_TRUE(log::install_with({.filter = std::string("trace")},
                                  log::Sink{[&](std::string_view b) {
                                              std::lock_guard lock(mutex);
                                              logs += b;
                                            },
                                            [] { return std::chrono::system_clock::now(); }}));
    // Declared after the mutex and the text, so the loop is destroyed first and a line logged
    // during its teardown still has somewhere to go.
    asio::io_context io;
    std::string put_body, put_type;
    LoopbackUpstream peer(io, [&](Conn& conn, const Req& r) -> asio::awaitable<bool> {
      // The path decides between source and destination, then the method between the destination's
      // two answers. For a PUT this choice is not used, as the row's status is sent instead.
      const Answer* a = r.target.starts_with("/src") ? &c.source : r.method == "HEAD" ? &c.head : &c.get;
      if (r.method == "PUT") {
        put_type = r.header("Content-Type").value_or("");
        co_await conn.reply(c.put, "");
        co_return true;
      }
      if (r.method == "HEAD") {
        // Headers only: a length but no body.
        std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\n", a->status);
        for (const auto& h : a->headers) head += h.name + ": " + h.value + "\r\n";
        co_await conn.write(head + "\r\n");
        co_return true;
      }
      co_await conn.reply(a->status, a->body, a->headers);
      co_return true;
    });
    SyncRun run;
    run.source_base = peer.url("/src/");
    // The doubled slash is deliberate: the expected targets hold a single one, so trailing slashes
    // must be trimmed before the route is appended.
    run.destination_base = peer.url("/dst//");
    run.source_given = true;
    run.admin_user = "admin";
    run.admin_pass = "pw";
    if (c.adjust) c.adjust(run);
    platform::HttpClientOptions options;
    options.user_agent = "test";
    auto client = *platform::HttpClient::create(io.get_executor(), std::move(options));
    // The wrapper gives drive a value to return, as nothing is read from the relay itself; its
    // outcome shows in the requests and the log. The coroutine uses captures held by a temporary
    // closure, which lives until the end of this statement, so drive has to finish the coroutine
    // before it returns.
    marlith::testing::drive(io, [&]() -> asio::awaitable<int> {
      co_await relay_advisory_feed(client, run);
      co_return 0;
    }());
    std::vector<std::string> seen;
    for (const auto& r : peer.seen) {
      seen.push_back(r.method + " " + r.target);
      // The admin login belongs to the destination alone. It must go with each request there and
      // must not reach the source.
      if (r.target.starts_with("/src")) EXPECT_FALSE(r.header("Authorization"));
      else EXPECT_TRUE(r.header("Authorization"));
    }
    EXPECT_EQ(seen, c.requests);
    if (!seen.empty() && seen.back().starts_with("PUT")) {
      EXPECT_EQ(put_type, "application/zip");
    }
    std::lock_guard lock(mutex);
    // The filter is at trace level, so an empty log proves that the relay was silent and not just
    // quiet at higher levels.
    if (c.log.empty()) EXPECT_EQ(logs, "");
    else EXPECT_NE(logs.find(c.log), std::string::npos) << logs;
  }
  // Drops the last row's sink, so later tests do not log into variables that no longer exist.
  log::reset_for_tests();
  std::filesystem::remove(feed_path);
}

TEST(SyncRelay, AnnouncedFeedPastTheCapIsRefusedUnread) {
  log::reset_for_tests();
  std::mutex mutex;
  std::string logs;
  ASSERT_TRUE(log::install_with({}, log::Sink{[&](std::string_view b) {
                                                std::lock_guard lock(mutex);
                                                logs += b;
                                              },
                                              [] { return std::chrono::system_clock::now(); }}));
  asio::io_context io;
  LoopbackUpstream peer(io, [](Conn& conn, const Req&) -> asio::awaitable<bool> {
    // The length is one byte over the limit of 268435456, but only two bytes of the body are sent.
    // The refusal therefore has to come from the header, since the rest of the body does not
    // arrive.
    co_await conn.write("HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\nPK");
    co_await conn.hold();
    co_return false;
  });
  SyncRun run;
  run.source_base = peer.url("");
  run.destination_base = peer.url("/dst");
  run.source_given = true;
  platform::HttpClientOptions options;
  options.user_agent = "test";
  auto client = *platform::HttpClient::create(io.get_executor(), std::move(options));
  marlith::testing::drive(io, [&]() -> asio::awaitable<int> {
    co_await relay_advisory_feed(client, run);
    co_return 0;
  }());
  // The refused transfer is closed from the loop: let it end before the peer goes.
  io.run_for(std::chrono::milliseconds(200));
  // Only the source was asked: once its feed is refused, the destination gets no request.
  EXPECT_EQ(peer.seen.size(), 1u);
  {
    // Released before the reset: the sink takes this lock under the log's own.
    std::lock_guard lock(mutex);
    EXPECT_NE(logs.find("reading the source feed failed"), std::string::npos) << logs;
    EXPECT_NE(logs.find("advisory feed exceeds 268435456 bytes (Content-Length)"), std::string::npos) << logs;
  }
  log::reset_for_tests();
}

}  // namespace
}  // namespace marlith::sync
