/*
 * Exercises the sync from its pure helpers up to whole runs. Pattern matching, the cursor memo,
 * the filter fingerprint, the progress line and file selection are called directly with fixed
 * input. Downloads, redirects, uploads and project reconciling run as coroutines on an io_context
 * against loopback peers, which record each request in `seen` and answer from a lambda. Retry
 * waits are recorded instead of slept in the transfer tests, and the spool directory is checked
 * for leftovers. The last tests drive run_sync and sync_package, where one peer plays both source
 * and destination.
 */
#include "sync/sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/ranges.h>
#include <functional>

#include "../app/read_path_fixture.hpp"
#include "../proxy/loopback_upstream.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "proxy/state.hpp"
#include "support/run.hpp"
#include "sync/transfer.hpp"

namespace marlith::sync {
namespace {

namespace asio = boost::asio;
using testing::LoopbackUpstream;
using Conn = LoopbackUpstream::Conn;
using Req = LoopbackUpstream::Request;

// A star also stands for nothing: "acme-*" takes "acme-", and "*" takes the empty name. Both ends
// are anchored, so "xacme-tools" fails on its first letter. "a*c*e" refuses "abcd" because no text
// is left for the final "e".
TEST(SyncPrivatePattern, WholeNameWithStars) {
  struct Case {
    std::string_view pattern, name;
    bool hit;
  };
  for (const auto& c : std::vector<Case>{{"acme-*", "acme-tools", true},
                                         {"acme-*", "acme-", true},
                                         {"acme-*", "xacme-tools", false},
                                         {"*", "", true},
                                         {"*", "anything", true},
                                         {"acme", "acme", true},
                                         {"acme", "acme2", false},
                                         {"a*c*e", "abcde", true},
                                         {"a*c*e", "abcd", false},
                                         {"*-internal", "x-internal", true}}) {
    EXPECT_EQ(private_pattern_matches(c.pattern, c.name), c.hit) << c.pattern << " " << c.name;
  }
}

TEST(SyncCursorMemo, ReadsWritesAndRefusesWholeDocument) {
  // The etag is stored with its own quotes, so its value is "x" including them. "other" is an
  // unknown member: it is accepted here and gone from the encoding below. A negative
  // next_eligible_at is kept as it is.
  auto memo = parse_cursor_memo(R"({"a":{"etag":"\"x\"","config":"c","serial":7,"next_eligible_at":-5,"other":1},)"
                                R"("b":{"config":"d","etag":"e"}})");
  ASSERT_TRUE(memo);
  EXPECT_EQ(memo->at("a"), (CursorEntry{"\"x\"", "c", 7, -5}));
  // The fields are etag, config, serial and next_eligible_at, in that order, whatever the order in
  // the JSON. The last two may be missing, and then the encoding leaves them out instead of
  // writing null.
  EXPECT_EQ(memo->at("b"), (CursorEntry{"e", "d", {}, {}}));
  EXPECT_EQ(encode_cursor_memo(*memo),
            R"({"a":{"etag":"\"x\"","config":"c","serial":7,"next_eligible_at":-5},"b":{"etag":"e","config":"d"}})");
  // One bad entry refuses the whole document; no partial memo comes back. In turn: a top level
  // that isn't an object, a missing config, a repeated etag, an etag that is a number, an entry
  // that is a string, and text that isn't JSON.
  for (std::string_view bad : {R"([])", R"({"a":{"etag":"e"}})", R"({"a":{"etag":"e","config":"c","etag":"f"}})",
                               R"({"a":{"etag":1,"config":"c"}})", R"({"a":"x"})", "not json"}) {
    EXPECT_FALSE(parse_cursor_memo(bad)) << bad;
  }
}

// Sets just the text form of the cutoff. A test that needs files held back by age sets
// filters.exclude_newer itself.
SyncRun base_run(std::string source = "https://pypi.org") {
  SyncRun run;
  run.source_base = std::move(source);
  run.exclude_newer_text = "7";
  return run;
}

TEST(SyncFingerprint, GoldenAndOrderFree) {
  auto run = base_run();
  config::PackageSpec bare{"demo", {}};
  EXPECT_EQ(filter_fingerprint(run, bare), filter_fingerprint(run, bare));
  // A pinned value: a change to what goes into the fingerprint, or to how it is encoded, shows up
  // here even when the comparisons below still hold.
  const std::string golden = filter_fingerprint(run, bare);
  EXPECT_EQ(golden, "4c8b659d66270e3ad7554dbd86e45634eb9f1d4a5031e170345eb1006c74fb4b");

  // The same tags in another order must give the same fingerprint, so reordering a configuration
  // doesn't look like a new filter. Having the tags at all must still change it.
  auto tags = run;
  tags.filters.include_platform_tag = {"manylinux*", "any"};
  auto swapped = run;
  swapped.filters.include_platform_tag = {"any", "manylinux*"};
  EXPECT_EQ(filter_fingerprint(tags, bare), filter_fingerprint(swapped, bare));
  EXPECT_NE(filter_fingerprint(tags, bare), golden);

  // From here on each variant differs from the golden run in one input: the source base, then the
  // private switch, then the package's version specifier.
  auto other_source = base_run("https://example.org");
  EXPECT_NE(filter_fingerprint(other_source, bare), golden);
  auto priv = run;
  priv.as_private = true;
  EXPECT_NE(filter_fingerprint(priv, bare), golden);
  auto spec = config::PackageSpec{"demo", *platform::pep440::SpecifierSet::parse(">=1.0")};
  EXPECT_NE(filter_fingerprint(run, spec), golden);
}

