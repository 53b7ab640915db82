/*
 * Sends requests through a real router to the package index handlers, over in-memory stores, and
 * checks status, headers, body, log events and storage calls. A test first fills the stores and
 * sets the optional gate or proxy, then calls build(), which wires them into a fresh context,
 * cache and router, and then get(), which runs one request to its end. Tests that swap the stores
 * call build() again. The final two tests call free functions directly and need none of this.
 */
#include "simple/simple_api.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/origin.hpp"
#include "server/routes.hpp"
#include "app/read_path_fixture.hpp"
#include "simple/render.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

using storage::CallMatch;
using storage::MemoryStorage;
using storage::OpSet;
using storage::StorageOp;
using testing::LogCapture;
using testing::run_to_end;

// The finished response with its body read out into a string, so that checks need no further
// coroutine runs.
struct Answer {
  unsigned status = 0;
  std::string body;
  http::Headers headers;
  // Returns an owned copy, and nullopt for a missing header, so a table can expect absence with
  // the same EXPECT_EQ that compares a value.
  std::optional<std::string> header(std::string_view name) const {
    auto v = headers.get(name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
};

// Claims are written here and faults on claim reads are matched against it. It lies outside
// simple/, so view_reads() does not count it.
const std::string kOriginKey = "packages/demo/.origin";

// Stores, gate and proxy are set first and build() comes after them, since the context takes its
// gate and proxy at that moment.
class SimpleApiTest : public ::testing::Test {
 protected:
  // One bucket unless told otherwise; `same_bucket` makes the read selection the write one.
  void build(std::size_t buckets = 1, bool same_bucket = false) {
    auto ctx = std::make_shared<SimpleApiContext>();
    // Only the choice of store depends on this; bucket_count stays as asked. With build(2, true)
    // the handlers therefore follow the rules for several buckets while both selections lead to
    // write_store.
    const bool one = buckets < 2 || same_bucket;
    // Captures the fixture and not the store, so the pointer is looked up when a request asks for
    // the selection.
    ctx->read_selection = [this, one] {
      return one ? SelectionRef{write_store, 1, 0} : SelectionRef{read_store, 2, 1};
    };
    ctx->write_selection = [this] { return SelectionRef{write_store, 1, 0}; };
    ctx->bucket_count = buckets;
    // A new cache for each build keeps answers remembered in one loop round out of the next. Sixty
    // seconds is long enough that entries do not expire between the requests of a test.
    ctx->cache = new_index_cache(std::chrono::seconds(60));
    ctx->read_gate = gate;
    ctx->proxy = proxy;
    context = ctx;
    // The handlers go into the node's route table, as the server mounts them.
    RouteHandlers handlers;
    for (auto& [path, handler] : simple_api_handlers(ctx)) handlers[{"GET", std::string(path)}] = std::move(handler);
    auto built = build_router(default_app_state(single_bucket_set(write_store)), std::move(handlers));
    // ASSERT_TRUE returns from the function it stands in, so build() has to be void and hands the
    // router over through `app`.
    ASSERT_TRUE(built) << built.error().to_string();
    app = std::move(*built);
  }

  // Goes through the router, so path matching and percent-decoding are under test as well as the
  // handlers. The header common to all answers is checked and then removed, which lets the tests
  // count the headers that remain.
  Answer get(std::string_view target, std::initializer_list<std::pair<std::string_view, std::string_view>> h = {}) {
    http::Request req;
    req.reset("GET", target, http::Version::Http11);
    for (auto [n, v] : h) req.headers().add(n, v);
    auto r = run_to_end(app(req));
    // Every answer of the server carries it; the cases here are about the rest.
    EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff") << target;
    r.headers.erase("x-content-type-options");
    return Answer{r.status, testing::body_text(r), r.headers};
  }

  // Writes both formats of the root index and of project demo. The tag takes the place of the
  // file's digest, so a body containing "sha256":"read" shows which store it came from.
  void put_views(MemoryStorage& s, std::string_view tag) {
    s.set("simple/index.html", render_root_index_html(std::vector<std::string>{"demo"}));
    s.set("simple/index.json", render_root_index_json(std::vector<std::string>{"demo"}));
    FileRow row;
    row.filename = "demo-1.0.tar.gz";
    row.sha256 = std::string(tag);
    s.set("simple/demo/index.html", render_project_html("demo", std::span(&row, 1), {}));
    s.set("simple/demo/index.json", render_project_json("demo", std::span(&row, 1), {}));
  }
  static void claim(MemoryStorage& s, OriginState state) { s.set(kOriginKey, encode_origin_claim(state)); }
  // Counts Get calls on view keys alone. Exists calls and claim reads are not included, and tests
  // check those through call_count().
  static std::uint64_t view_reads(MemoryStorage& s) {
    std::uint64_t n = 0;
    for (const auto& c : s.calls())
      if (c.op == StorageOp::Get && c.key.starts_with("simple/")) ++n;
    return n;
  }

  // Also the single store when there is one bucket; read_store is consulted only when build() is
  // told of two different ones.
  std::shared_ptr<MemoryStorage> write_store = MemoryStorage::create();
  std::shared_ptr<MemoryStorage> read_store = MemoryStorage::create();
  std::function<bool(const http::Headers&)> gate;
  ProxyPageAnswer proxy;
  std::shared_ptr<const SimpleApiContext> context;
  http::Handler app;
};

// Nothing but demo is stored, so the redirects for Foo.Bar show that a name is put into its
// canonical form without first asking whether the project exists.
TEST_F(SimpleApiTest, RoutesFormatsRedirectsAndNames) {
  put_views(*write_store, "aa");
  build();
  // The expected bodies are the stored bytes, which the handlers must pass on unchanged.
  const std::string html_view = *write_store->peek("simple/demo/index.html");
  const std::string json_view = *write_store->peek("simple/demo/index.json");
  const std::string root_html = *write_store->peek("simple/index.html");
  const std::string root_json = *write_store->peek("simple/index.json");
  const std::string both = "Accept, Accept-Encoding";
  const std::string json_type(kJsonContentType), html_type(kHtmlContentType);
  const std::string long_name(257, 'a');
  const std::string long_target = "/simple/" + long_name + "/";
  // An empty optional for content type, Vary or location means the header must be absent, while an
  // empty body means the body is not compared.
  struct Case {
    std::string target;
    std::optional<std::string_view> accept;
    unsigned status;
    std::optional<std::string> content_type = std::nullopt;
    std::optional<std::string> vary = std::nullopt;
    std::optional<std::string> body = std::nullopt;
    std::optional<std::string> location = std::nullopt;
  };
  const Case cases[] = {
      {"/simple/", std::nullopt, 200, html_type, both, root_html},
      {"/simple", "application/vnd.pypi.simple.v1+json", 200, json_type, both, root_json},
      {"/simple/", "*/*", 200, html_type, both, root_html},
      {"/simple/index.json", "text/html", 200, json_type, "Accept-Encoding", root_json},
      {"/simple/demo/", std::nullopt, 200, html_type, both, html_view},
      {"/simple/demo", "text/html, application/vnd.pypi.simple.v1+json", 200, json_type, both, json_view},
      {"/simple/demo/", "application/json;q=0", 200, json_type, both, json_view},
      {"/simple/demo/index.json", "text/html", 200, json_type, "Accept-Encoding", json_view},
      {"/simple/Foo.Bar/", std::nullopt, 301, std::nullopt, std::nullopt, "", "/simple/foo-bar/"},
      {"/simple/Foo.Bar", "application/vnd.pypi.simple.v1+json", 301, std::nullopt, std::nullopt, "",
       "/simple/foo-bar/"},
      {"/simple/Foo.Bar/index.json", std::nullopt, 301, std::nullopt, std::nullopt, "", "/simple/foo-bar/index.json"},
      {"/simple/foo-bar", std::nullopt, 404, std::nullopt, std::nullopt, ""},  // canonical: no redirect, no view
      {"/simple/--/", std::nullopt, 404, std::nullopt, std::nullopt, ""},
      {"/simple/caf%C3%A9/", std::nullopt, 404, std::nullopt, std::nullopt, ""},
      {long_target, std::nullopt, 404, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " accept " + std::string(c.accept.value_or("-")));
    auto a = c.accept ? get(c.target, {{"Accept", *c.accept}}) : get(c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("content-type"), c.content_type);
    EXPECT_EQ(a.header("vary"), c.vary);
    EXPECT_EQ(a.header("location"), c.location);
    if (c.body) {
      EXPECT_EQ(a.body, *c.body);
    }
    // A 404 carries no headers and a redirect just its location, so neither tells a cache about
    // type or Vary.
    if (c.status == 404 || c.status == 301) {
      EXPECT_EQ(a.headers.size(), c.location ? 1u : 0u);
    }
  }
}

// A crash between the worker's two view writes leaves one format: the project exists,
// so the missing one is answered 503 with Retry-After, never 404, on one bucket or several.
TEST_F(SimpleApiTest, AViewMissingBesideItsOtherFormatIs503) {
  for (std::size_t buckets : {1u, 2u}) {
    // This is the view that gets deleted. The first request below asks for that format and expects
    // 503, the second asks for the surviving one and expects 200.
    for (const char* left : {"simple/demo/index.json", "simple/demo/index.html"}) {
      SCOPED_TRACE(std::string(left) + " on " + std::to_string(buckets) + " bucket(s)");
      write_store = MemoryStorage::create();
      read_store = MemoryStorage::create();
      put_views(*write_store, "aa");
      // The claim matters for the round with two buckets, where an unclaimed project would be 404
      // before its views are looked at.
      claim(*write_store, OriginState::Private);
      if (buckets == 2) {
        put_views(*read_store, "aa");
        claim(*read_store, OriginState::Private);
      }
      ASSERT_TRUE(run_to_end(write_store->delete_keys(std::vector<std::string>{left})));
      // The view has to go from both buckets, because a view missing in the read bucket would
      // otherwise be served from the write bucket.
      if (buckets == 2) {
        ASSERT_TRUE(run_to_end(read_store->delete_keys(std::vector<std::string>{left})));
      }
      build(buckets);
      const bool json_gone = std::string_view(left).ends_with(".json");
      auto a =
          json_gone ? get("/simple/demo/", {{"Accept", "application/vnd.pypi.simple.v1+json"}}) : get("/simple/demo/");
      EXPECT_EQ(a.status, 503u);
      EXPECT_TRUE(a.header("retry-after").has_value());
      auto other = json_gone ? get("/simple/demo/") : get("/simple/demo/index.json");
      EXPECT_EQ(other.status, 200u);
    }
  }
  // With neither view, the project has none to offer: 404.
  write_store = MemoryStorage::create();
  build();
  EXPECT_EQ(get("/simple/demo/").status, 404u);
}

// A read that cannot tell answers 503, never 404: the view's own read failing, or, the
// view absent, the read of its other format failing, whether the project exists or not.
TEST_F(SimpleApiTest, AReadThatCannotTellAnswers503) {
  struct Store {
    const char* what;
    Error error;
  };
  // Four shapes of the same fact, that the store gave no usable answer: a timeout, a refused
  // connection, an HTTP status and a bucket taken out of selection. Each must lead to 503, so none
  // may be mistaken for an absent key.
  const Store stores[] = {
      {"answers past the deadline", Error("request timed out", ErrorKind::TimedOut)},
      {"refuses", Error("connection refused").set_code({ErrorCode::Domain::Connect, 0})},
      {"answers 503", Error("status code: 503").set_code({ErrorCode::Domain::HttpStatus, 503})},
      {"is out of the selection", storage::BucketUnavailable{"s3", "no answer"}.into_error()},
  };
  struct Read {
    const char* what;
    bool exists;              // the project's views are stored (the JSON one missing)
    const char* failing;      // the key whose reads fail
    std::string_view accept;  // the format asked for
  };
  // The failing key is the HTML view throughout. Asked for HTML, the main read fails; asked for
  // JSON, the main read finds nothing and the follow-up check of the HTML view fails.
  const Read reads[] = {
      {"the view itself", true, "simple/demo/index.html", "text/html"},
      {"the other format beside a missing view", true, "simple/demo/index.html", "application/vnd.pypi.simple.v1+json"},
      {"the other format of an absent project", false, "simple/demo/index.html", "application/vnd.pypi.simple.v1+json"},
  };
  for (const auto& store : stores) {
    for (const auto& read : reads) {
      SCOPED_TRACE(std::string(read.what) + " where the store " + store.what);
      write_store = MemoryStorage::create();
      if (read.exists) {
        put_views(*write_store, "aa");
        write_store->erase("simple/demo/index.json");
      }
      build();
      // Matches Get and Exists alike, so the fault holds whichever of the two is used to look for
      // the other format.
      write_store->inject(
          storage::FaultRule{.match = {.ops = {StorageOp::Get, StorageOp::Exists}, .key = read.failing, .exact = true},
                             .count = 0,
                             .action = storage::fault::Fail{store.error}});
      auto a = get("/simple/demo/", {{"Accept", read.accept}});
      EXPECT_EQ(a.status, 503u);
      // Nothing unread was remembered: once the store answers, so does the project.
      write_store->clear_faults();
      auto after = get("/simple/demo/", {{"Accept", read.accept}});
      // With the store answering again, the HTML view gives 200. JSON stays 503 when its HTML
      // sibling exists, and becomes 404 when the project has no views at all.
      EXPECT_EQ(after.status, read.exists ? (read.accept == "text/html" ? 200u : 503u) : 404u);
    }
  }
}

// A burst of 404s for a name nobody stores: the index cache answers both the view and
// the check of its other format after the first request, and each request logs its
// one miss.
TEST_F(SimpleApiTest, RepeatedMissesReadStorageOnceAndLogOneMissEach) {
  build();
  LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/simple/nothing-here/").status, 404u);
  // One read for index.html and one for index.json, both by the first request. Without the cache
  // three requests would make six.
  EXPECT_EQ(view_reads(*write_store), 2u);
  EXPECT_EQ(write_store->call_count({StorageOp::Exists}), 0u);
  auto events = log.events();
  // The log is written per request and not per storage read, so answers from the cache are logged
  // as well.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.message, "read miss");
}

TEST_F(SimpleApiTest, NotModifiedKeepsVaryOnAccept) {
  put_views(*write_store, "aa");
  build();
  auto first = get("/simple/demo/", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(first.status, 200u);
  // The tag was handed out to a request that accepted gzip and must also match in one that sends
  // no Accept-Encoding.
  auto again = get("/simple/demo/", {{"If-None-Match", *first.header("etag")}});
  EXPECT_EQ(again.status, 304u);
  // A 304 stands for the full answer in a cache, so it has to name the same request headers the
  // choice of format depends on. Content-Type belongs to the body and is left out.
  EXPECT_EQ(again.header("vary"), "Accept, Accept-Encoding");
  EXPECT_EQ(again.header("content-type"), std::nullopt);
}

TEST_F(SimpleApiTest, ReadGate) {
  put_views(*write_store, "aa");
  // Set before build(), which passes it to the context. It compares the whole header value, so a
  // request without the header is refused.
  gate = [](const http::Headers& h) { return h.get("authorization") == "Basic cmVhZGVyOnB3"; };
  build();
  // /simple/Demo/ would be a redirect if let in. Its 401 shows that the gate comes before name
  // handling, so a refused caller learns nothing about names.
  for (std::string_view target : {"/simple/", "/simple/index.json", "/simple/demo/", "/simple/Demo/"}) {
    SCOPED_TRACE(target);
    auto refused = get(target);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, "Unauthorized");
    // The server's challenge is the only header of a refusal.
    EXPECT_EQ(refused.headers.size(), 1u);
    EXPECT_EQ(refused.header("www-authenticate"), "Basic realm=\"Marlith\"");
    // Checks only that the gate lets the request pass, because what follows differs: the stored
    // pages are served and /simple/Demo/ is redirected.
    EXPECT_NE(get(target, {{"Authorization", "Basic cmVhZGVyOnB3"}}).status, 401u);
  }
}

TEST_F(SimpleApiTest, StorageFailuresOnOneBucket) {
  put_views(*write_store, "aa");
  build();
  // Fails just the first matching read, so the repeated request at the end reaches the stored
  // view.
  write_store->fail_nth(CallMatch{.ops = {StorageOp::Get}, .key = "simple/demo/"}, 1,
                        storage::BucketUnavailable{"s3", "down"}.into_error());
  // A NotFound wrapped in further context must still count as absence. The root view is in the
  // store, so the 404 can come only from recognising the wrapped error.
  write_store->fail_nth(CallMatch{.ops = {StorageOp::Get}, .key = "simple/index"}, 1,
                        storage::NotFound{"simple/index.html"}.into_error().context("through a wrapper"));
  LogCapture log;
  EXPECT_EQ(get("/simple/demo/").status, 503u);
  EXPECT_EQ(get("/simple/").status, 404u);
  auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "storage error on read path");
  EXPECT_EQ(events[1].message, "read miss");
  // The failed read is not remembered; the absent one is, for the time-to-live.
  EXPECT_EQ(get("/simple/demo/").status, 200u);
  EXPECT_EQ(get("/simple/").status, 404u);
}

TEST_F(SimpleApiTest, SeveralBucketsNeedAClaimSomewhere) {
  struct Case {
    const char* label;
    // No value means no claim object is stored, whereas Unclaimed stores an object that says so.
    // Both must count as no claim.
    std::optional<OriginState> read_claim, write_claim;
    bool read_view, write_view;
    bool same_bucket;
    unsigned status;
    std::optional<std::string> body_from;  // "read" or "write"
    std::string logged = "";
  };
  // A claim in either bucket is enough, wherever the view lies. When both buckets have the view
  // the read bucket wins, and the write bucket serves it only when the read bucket has none.
  // Stored views without a claim are not served.
  const Case cases[] = {
      {"no claim anywhere", std::nullopt, std::nullopt, true, true, false, 404, std::nullopt, "no such package"},
      {"unclaimed counts as none", OriginState::Unclaimed, OriginState::Unclaimed, true, true, false, 404, std::nullopt,
       "no such package"},
      {"same bucket, no claim", std::nullopt, std::nullopt, true, true, true, 404, std::nullopt, "no such package"},
      {"claimed, view in the read bucket", OriginState::Mirror, std::nullopt, true, true, false, 200, "read"},
      {"claimed, view only in the write bucket", OriginState::Private, OriginState::Private, false, true, false, 200,
       "write"},
      {"claim only in the write bucket", std::nullopt, OriginState::Mirror, true, false, false, 200, "read"},
      {"claimed, no view anywhere", OriginState::Mirror, OriginState::Mirror, false, false, false, 404, std::nullopt,
       "no such index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    read_store = MemoryStorage::create();
    write_store = MemoryStorage::create();
    if (c.read_view) put_views(*read_store, "read");
    if (c.write_view) put_views(*write_store, "write");
    // With one shared bucket the write store is the only one.
    auto& read_side = c.same_bucket ? *write_store : *read_store;
    if (c.read_claim) claim(read_side, *c.read_claim);
    if (c.write_claim) claim(*write_store, *c.write_claim);
    build(2, c.same_bucket);
    LogCapture log;
    auto a = get("/simple/demo/index.json");
    EXPECT_EQ(a.status, c.status);
    if (c.body_from) {
      EXPECT_NE(a.body.find("\"sha256\":\"" + *c.body_from + "\""), std::string::npos) << a.body;
    }
    if (!c.logged.empty()) {
      ASSERT_FALSE(log.events().empty());
      EXPECT_EQ(log.events().back().error, "\"" + c.logged + "\"");  // text reasons are quoted
    }
    if (c.same_bucket) {
      // Both selections name the same bucket here, so asking each of them for the claim would show
      // up as two reads.
      EXPECT_EQ(write_store->call_count(OpSet{StorageOp::GetWithEtag}), 1u) << "one bucket, one claim read";
    }
    if (c.logged == "no such package") {
      EXPECT_EQ(view_reads(*read_store) + view_reads(*write_store), 0u) << "decided before any view is read";
    }
  }
}

TEST_F(SimpleApiTest, ClaimChangingWhileServingAnswers503) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "view from the write bucket" : "view from the read bucket");
    read_store = MemoryStorage::create();
    write_store = MemoryStorage::create();
    if (!fallback) put_views(*read_store, "read");
    put_views(*write_store, "write");
    claim(*read_store, OriginState::Mirror);
    claim(*write_store, OriginState::Mirror);
    // The claim is re-written (a new nonce, so a new tag) just before its second reading.
    auto& changing = fallback ? *write_store : *read_store;
    // The first claim reading passes untouched and the second sees the rewritten object. The state
    // is Mirror before and after, so comparing states would miss the change; the tag has to be
    // compared.
    changing.inject({.match = {.ops = {StorageOp::GetWithEtag}, .key = kOriginKey, .exact = true},
                     .from_call = 2,
                     .action = storage::fault::Before{
                         [](MemoryStorage& m) { m.set(kOriginKey, encode_origin_claim(OriginState::Mirror)); }}});
    build(2);
    LogCapture log;
    auto a = get("/simple/demo/");
    EXPECT_EQ(a.status, 503u);
    // The view had been found by then, but none of it may be sent once the claim has changed.
    EXPECT_EQ(a.body, "");
    ASSERT_FALSE(log.events().empty());
    EXPECT_EQ(log.events().back(), (LogCapture::Event{"ERROR", "marlith::app", "storage error on read path",
                                                      "package 'demo' changed while serving its index"}));
  }
}

