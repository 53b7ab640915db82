// The advisory-feed relay: the upload's checks and write-through, and where a read is
// answered from (the live snapshot or storage).
#include <gtest/gtest.h>

#include <stdexcept>

#include "admin/admin_api.hpp"
#include "app/app_state.hpp"
#include "server/wiring.hpp"
#include "advisories/feed_loop.hpp"
#include "model/digests.hpp"
#include "platform/zip_builder.hpp"
#include "support/basic_auth.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "support/string_body.hpp"
#include "support/lazy_parts.hpp"

namespace marlith::admin {
namespace {

namespace asio = boost::asio;
using storage::MemoryStorage;
using storage::StorageOp;
using testing::run_to_end;

constexpr std::string_view kFeed = "_advisories/osv-pypi.zip";

using testing::basic_auth;

// The doubled braces are fmt's escape for literal ones. Only the id varies, so two ids give two
// valid feeds with different bytes, and hence different digests.
std::string feed_zip(std::string_view id) {
  return testing::build_zip(
      {{"a.json", fmt::format(R"({{"id":"{}","modified":"2024-01-01T00:00:00Z",)"
                              R"("affected":[{{"package":{{"ecosystem":"PyPI","name":"evil"}}}}]}})",
                              id)}});
}

// Equality and the stream operator let one EXPECT_EQ compare status and body together and print
// both when they differ.
struct Answer {
  unsigned status;
  std::string body;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << a.status << " \"" << a.body << "\""; }

// Collects a body whichever way it is held: a string is copied, a stream is pulled until it gives
// an empty piece or an error, and any other kind comes out as "". An error therefore looks like an
// early end, which the callers notice by comparing the full bytes.
asio::awaitable<std::string> drain(http::Response& r) {
  if (auto* s = std::get_if<std::string>(&r.body)) co_return *s;
  std::string out;
  if (auto* streamed = std::get_if<http::StreamedBody>(&r.body))
    for (;;) {
      auto piece = co_await streamed->stream->next();
      if (!piece || piece->empty()) break;
      out += *piece;
    }
  co_return out;
}

// Two in-memory buckets behind one application state, with the admin routes registered on it.
// Tests send requests through call() or put() and then look into home and peer directly, both to
// see what was written and to inject faults.
struct Fixture {
  std::shared_ptr<MemoryStorage> home = MemoryStorage::create();
  std::shared_ptr<MemoryStorage> peer = MemoryStorage::create();
  std::shared_ptr<AppState> state;
  // The node's parts, made from the state on first use.
  NodeParts& parts() { return made_parts.of(state); }
  marlith::testing::LazyParts made_parts;
  RouteHandlers handlers;

  explicit Fixture(AdminSeams seams = {}) {
    std::vector<storage::Bucket> list;
    // The order matters to the tests: home, listed first, is the bucket whose failure fails an
    // upload, while peer's failure does not.
    list.push_back({.identity = "home", .storage = home});
    list.push_back({.identity = "peer", .storage = peer});
    state = default_app_state(std::make_shared<storage::BucketSet>(std::move(list)));
    Credentials c;
    c.uploader_user = "up";
    c.uploader_pass = "uppass";
    c.admin_user = "admin";
    c.admin_pass = "secret";
    // The gates go in before the services and the node's parts are made from this state.
    state->gates = std::make_shared<const AccessGates>(std::move(c));
    add_admin_api_handlers(handlers, std::make_shared<const AdminApiServices>(admin_api_services(*state, parts())),
                           std::move(seams));
  }

  // Status, body and the headers asked for, through the route's handler.
  http::Response call(std::string method, std::optional<std::string> body, std::string_view auth = "",
                      std::string_view if_none_match = "") {
    http::Request request;
    request.reset(method, "/advisories/feed", http::Version::Http11);
    if (!auth.empty()) request.headers().add("authorization", auth);
    if (!if_none_match.empty()) request.headers().add("if-none-match", if_none_match);
    // The request keeps only a pointer to this source. That holds because run_to_end finishes the
    // handler before either local goes away.
    testing::StringBody source(body.value_or(""));
    // No body and an empty body differ: nullopt gives no body and no length, while "" gives a body
    // of length 0.
    request.body().reset(&source, body.has_value(), body ? std::optional<std::uint64_t>(body->size()) : std::nullopt);
    // HEAD has no entry of its own in the table, so it borrows GET's; the request still carries
    // HEAD, which the handler can see.
    auto& handler = handlers.at({method == "HEAD" ? "GET" : method, "/advisories/feed"});
    return run_to_end(handler(request));
  }