TEST(SyncMeter, LinesOnAnInjectedClock) {
  struct Case {
    std::uint64_t done, total, planned, files, bytes, bytes_planned, present, legacy, errors;
    int secs;
    bool summary;
    std::string_view line;
  };
  const std::vector<Case> cases{
      {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, false, "sync 0/3 pkgs · 0 files · 0 B · 0 B/s · 0s elapsed · 0 err"},
      {1, 4, 1, 1, 0, 2000, 0, 0, 0, 5, false,
       "sync 1/4 pkgs · 1 files · 0 B of ~8.0 kB (0%) · 0 B/s · 5s elapsed · 0 err"},
      {2, 4, 2, 1234, 2'000'000, 2'000'000, 0, 0, 1, 100, false,
       "sync 2/4 pkgs · 1,234 files · 2.0 MB of ~4.0 MB (50%) · 20.0 kB/s · 1m40s elapsed · ~1m40s left · 1 err"},
      {2, 2, 2, 2, 999, 999, 5, 0, 0, 3700, true,
       "sync done: 2/2 pkgs · 2 files · 999 B in 1h01m (avg 0 B/s) · 5 already present · 0 errors"},
      {1, 1, 1, 0, 0, 0, 1000, 1234, 0, 0, true,
       "sync done: 1/1 pkgs · 0 files · 0 B in 0s (avg 0 B/s) · 1,000 already present · 1,234 non-PEP-440 skipped · 0 errors"},
  };
  for (const auto& c : cases) {
    SyncProgress p;
    p.packages_done = c.done;
    p.packages_total = c.total;
    p.packages_planned = c.planned;
    p.files_copied = c.files;
    p.bytes_copied = c.bytes;
    p.bytes_planned = c.bytes_planned;
    p.files_present = c.present;
    p.legacy_skipped = c.legacy;
    p.errors = c.errors;
    // The clock reading is an argument, counted from the progress object's own start, so elapsed
    // times are exact and nothing has to sleep.
    EXPECT_EQ(format_transfer_progress(p, c.summary, p.started + std::chrono::seconds(c.secs)), c.line);
  }
  // The unit is picked before rounding: 999,999 is below a million, so it stays in kB, and 999.999
  // then rounds to 1000.0.
  EXPECT_EQ(format_byte_count(999'999), "1000.0 kB");
  EXPECT_EQ(format_byte_count(1e18), "1000.0 PB");
}

// Of six listed files one survives. 1.1 is excluded by its own rule, 2.0 has no digest, "weird"
// has no readable version, 3.0 is younger than seven days and 0.9 falls outside ">=1.0".
TEST(SyncSelection, DigestLegacySpecifiersExcludesAndCooldown) {
  auto run = base_run("https://src.example/");
  run.filters.exclude_newer = config::Cutoff{std::chrono::seconds(7 * 86400)};
  run.exclude_specs["demo"].push_back(*platform::pep440::SpecifierSet::parse("==1.1"));
  // Stamped with the current time, so the file is inside the seven-day cooldown whenever the test
  // runs.
  auto fresh = platform::format_rfc3339(platform::UtcTime::from_system(std::chrono::system_clock::now()));
  auto entry = [](std::string name, std::optional<std::string> time, bool digest = true) {
    SimpleFile f;
    f.filename = std::move(name);
    // Relative to the project page: from /simple/demo/ two steps up reach the root, which gives
    // /files/ in the selected URL.
    f.url = "../../files/" + f.filename;
    if (digest) f.hashes["sha256"] = std::string(64, 'a');
    f.upload_time = std::move(time);
    return f;
  };
  ProjectIndex page;
  page.files = {entry("demo-1.0.tar.gz", "2020-01-01T00:00:00Z"),
                entry("demo-1.1.tar.gz", {}),
                entry("demo-2.0.tar.gz", {}, false),
                entry("demo-weird.zip", {}),
                entry("demo-3.0.tar.gz", *fresh),
                entry("demo-0.9.tar.gz", {})};
  SyncProgress progress;
  config::PackageSpec spec{"demo", *platform::pep440::SpecifierSet::parse(">=1.0")};
  auto got = select_files(page, "https://src.example/simple/demo/", run, spec, progress);
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].file.filename, "demo-1.0.tar.gz");
  EXPECT_EQ(got.files[0].file.url, "https://src.example/files/demo-1.0.tar.gz");
  EXPECT_EQ(got.files[0].version, "1.0");
  // The yank state is collected for each of the six listed files, the five that weren't selected
  // included.
  EXPECT_EQ(got.yanked_by_filename.size(), 6u);
  // Just the file without a readable version counts as legacy; the other dropped files leave this
  // counter alone.
  EXPECT_EQ(progress.legacy_skipped.load(), 1u);
  EXPECT_TRUE(got.cooldown_held);
  // Has to come from 3.0: apart from the selected 1.0 it is the one file listed with an upload
  // time.
  EXPECT_TRUE(got.earliest_held_upload.has_value());
}

// The sync and the proxy resolve a listed URL by one rule: against the project page, its
// percent-encoded octets as listed, so the source is asked for the resource it listed.
TEST(SyncSelection, ListedUrlsResolveAsTheProxyResolvesThem) {
  struct Case {
    std::string listed;
    std::string fetched;
  };
  // A bare name lands under the page itself, /simple/x/, and "//cdn.example" takes just the scheme
  // from it. Encoded octets are not decoded on the way: "%2e%2e" isn't treated as a step up, "%2F"
  // doesn't split a segment, and "%7E" isn't turned into "~".
  const std::vector<Case> cases{
      {"../../files/x-1.0.tar.gz", "https://src.example/files/x-1.0.tar.gz"},
      {"x-1.0.tar.gz", "https://src.example/simple/x/x-1.0.tar.gz"},
      {"/files/a%2Fb/x-1.0.tar.gz", "https://src.example/files/a%2Fb/x-1.0.tar.gz"},
      {"https://src.example/files/a%2Fb/x-1.0.tar.gz", "https://src.example/files/a%2Fb/x-1.0.tar.gz"},
      {"/files/..%2F..%2Ftmp%2Fx-1.0.tar.gz", "https://src.example/files/..%2F..%2Ftmp%2Fx-1.0.tar.gz"},
      {"../../files/%2e%2e/x-1.0.tar.gz", "https://src.example/files/%2e%2e/x-1.0.tar.gz"},
      {"../../files/%7Eu/x-1.0.tar.gz#sha256=ab", "https://src.example/files/%7Eu/x-1.0.tar.gz#sha256=ab"},
      {"//cdn.example/f/x-1.0.tar.gz?t=%2F", "https://cdn.example/f/x-1.0.tar.gz?t=%2F"},
  };
  proxy::ProxyState proxy;
  // The proxy gets the index base and the project name apart, while select_files below is handed
  // the finished page URL. Both must arrive at the same address.
  proxy.upstream_base = "https://src.example/simple";
  auto run = base_run("https://src.example/simple");
  run.filters = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    ProjectIndex page;
    SimpleFile f;
    f.filename = "x-1.0.tar.gz";
    f.url = c.listed;
    // Provenance is a listed URL as well and is resolved alongside the file's own.
    f.provenance = c.listed + ".provenance";
    f.hashes["sha256"] = std::string(64, 'a');
    page.files = {f};
    SyncProgress progress;
    auto got = select_files(page, "https://src.example/simple/x/", run, config::PackageSpec{"x", {}}, progress);
    ASSERT_EQ(got.files.size(), 1u);
    EXPECT_EQ(got.files[0].file.url, c.fetched);
    auto proxied = proxy::resolve_upstream_url(proxy, "x", c.listed);
    ASSERT_TRUE(proxied) << proxied.error().to_string();
    EXPECT_EQ(*proxied, c.fetched);
    // A fragment ends the URL, so the provenance suffix lands inside it there.
    if (c.listed.find('#') == std::string::npos && c.listed.find('?') == std::string::npos) {
      // The six cases without a query or fragment get here; in the other two the suffix isn't part
      // of the path.
      EXPECT_EQ(got.files[0].file.provenance, c.fetched + ".provenance");
    }
  }
}