TEST_F(SimpleApiTest, UnreadableClaimAnswers503) {
  put_views(*read_store, "read");
  // A claim that cannot be parsed leaves open whether the project is claimed. It must therefore
  // not be treated like a missing claim, which would give 404.
  read_store->set(kOriginKey, "{not json");
  build(2);
  EXPECT_EQ(get("/simple/demo/").status, 503u);
}

TEST_F(SimpleApiTest, ProxyAnswerComesFirstWhenItHasOne) {
  put_views(*write_store, "stored");
  std::vector<std::string> asked;
  // Returning nullopt passes the request on to storage. The captured reference lives in the lambda
  // object and not in the coroutine frame; the fixture keeps that object alive while requests run.
  proxy = [&asked](const ProxyPageRequest& req) -> asio::awaitable<std::optional<http::Response>> {
    asked.push_back(std::string(req.name.view()) + (req.json ? " json" : " html"));
    if (req.name.view() != "upstream") co_return std::nullopt;
    auto page = std::make_shared<const std::string>("upstream page");
    co_return proxied_page_response(page, body_etag(*page), kHtmlContentType, req.headers);
  };
  build();
  auto proxied = get("/simple/upstream/");
  EXPECT_EQ(proxied.status, 200u);
  EXPECT_EQ(proxied.body, "upstream page");
  // The Vary is added by the handler, as proxied_page_response() alone sets none. Unlike for
  // stored views it does not list Accept-Encoding.
  EXPECT_EQ(proxied.header("vary"), "Accept");
  auto stored = get("/simple/demo/index.json");
  EXPECT_EQ(stored.status, 200u);
  EXPECT_NE(stored.body.find("stored"), std::string::npos);
  // The proxy is asked first even for demo, which is stored, and is told the format chosen by path
  // or Accept.
  EXPECT_EQ(asked, (std::vector<std::string>{"upstream html", "demo json"}));
}