  Answer put(std::string bytes, std::string_view auth) {
    auto r = call("PUT", std::move(bytes), auth);
    return {r.status, run_to_end(drain(r))};
  }
};

const std::string kAdmin = basic_auth("admin", "secret");

// Each refusal is checked by its answer and by its lack of effects: neither bucket holds the feed
// and no refresh was asked for. A missing credential gives 401, and a valid uploader who is not
// the admin gives 403.
TEST(AdvisoryFeedPut, RefusalsStoreNothing) {
  Fixture f;
  EXPECT_EQ(f.put(feed_zip("MAL-1"), ""), (Answer{401, "Admin credential required"}));
  EXPECT_EQ(f.put(feed_zip("MAL-1"), basic_auth("up", "uppass")), (Answer{403, "Admin credential required"}));
  auto not_zip = f.put("<html>502</html>", kAdmin);
  EXPECT_EQ(not_zip.status, 400u);
  EXPECT_EQ(not_zip.body, "not a valid advisory feed: advisory feed is not a zip");
  EXPECT_FALSE(f.home->peek(kFeed));
  EXPECT_FALSE(f.peer->peek(kFeed));
  EXPECT_FALSE(f.state->advisory_refresh_requested->load());

  // The seam swaps the zip check for one that throws, to show that an exception there becomes a
  // 500 answer and stops the upload before the write.
  Fixture panicking(
      AdminSeams{.parse_advisory_zip = [](const std::string&) -> Result<void> { throw std::runtime_error("boom"); }});
  EXPECT_EQ(panicking.put(feed_zip("MAL-1"), kAdmin), (Answer{500, "advisory parse task failed"}));
  EXPECT_FALSE(panicking.home->peek(kFeed));
}

TEST(AdvisoryFeedPut, WritesEveryBucketAndAsksForARefresh) {
  Fixture f;
  const std::string zip = feed_zip("MAL-1");
  EXPECT_EQ(f.put(zip, kAdmin), (Answer{204, ""}));
  EXPECT_EQ(f.home->peek(kFeed), zip);
  EXPECT_EQ(f.peer->peek(kFeed), zip);
  EXPECT_TRUE(f.state->advisory_refresh_requested->load());
  // The live snapshot is the worker's to replace.
  EXPECT_FALSE(f.parts().advisories->read()->snapshot_bytes);

  // A peer that fails is left for the re-seed; the upload still lands.
  const std::string next = feed_zip("MAL-2");
  f.peer->inject({.match = {.ops = {StorageOp::PutBytes}}, .action = storage::fault::BucketGone{}});
  EXPECT_EQ(f.put(next, kAdmin), (Answer{204, ""}));
  EXPECT_EQ(f.home->peek(kFeed), next);
  EXPECT_EQ(f.peer->peek(kFeed), zip);

  // The selected bucket failing fails the upload.
  f.home->inject({.match = {.ops = {StorageOp::PutBytes}}, .action = storage::fault::BucketGone{}});
  auto failed = f.put(feed_zip("MAL-3"), kAdmin);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "write: the store is unavailable; try again") << "the key stays in the log";
  EXPECT_EQ(f.home->peek(kFeed), next);
}

// One feed is followed through its states: absent, stored but not loaded, loaded and matching,
// replaced in storage, and storage failing. The count of Get calls on home tells the live
// snapshot's answer from storage's, since both carry the same bytes and etag.
TEST(AdvisoryFeedGet, AnswersFromTheLiveSnapshotOnlyWhileItMatchesStorage) {
  Fixture f;
  auto absent = f.call("GET", std::nullopt);
  EXPECT_EQ(absent.status, 404u);

  const std::string zip = feed_zip("MAL-1");
  ASSERT_EQ(f.put(zip, kAdmin).status, 204u);
  // The etag is the SHA-256 of the zip in hex, within quotes, so it can be worked out here without
  // asking the server.
  const std::string etag = "\"" + sha256_hex(zip) + "\"";

  // Not loaded yet: read from storage.
  f.home->clear_calls();
  auto stored = f.call("GET", std::nullopt);
  EXPECT_EQ(stored.status, 200u);
  EXPECT_EQ(stored.headers.get("etag").value_or(""), etag);
  EXPECT_EQ(run_to_end(drain(stored)), zip);
  EXPECT_EQ(f.home->call_count({StorageOp::Get}), 1u);

  // Loaded from what storage lists now: no read, the held bytes are sent.
  auto tag = run_to_end(advisories::read_stored_snapshot(f.home));
  // Two layers are checked: the listing must succeed, and it must have found the feed.
  ASSERT_TRUE(tag && *tag);
  // Does by hand what a feed load would do. The tag, digest and bytes must all describe the same
  // zip, since the tag decides whether the held bytes may be sent.
  f.parts().advisories->replace([&](advisories::AdvisoryState& s) {
    s.stored_tag = **tag;
    s.feed_sha256 = sha256_hex(zip);
    s.snapshot_bytes = std::make_shared<const std::string>(zip);
    return true;
  });
  f.home->clear_calls();
  for (std::string method : {"GET", "HEAD"}) {
    auto live = f.call(method, std::nullopt);
    EXPECT_EQ(live.status, 200u);
    EXPECT_EQ(live.headers.get("etag").value_or(""), etag);
    EXPECT_EQ(live.headers.get("content-type").value_or(""), "application/zip");
    // HEAD must announce the same length as GET, so the length is compared for both and the bytes
    // only for GET.
    EXPECT_EQ(http::body_length(live.body), zip.size()) << method;
    if (method == "GET") {
      EXPECT_EQ(run_to_end(drain(live)), zip);
    }
  }
  EXPECT_EQ(f.home->call_count({StorageOp::Get}), 0u);

  // Replaced behind the snapshot's back: the new bytes with their own tag.
  const std::string next = feed_zip("MAL-2");
  // Written straight to the bucket, so no upload handler runs and the snapshot still holds MAL-1
  // under the old tag. The next GET must notice that the tags differ and read storage.
  f.home->set(std::string(kFeed), next);
  auto fresh = f.call("GET", std::nullopt);
  EXPECT_EQ(fresh.headers.get("etag").value_or(""), "\"" + sha256_hex(next) + "\"");
  EXPECT_EQ(run_to_end(drain(fresh)), next);

  // Storage failing answers 503 without a body.
  f.home->inject({.match = {.ops = {StorageOp::ListPage}}, .action = storage::fault::BucketGone{}});
  auto failed = f.call("GET", std::nullopt);
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(run_to_end(drain(failed)), "");
}

TEST(AdvisoryFeedGet, IfNoneMatch) {
  Fixture f;
  const std::string zip = feed_zip("MAL-1");
  ASSERT_EQ(f.put(zip, kAdmin).status, 204u);
  const std::string etag = "\"" + sha256_hex(zip) + "\"";
  // A match is found for the exact tag, for * with spaces around it, for a tag further down a
  // list, and for a weak tag, whose W/ prefix is ignored.
  const struct {
    std::string header;
    unsigned status;
  } cases[] = {
      {etag, 304},        {" * ", 304},       {"\"other\", " + etag, 304},
      {"W/" + etag, 304}, {"\"other\"", 200}, {etag + "\x01", 200},  // not visible text: as if absent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = f.call("GET", std::nullopt, "", c.header);
    EXPECT_EQ(r.status, c.status);
    // Sent with 200 and 304 alike; on a 304 it is the only header.
    EXPECT_EQ(r.headers.get("etag").value_or(""), etag);
    if (c.status == 304) {
      EXPECT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(run_to_end(drain(r)), "");
    }
  }
}

}  // namespace
}  // namespace marlith::admin