// Control characters become visible text, so a peer's reply can't move the cursor or start a new
// line where it is printed. The printable rest of the escape sequence, "[2K", stays as it came.
TEST(SyncText, PeerText) { EXPECT_EQ(escape_peer_text("no\x1b[2Kway\r\n"), "no\\u{1b}[2Kway\\r\\n"); }

// A run against loopback peers: no waits, a private spool directory.
struct Fixture {
  // Declared first and so destroyed last among the members. Clients and peers are built on its
  // executor, so a test makes them after the fixture.
  asio::io_context io;
  std::filesystem::path spool =
      std::filesystem::temp_directory_path() / fmt::format("marlith-sync-test-{}", ::getpid());
  // Seconds passed to each retry wait, in order. Nothing is really slept, so a test reads the
  // back-off from here.
  std::vector<int> waits;
  SyncProgress progress;

  Fixture() { std::filesystem::create_directories(spool); }
  ~Fixture() { std::filesystem::remove_all(spool); }

  // Source and destination get the same base, since one peer usually plays both; upload tests pass
  // the destination's address separately.
  SyncRun run(const std::string& source) {
    SyncRun r = base_run(source);
    r.destination_base = source;
    r.spool_dir = spool.string();
    r.ssrf_policy = std::make_shared<const platform::SsrfPolicy>(*platform::build_ssrf_policy(source, {}, {}));
    r.file_permits = std::make_shared<platform::AsyncSemaphore>(4);
    // The lambda holds a pointer to the fixture, so a run must not outlive the fixture it came
    // from.
    r.sleep = [this](std::chrono::seconds s) -> asio::awaitable<void> {
      waits.push_back(static_cast<int>(s.count()));
      co_return;
    };
    return r;
  }
  // Has no connect guard, so a refusal seen through this client was made from the URL. The test
  // for names sets up a guarded client of its own.
  platform::HttpClient client() {
    return *platform::HttpClient::create(io.get_executor(), [] {
      platform::HttpClientOptions o;
      o.user_agent = "test";
      return o;
    }());
  }
  // Counts what lies directly in the spool directory; 0 after a transfer means that its temporary
  // file was cleaned up.
  std::size_t spool_files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(spool), {}));
  }
};

// The digest is taken from `body`, which needn't be what the peer serves; passing other text is
// how a test gets a mismatch. Without a size the listing doesn't declare a length.
SelectedFile listed(std::string url, std::string_view body, std::optional<std::uint64_t> size = {}) {
  SelectedFile f;
  f.file.filename = "demo-1.0.tar.gz";
  f.file.url = std::move(url);
  f.file.hashes["sha256"] = platform::crypto::hex_lower(platform::crypto::sha256(body));
  f.file.size = size;
  f.version = "1.0";
  return f;
}

TEST(SyncDownload, DigestMismatchRetriesThreeTimesAndLeavesNoSpool) {
  Fixture fx;
  LoopbackUpstream src(fx.io, [](Conn& c, const Req&) -> asio::awaitable<bool> {
    co_await c.reply(200, "tampered");
    co_return true;
  });
  auto run = fx.run(src.base());
  auto client = fx.client();
  auto file = listed(src.url("/f"), "original");
  file.file.hashes["sha256"] = platform::crypto::hex_lower(platform::crypto::sha256("original"));
  auto got = testing::drive(fx.io, download_from_source(client, run, file, fx.progress, false));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("sha256 mismatch for demo-1.0.tar.gz"), std::string::npos);
  // Three tries with a wait between them, 2 s and then 4 s; no wait follows the last failure.
  EXPECT_EQ(src.seen.size(), 3u);
  EXPECT_EQ(fx.waits, (std::vector<int>{2, 4}));
  EXPECT_EQ(fx.spool_files(), 0u);
  // "tampered" arrived three times, but bytes of a download that failed must not show up as
  // copied.
  EXPECT_EQ(fx.progress.bytes_copied.load(), 0u);
}

TEST(SyncDownload, BodyPastListedSizeIsCutAndUpperCaseDigestMatches) {
  Fixture fx;
  LoopbackUpstream src(fx.io, [](Conn& c, const Req& r) -> asio::awaitable<bool> {
    co_await c.reply(200, r.target == "/long" ? "hello!" : "hello");
    co_return true;
  });
  auto run = fx.run(src.base());
  auto client = fx.client();
  // "/long" sends "hello!", 6 bytes against a listed 5. The error is about the ceiling and not the
  // digest, so the size limit takes effect before the hash is compared.
  auto over = testing::drive(
      fx.io, download_from_source(client, run, listed(src.url("/long"), "hello", 5), fx.progress, false));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().to_string().find("overran its download ceiling (6 > 5 bytes)"), std::string::npos);
  EXPECT_EQ(fx.spool_files(), 0u);

  auto exact = listed(src.url("/ok"), "hello", 5);
  // Hex digests are compared without regard to case, so a listing in capitals must still match.
  for (auto& ch : exact.file.hashes["sha256"]) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto ok = testing::drive(fx.io, download_from_source(client, run, exact, fx.progress, false));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->size(), 5u);
  // Just the 5 bytes of the good file: the overlong body before it, using the same progress
  // object, added nothing.
  EXPECT_EQ(fx.progress.bytes_copied.load(), 5u);
}