TEST(ProxiedPage, NotModifiedCarriesOnlyTagAndCacheControl) {
  auto page = std::make_shared<const std::string>("<html></html>");
  const std::string tag = body_etag(*page);
  const http::Headers fresh;
  auto ok = proxied_page_response(page, tag, kJsonContentType, fresh);
  EXPECT_EQ(ok.status, 200u);
  // Compares the complete header list in order, so an extra header fails the test as surely as a
  // missing one.
  EXPECT_EQ(testing::fields(ok),
            (std::vector<std::pair<std::string, std::string>>{
                {"etag", tag}, {"cache-control", "no-cache"}, {"content-type", std::string(kJsonContentType)}}));
  EXPECT_EQ(testing::body_text(ok), *page);
  // A matching tag gives 304 even though the request also accepts gzip, and the content type
  // present in the full answer is dropped.
  auto cached = testing::headers({{"If-None-Match", tag}, {"Accept-Encoding", "gzip"}});
  auto nm = proxied_page_response(page, tag, kJsonContentType, cached);
  EXPECT_EQ(nm.status, 304u);
  EXPECT_EQ(testing::fields(nm),
            (std::vector<std::pair<std::string, std::string>>{{"etag", tag}, {"cache-control", "no-cache"}}));
}

TEST(HiddenFileName, MarkersBesideTheFileHideIt) {
  // std::less<> allows lookups by string_view without building a std::string for each one.
  const std::set<std::string, std::less<>> stored = {
      "a-1.0.tar.gz",        "a-1.0.tar.gz.meta.json",          "b-1.0.tar.gz.tombstone",
      "c-1.0.tar.gz.frozen", "d-1.0.tar.gz.mirror-quarantined", "e-1.0.tar.gz.superseding"};
  struct Case {
    std::string_view file;
    bool hidden;
  };
  // The .tombstone, .frozen and .mirror-quarantined markers hide a file; .meta.json and
  // .superseding do not. Whether the file itself is stored plays no part: b-1.0.tar.gz is absent
  // yet hidden, z-1.0.tar.gz is absent and not hidden.
  const Case cases[] = {{"a-1.0.tar.gz", false}, {"b-1.0.tar.gz", true},  {"c-1.0.tar.gz", true},
                        {"d-1.0.tar.gz", true},  {"e-1.0.tar.gz", false}, {"z-1.0.tar.gz", false}};
  for (const auto& c : cases) EXPECT_EQ(is_hidden_file_name(c.file, stored), c.hidden) << c.file;
}

}  // namespace
}  // namespace marlith