TEST(SyncDownload, RefusalsAreNotRetried) {
  Fixture fx;
  // No peer is started in this test; the refusals don't depend on an answer from anyone.
  auto run = fx.run("http://127.0.0.1:9");
  auto client = fx.client();
  // An address written in the URL can be judged as it stands, so this is refused although the
  // client has no connect guard.
  auto literal =
      testing::drive(fx.io, download_from_source(client, run, listed("http://10.1.2.3/f", "x"), fx.progress, false));
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().kind(), ErrorKind::Refused);
  // A name that resolves only to loopback is refused as its connection opens.
  auto guarded = *platform::HttpClient::create(fx.io.get_executor(), [&] {
    platform::HttpClientOptions o;
    o.user_agent = "test";
    o.connect_guard = platform::make_connect_guard(run.ssrf_policy);
    return o;
  }());
  auto named = testing::drive(
      fx.io, download_from_source(guarded, run, listed("http://localhost:9/f", "x"), fx.progress, false));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind(), ErrorKind::Refused);
  EXPECT_NE(named.error().to_string().find("refusing to connect to 'localhost'"), std::string::npos)
      << named.error().to_string();
  // The address would be refused too, yet the error is about the digest: a file without one is
  // turned down before its URL is looked at.
  auto unlisted = listed("http://10.1.2.3/f", "x");
  unlisted.file.hashes.clear();
  auto no_digest = testing::drive(fx.io, download_from_source(client, run, unlisted, fx.progress, false));
  ASSERT_FALSE(no_digest);
  EXPECT_EQ(no_digest.error().message(), "no sha256 for demo-1.0.tar.gz");
  // Covers all three downloads above: a refusal is final, so none of them waited for another try.
  EXPECT_TRUE(fx.waits.empty());
}

TEST(SyncGuardedFetch, TenRedirectsPassEleventhFailsCredentialStaysHome) {
  Fixture fx;
  // Runs on the same host as `src` but on another port, which is enough to make it another origin.
  LoopbackUpstream other(fx.io, [](Conn& c, const Req&) -> asio::awaitable<bool> {
    co_await c.reply(200, "elsewhere");
    co_return true;
  });
  const std::string away = other.url("/file");
  LoopbackUpstream src(fx.io, [&away](Conn& c, const Req& r) -> asio::awaitable<bool> {
    if (r.target == "/away") {
      std::vector<platform::Header> to{{std::string("Location"), away}};
      co_await c.reply(302, "", std::move(to));
      co_return true;
    }
    // The number after "/r/" counts down by one with each hop: /r/10 leads through ten redirects
    // to /r/0, which answers 200. The Location built for 0 would be /r/-1 and is not sent.
    int n = std::stoi(r.target.substr(3));  // /r/N: N more redirects
    std::vector<platform::Header> next{{std::string("Location"), fmt::format("/r/{}", n - 1)}};
    if (n == 0) co_await c.reply(200, "done");
    else co_await c.reply(302, "", std::move(next));
    co_return true;
  });
  auto run = fx.run(src.base());
  // The credential is tied to scheme, host and port together, here those of `src`.
  run.source_auth = SourceAuth{"http", "127.0.0.1", src.port(), "user", "secret"};
  auto client = fx.client();
  auto ten = testing::drive(fx.io, guarded_source_get(client, run, src.url("/r/10")));
  ASSERT_TRUE(ten) << ten.error().to_string();
  EXPECT_EQ(ten->status, 200);
  // The last request seen is /r/0, so the credential was still sent after ten hops on the source's
  // own origin.
  EXPECT_TRUE(src.seen.back().header("Authorization"));
  // One redirect more than the limit. The bound is on redirects, not requests: the passing chain
  // above already took eleven requests.
  auto eleven = testing::drive(fx.io, guarded_source_get(client, run, src.url("/r/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "too many redirects (> 10) fetching upstream URL");

  // The same origin spelled in capitals is still the source's.
  std::string shouted = src.url("/r/0");
  shouted.replace(0, 4, "HTTP");
  auto upper = testing::drive(fx.io, guarded_source_get(client, run, shouted));
  ASSERT_TRUE(upper) << upper.error().to_string();
  EXPECT_TRUE(src.seen.back().header("Authorization"));

  auto moved = testing::drive(fx.io, guarded_source_get(client, run, src.url("/away")));
  ASSERT_TRUE(moved) << moved.error().to_string();
  ASSERT_EQ(other.seen.size(), 1u);
  // The credential goes out with /away itself but must not follow the redirect to the other port.
  EXPECT_FALSE(other.seen[0].header("Authorization"));
  EXPECT_TRUE(src.seen.back().header("Authorization"));
}

// A source serving "payload" and a destination answering uploads from a script.
struct UploadCase {
  // Status and body for each upload POST in turn; the download before it is answered separately
  // and uses none of these.
  std::vector<std::pair<int, std::string>> answers;  // the last one repeats
  bool ok;
  // What a successful copy reports: true when the destination took the file, false when it said it
  // already had it. Empty when the copy is expected to fail.
  std::optional<bool> uploaded;
  std::vector<int> waits;
  std::string error;  // a part of the message
};

TEST(SyncUpload, RetriesConflictsAndRefusals) {
  // A 503 or a dropped connection is tried five times, with waits of 2, 4, 8 and 16 s between.
  // 400, 403 and 409 are not retried. A 409 counts as already present when its text begins with
  // "File already exists" or says the file is frozen or deleted; one leading space is enough to
  // make it a refusal.
  const std::vector<UploadCase> cases{
      {{{503, "busy"}, {503, "busy"}, {503, "busy"}, {503, "busy"}, {200, ""}}, true, true, {2, 4, 8, 16}, ""},
      {{{503, "busy"}}, false, {}, {2, 4, 8, 16}, "upload failed [503 Service Unavailable]: busy"},
      {{{409, "File already exists: demo-1.0.tar.gz"}}, true, false, {}, ""},
      {{{409, "File 'demo-1.0.tar.gz' is frozen or deleted and cannot be reused"}}, true, false, {}, ""},
      {{{409, " File already exists: demo-1.0.tar.gz"}}, false, {}, {}, "upload refused [409 Conflict]:  File"},
      {{{403, "no\x1b[2K\rway"}}, false, {}, {}, "upload failed [403 Forbidden]: no\\u{1b}[2K\\rway"},
      {{{400, "bad form"}}, false, {}, {}, "upload failed [400 Bad Request]: bad form"},
      {{{409, "File already exists"}}, true, false, {}, ""},
      // Status 0: the connection closes before any answer.
      {{{0, ""}}, false, {}, {2, 4, 8, 16}, "upload failed: "},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so waits and spool files from one don't leak into the next.
    Fixture fx;
    std::size_t posts = 0;
    std::string form;
    LoopbackUpstream peer(fx.io, [&](Conn& conn, const Req& r) -> asio::awaitable<bool> {
      if (r.method == "GET") {
        co_await conn.reply(200, "payload");
        co_return true;
      }
      // The index stops at the last entry: with the single {503} the five tries all read entry 0.
      const auto& [status, body] = c.answers[std::min(posts, c.answers.size() - 1)];
      ++posts;
      // Ends the connection with no reply, which the uploader sees as a transport failure and not
      // as a status.
      if (status == 0) co_return false;
      co_await conn.reply(status, body);
      co_return true;
    });
    auto run = fx.run(peer.base());
    auto client = fx.client();
    auto file = listed(peer.url("/f"), "payload");
    file.file.yanked = Yanked::reason("  ");
    auto got =
        testing::drive(fx.io, copy_file_to_destination(peer.url("/legacy/"), "demo", client, run, file, fx.progress));
    EXPECT_EQ(got.has_value(), c.ok) << c.answers.front().second;
    if (got && c.uploaded) {
      EXPECT_EQ(*got, *c.uploaded);
    }
    if (!got) {
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
    }
    EXPECT_EQ(fx.waits, c.waits) << c.answers.front().second;
    // The downloaded copy must be gone whether the upload succeeded, was refused or ran out of
    // tries.
    EXPECT_EQ(fx.spool_files(), 0u);
  }
}

TEST(SyncUpload, RetryWarningsCarryTheDestinationsReply) {
  testing::LogCapture log;
  Fixture fx;
  std::size_t posts = 0;
  LoopbackUpstream peer(fx.io, [&](Conn& conn, const Req& r) -> asio::awaitable<bool> {
    // The first POST fails and the second succeeds, so exactly one retry warning is due.
    if (r.method == "GET") co_await conn.reply(200, "payload");
    else if (posts++ == 0) co_await conn.reply(503, "Storage is unavailable; retry later");
    else co_await conn.reply(200, "");
    co_return true;
  });
  auto run = fx.run(peer.base());
  auto client = fx.client();
  auto file = listed(peer.url("/f"), "payload");
  auto got =
      testing::drive(fx.io, copy_file_to_destination(peer.url("/legacy/"), "demo", client, run, file, fx.progress));
  ASSERT_TRUE(got) << got.error().to_string();
  std::vector<std::string> retries;
  // Other events may be captured too; just the retry lines count. Their error field has to hold
  // both the status and the destination's own words.
  for (const auto& e : log.events())
    if (e.message == "upload failed; retrying") retries.push_back(e.error);
  EXPECT_EQ(retries,
            (std::vector<std::string>{"upload failed [503 Service Unavailable]: Storage is unavailable; retry later"}));
}

// How the source answers the provenance URL, and what the copy makes of it: relayed or
// not, and the one warning (with the URL it names) when it is lost.
TEST(SyncUpload, ProvenanceIsRelayedOnlyWhenUsable) {
  // A body of exactly the permitted length. The streamed case adds one more byte to step over the
  // limit.
  const std::string cap(kProvenanceCap, 'p');
  struct Case {
    std::string name;
    // Left null where the URL doesn't lead to the peer's /prov, as the handler calls it for that
    // target alone.
    std::function<asio::awaitable<bool>(Conn&)> answer;
    bool relayed;
    std::string warning;  // the message, empty: no warning
    std::string error;    // a part of the warning's error field, empty: none
    std::string url = "/prov";
  };
  const std::vector<Case> cases{
      {"document",
       [](Conn& c) -> asio::awaitable<bool> {
         co_await c.reply(200, R"({"attestation_bundles":[]})");
         co_return true;
       },
       true, "", ""},
      {"invalid utf-8",
       [](Conn& c) -> asio::awaitable<bool> {
         // Relayed provenance has to be valid UTF-8. This body isn't, and it is dropped without a
         // warning, unlike the failures below.
         co_await c.reply(200, "bad \xff\xfe utf-8");
         co_return true;
       },
       false, "", ""},
      {"not found",
       [](Conn& c) -> asio::awaitable<bool> {
         co_await c.reply(404, "");
         co_return true;
       },
       false, "sync: provenance fetch refused/failed", "HTTP status 404"},
      {"declared past the cap",
       [](Conn& c) -> asio::awaitable<bool> {
         // Announces one byte too many and sends no body at all, so the refusal has to come from
         // the header; the warning text says so.
         co_await c.write(fmt::format("HTTP/1.1 200 X\r\nContent-Length: {}\r\n\r\n", kProvenanceCap + 1));
         co_return false;
       },
       false, "sync: provenance exceeds cap (Content-Length)", ""},
      {"streamed past the cap",
       [&cap](Conn& c) -> asio::awaitable<bool> {
         // Chunked, so no length is known in advance and the limit is met while reading. The chunk
         // size is written in hex and covers the full-length text plus the extra "p".
         co_await c.write(fmt::format("HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}p\r\n0\r\n\r\n",
                                      cap.size() + 1, cap));
         co_return true;
       },
       false, "sync: provenance exceeds cap", ""},
      {"cut short",
       [](Conn& c) -> asio::awaitable<bool> {
         // Promises 100 bytes, sends 8 and closes, which has to surface as a failed read and not
         // as a short document.
         co_await c.write("HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\n{\"attest");
         co_return false;
       },
       false, "sync: provenance body read failed", "\"error\""},
      {"refused by the guard", nullptr, false, "sync: provenance fetch refused/failed", "\"error\"",
       "http://10.1.2.3/prov"},
      {"not a URL", nullptr, false, "sync: unparseable provenance URL", "\"error\"", "http://[bad/prov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    platform::log::reset_for_tests();
    // The log sink appends to `lines` by reference, so the reset after the copy has to come before
    // `lines` goes out of scope. The filter lets through warnings of the sync, and the clock is
    // fixed.
    ASSERT_TRUE(platform::log::install_with({.format = platform::log::Format::Json, .filter = "marlith::sync=warn"},
                                            {[&lines](std::string_view b) { lines.emplace_back(b); },
                                             [] { return std::chrono::system_clock::time_point{}; }}));
    Fixture fx;
    std::string form;
    LoopbackUpstream peer(fx.io, [&](Conn& conn, const Req& r) -> asio::awaitable<bool> {
      // Keeps the multipart body of the upload, where the relayed provenance would show up as a
      // form field.
      if (r.method == "POST") form = r.body;
      if (r.target == "/prov") co_return co_await c.answer(conn);
      co_await conn.reply(200, r.method == "GET" ? std::string_view("payload") : std::string_view(""));
      co_return true;
    });
    auto run = fx.run(peer.base());
    auto client = fx.client();
    auto file = listed(peer.url("/f"), "payload");
    // A path is completed with this peer's address; a full URL is used as it stands, so the
    // refused and the malformed one never name the peer.
    const std::string url = c.url.starts_with("/") ? peer.url(c.url) : c.url;
    file.file.provenance = url;
    auto got =
        testing::drive(fx.io, copy_file_to_destination(peer.url("/legacy/"), "demo", client, run, file, fx.progress));
    platform::log::reset_for_tests();
    ASSERT_TRUE(got) << got.error().to_string();
    // The file itself is uploaded in each case: losing the provenance costs a warning at most, not
    // the copy.
    EXPECT_TRUE(*got);
    EXPECT_EQ(form.find("name=\"provenance\"") != std::string::npos, c.relayed);
    EXPECT_NE(form.find("name=\"mirror\"\r\n\r\ntrue"), std::string::npos);
    std::vector<std::string> warnings;
    // Other warnings of the sync are let pass; the check below is on those that mention
    // provenance.
    for (const auto& line : lines)
      if (line.find("provenance") != std::string::npos) warnings.push_back(line);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << fmt::format("{}", fmt::join(lines, ""));
    const std::string& w = warnings.front();
    EXPECT_NE(w.find(fmt::format("\"message\":\"{}\"", c.warning)), std::string::npos) << w;
    EXPECT_NE(w.find(fmt::format("\"url\":\"{}\"", url)), std::string::npos) << w;
    // Where the case names no error part, the warning must not carry an error field at all.
    if (!c.error.empty()) EXPECT_NE(w.find(c.error), std::string::npos) << w;
    else EXPECT_EQ(w.find("\"error\""), std::string::npos) << w;
  }
}

}  // namespace
}  // namespace marlith::sync

namespace marlith::sync {
namespace {

// A source and destination in one loopback peer that counts what is open at once: file
// transfers (a download and its upload hold one permit) and project listings.
TEST(SyncRunLoop, BoundsTransfersAndListingsAndOneFailureSparesTheRest) {
  asio::io_context io;
  int open_files = 0, max_files = 0, open_listings = 0, max_listings = 0, uploads = 0;
  // Keeps a request open for 20 ms. Without it each one would be answered at once, they would
  // hardly overlap, and the highest counts would say nothing about the limits.
  auto pause = [](Conn& c) -> asio::awaitable<void> {
    asio::steady_timer t(c.socket.get_executor(), std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  const std::string payload = "payload";
  const std::string digest = platform::crypto::hex_lower(platform::crypto::sha256(payload));
  LoopbackUpstream peer(io, [&](Conn& c, const Req& r) -> asio::awaitable<bool> {
    const std::string& t = r.target;
    // Takes both the read of the memo at the start and the PUT that stores it at the end; the PUT
    // bodies are picked out of `seen` afterwards.
    if (t == "/sync/cursors") {
      co_await c.reply(200, "{}");
    } else if (t.starts_with("/simple/")) {
      // Cuts the name out of "/simple/p0/": 8 characters go in front and the closing slash at the
      // end, so 11 - 9 leaves "p0".
      const std::string name = t.substr(8, t.size() - 9);
      // Answered before the counters are touched, so the failing project takes no part in the
      // listing maximum.
      if (name == "broken") {
        co_await c.reply(404, "");
        co_return true;
      }
      max_listings = std::max(max_listings, ++open_listings);
      co_await pause(c);
      --open_listings;
      std::string files;
      // Three files for each project. "size":7 is the length of "payload" and has to match, as the
      // listed size caps the download.
      for (int i = 0; i < 3; ++i) {
        files +=
            fmt::format(R"({}{{"filename":"{}-1.{}.tar.gz","url":"/files/{}-1.{}.tar.gz","hashes":{{"sha256":"{}"}},)"
                        R"("size":7,"upload-time":"2020-01-01T00:00:00Z"}})",
                        i ? "," : "", name, i, name, i, digest);
      }
      std::vector<platform::Header> headers{{"Content-Type", "application/vnd.pypi.simple.v1+json"},
                                            {"ETag", "\"" + name + "\""}};
      co_await c.reply(200, fmt::format(R"({{"meta":{{"api-version":"1.1"}},"name":"{}","files":[{}]}})", name, files),
                       std::move(headers));
    } else if (t.starts_with("/files/") || (r.method == "POST" && t == "/legacy/")) {
      // Downloads and uploads share this counter, so the maximum covers both halves of a transfer.
      max_files = std::max(max_files, ++open_files);
      co_await pause(c);
      --open_files;
      if (r.method == "POST") ++uploads;
      co_await c.reply(200, r.method == "POST" ? std::string_view("") : std::string_view(payload));
    } else {
      co_await c.reply(404, "");
    }
    co_return true;
  });
  const auto spool = std::filesystem::temp_directory_path() / fmt::format("marlith-loop-{}", ::getpid());
  std::filesystem::create_directories(spool);
  SyncInputs in;
  in.args.src_base = peer.base();
  in.args.dst_base = peer.url("/");
  // Two file transfers and three projects at a time. The limits differ, so mixing them up would
  // show in the maxima below.
  in.args.concurrency = 2;
  in.args.package_concurrency = 3;
  in.args.no_progress = true;
  in.args.spool_dir = spool;
  in.mirror.include_package = {"p0", "p1", "broken", "p2", "p3", "p4"};
  in.mirror.exclude_newer = "";
  // Bounded at 60 seconds, so a permit that is never given back ends in a failure here instead of
  // hanging.
  auto result = testing::drive(io, run_sync(in), std::chrono::seconds(60));
  std::filesystem::remove_all(spool);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "1 package(s) failed to sync");
  // Five good projects with three files each; the 404 of the sixth stops none of them.
  EXPECT_EQ(uploads, 15);
  // Exactly 2: the limit is kept and also reached, so transfers do run side by side.
  EXPECT_EQ(max_files, 2);
  // At most 3 by the limit. At least 2 is demanded to show overlap, as reaching 3 at the same
  // moment depends on timing.
  EXPECT_LE(max_listings, 3);
  EXPECT_GE(max_listings, 2);
  // The memo store carries the five good projects.
  std::vector<std::string> stored;
  for (const auto& r : peer.seen)
    if (r.method == "PUT" && r.target == "/sync/cursors") stored.push_back(r.body);
  // The memo is stored once for the whole run, not once for each project.
  ASSERT_EQ(stored.size(), 1u);
  auto memo = parse_cursor_memo(stored[0]);
  ASSERT_TRUE(memo) << stored[0];
  EXPECT_EQ(memo->size(), 5u);
  // A project that failed gets no entry, so it leaves no cursor behind from this run.
  EXPECT_FALSE(memo->contains("broken"));
}

}  // namespace
}  // namespace marlith::sync

namespace marlith::sync {
namespace {

// The destination answers the preflight, then drops every connection: each project fails
// on its own, the memo store only warns, and the run reports the failed count.
TEST(SyncRunLoop, DestinationVanishingAfterThePreflight) {
  asio::io_context io;
  int cursor_reads = 0;
  LoopbackUpstream peer(io, [&](Conn& c, const Req& r) -> asio::awaitable<bool> {
    if (r.target.starts_with("/simple/")) {
      std::vector<platform::Header> headers{{"Content-Type", "application/vnd.pypi.simple.v1+json"}, {"ETag", "\"e\""}};
      // The projects have no files, so there is no transfer that could fail; the failures have to
      // come from the requests to the destination.
      co_await c.reply(200, R"({"meta":{"api-version":"1.1"},"name":"p","files":[]})", std::move(headers));
      co_return true;
    }
    if (r.target.starts_with("/advisories/")) {
      co_await c.reply(404, "");
      co_return true;
    }
    // The count goes up just for reads of the memo, as the tests before it short-circuit. The
    // first read is the preflight and succeeds; a later one is dropped like the rest.
    if (r.target == "/sync/cursors" && r.method == "GET" && cursor_reads++ == 0) {
      co_await c.reply(200, "{}");
      co_return true;
    }
    co_return false;  // gone: the connection closes unanswered
  });
  SyncInputs in;
  in.args.src_base = peer.base();
  in.args.dst_base = peer.url("");
  in.args.no_progress = true;
  in.mirror.include_package = {"a", "b", "c"};
  in.mirror.exclude_newer = "";
  auto result = testing::drive(io, run_sync(in), std::chrono::seconds(60));
  ASSERT_FALSE(result);
  // Each of the three projects is counted for itself; the first failure doesn't end the run.
  EXPECT_EQ(result.error().message(), "3 package(s) failed to sync");
  std::size_t puts = 0;
  for (const auto& r : peer.seen) puts += r.method == "PUT";
  // A lower bound, since a PUT that is tried again is counted again. The error above is still the
  // project count, so the lost memo didn't replace it.
  EXPECT_GE(puts, 1u);  // tried, warned about, not fatal
}

}  // namespace
}  // namespace marlith::sync

namespace marlith::sync {
namespace {

// Reconcile of one mirrored project: the source listing and the destination's view as
// JSON file lists; every file is already on the destination, so only yank and status
// requests are sent, one after the other.
TEST(SyncReconcile, YanksAndStatusFollowTheSource) {
  struct Case {
    std::string name;
    std::string source_files, source_status;  // JSON members
    std::string view_files, view_status;
    std::vector<std::string> requests;  // "METHOD target body"
    // Whether sync_package succeeds, and on the next line whether that success carries a cursor.
    // The two are separate: a run can succeed and still return no cursor.
    bool ok;
    bool cursor;
    // Counts yank and un-yank requests together, since both go to a target ending in "/yank".
    int fail_nth_yank = 0;          // 1-based; 0: none fails
    std::string origin = "mirror";  // the destination's claim
    std::string error = "1 error(s) syncing 'demo'";
  };
  // Digest and URL are the same for each file, so the listings differ just in file names and yank
  // state.
  const std::string d = fmt::format(R"("hashes":{{"sha256":"{}"}},"url":"/f")", std::string(64, 'a'));
  auto file = [&](std::string name, std::string yanked) {
    return fmt::format(R"({{"filename":"{}",{},"yanked":{}}})", name, d, yanked);
  };
  // The yanked member as JSON: false, a bare true, or a string giving the reason.
  const std::string a = file("demo-1.0.tar.gz", "false"), a_bad = file("demo-1.0.tar.gz", R"("bad")"),
                    a_true = file("demo-1.0.tar.gz", "true"), b = file("demo-1.1.tar.gz", "false"),
                    b_true = file("demo-1.1.tar.gz", "true"), c = file("demo-1.2.tar.gz", "false");
  // A reason that goes away is sent as a new yank with an empty body, hence the entry ending in a
  // space. While either side is quarantined no yank is sent, though the held file's yank differs
  // from the source; if the destination was the quarantined one, no cursor comes back either. When
  // the second un-yank fails the third isn't sent, but the status still is, and the package fails.
  const std::vector<Case> cases{
      {"removed upstream",
       a,
       "",
       a + "," + b,
       "",
       {"POST /files/demo/demo-1.1.tar.gz/yank removed upstream"},
       true,
       true},
      {"reason arrives", a_bad, "", a_true, "", {"POST /files/demo/demo-1.0.tar.gz/yank bad"}, true, true},
      {"reason goes", a_true, "", a_bad, "", {"POST /files/demo/demo-1.0.tar.gz/yank "}, true, true},
      {"un-yanked", a, "", a_true, "", {"DELETE /files/demo/demo-1.0.tar.gz/yank "}, true, true},
      {"archived arrives",
       a,
       R"({"status":"archived","reason":"old"})",
       a,
       "",
       {R"(POST /project/demo/status {"status":"archived","reason":"old"})"},
       true,
       true},
      {"deprecated goes", a, "", a, R"({"status":"deprecated"})", {"DELETE /project/demo/status "}, true, true},
      {"active is no status", a, R"({"status":"active","reason":"x"})", a, "", {}, true, true},
      {"source quarantined",
       a,
       R"({"status":"quarantined"})",
       a_true,
       "",
       {R"(POST /project/demo/status {"status":"quarantined"})"},
       true,
       true},
      {"destination quarantined",
       a,
       "",
       a_true,
       R"({"status":"quarantined"})",
       {"DELETE /project/demo/status "},
       true,
       false},
      {"second yank fails",
       a + "," + b + "," + c,
       R"({"status":"archived"})",
       a_true + "," + b_true + "," + file("demo-1.2.tar.gz", "true"),
       "",
       {"DELETE /files/demo/demo-1.0.tar.gz/yank ", "DELETE /files/demo/demo-1.1.tar.gz/yank ",
        R"(POST /project/demo/status {"status":"archived"})"},
       false,
       false,
       2},
      // A project the destination holds as private: no copy, yank or status request, for
      // a source that lists other files and quarantines it, or only drops a file.
      {"private, source quarantined",
       c,
       R"({"status":"quarantined"})",
       a + "," + b,
       "",
       {},
       false,
       false,
       0,
       "private",
       "the destination holds 'demo' as a private package; a mirror sync changes none of its files, yanks or "
       "status. Leave it out of the mirror, or settle the ownership conflict on the destination first — remove its "
       "files and run `marlith origin release demo` there. A deleted file leaves its .tombstone behind, which holds "
       "the claim too: remove everything under packages/demo/ on the destination's storage but .origin."},
      {"private, file gone upstream",
       a + "," + c,
       "",
       a + "," + b,
       R"({"status":"deprecated"})",
       {},
       false,
       false,
       0,
       "private",
       "the destination holds 'demo' as a private package; a mirror sync changes none of its files, yanks or "
       "status. Leave it out of the mirror, or settle the ownership conflict on the destination first — remove its "
       "files and run `marlith origin release demo` there. A deleted file leaves its .tombstone behind, which holds "
       "the claim too: remove everything under packages/demo/ on the destination's storage but .origin."},
      {"unclaimed",
       a,
       R"({"status":"archived"})",
       a,
       "",
       {R"(POST /project/demo/status {"status":"archived"})"},
       true,
       true,
       0,
       "unclaimed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    asio::io_context io;
    int yanks = 0;
    std::vector<std::string> sent;
    LoopbackUpstream peer(io, [&](Conn& conn, const Req& r) -> asio::awaitable<bool> {
      // Both sides are served in the same shape; an empty status leaves the project-status member
      // out altogether.
      auto page = [](const std::string& files, const std::string& status) {
        return fmt::format(R"({{"meta":{{"api-version":"1.1"}},"name":"demo","files":[{}]{}}})", files,
                           status.empty() ? "" : R"(,"project-status":)" + status);
      };
      if (r.target == "/simple/demo/") {
        std::vector<platform::Header> h{{"Content-Type", "application/vnd.pypi.simple.v1+json"}, {"ETag", "\"t\""}};
        co_await conn.reply(200, page(k.source_files, k.source_status), std::move(h));
      } else if (r.target == "/sync/local-index/demo") {
        // The destination tells its claim on the project through this header; "private" there must
        // stop each change.
        std::vector<platform::Header> h{{"x-marlith-origin", k.origin}};
        co_await conn.reply(200, page(k.view_files, k.view_status), std::move(h));
      } else {
        // Whatever isn't one of the two listings is a change to the destination, so `sent` holds
        // just those, in order.
        sent.push_back(r.method + " " + r.target + " " + r.body);
        const bool yank = r.target.ends_with("/yank");
        // The count goes up for yank requests alone, as && skips it for others. It starts at 1, so
        // a case with 0 never matches. The failed request stands once in the expected list, so a
        // 500 here isn't tried again.
        const bool failing = yank && ++yanks == k.fail_nth_yank;
        co_await conn.reply(failing ? 500 : 204, failing ? "broken" : "");
      }
      co_return true;
    });
    // No spool directory, address policy or permits are set, unlike in Fixture: each listed file
    // is already held, or the project is private, so nothing gets copied.
    SyncRun run;
    run.source_base = peer.base();
    run.destination_base = peer.base();
    run.admin_user = "admin";
    run.admin_pass = "pw";
    platform::HttpClientOptions options;
    options.user_agent = "test";
    auto client = *platform::HttpClient::create(io.get_executor(), std::move(options));
    SyncProgress progress;
    const std::string upload = peer.url("/legacy/");
    const config::PackageSpec spec{"demo", {}};
    auto got = testing::drive(io, sync_package(client, run, upload, spec, std::nullopt, progress));
    // Checked before the result, so a failing case still shows which requests went out.
    EXPECT_EQ(sent, k.requests);
    ASSERT_EQ(got.has_value(), k.ok) << (got ? "" : got.error().to_string());
    // `got` is a result holding an optional: the outer check above was for success, this one is
    // for the cursor inside.
    if (got) EXPECT_EQ(got->has_value(), k.cursor);
    else EXPECT_EQ(got.error().message(), k.error);
  }
}

}  // namespace
}  // namespace marlith::sync
