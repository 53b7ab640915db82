// The pypicloud source: API addresses, the strict documents, the time conversion, and
// the two listing requests against a loopback fake speaking the package API.
#include "sync/pypicloud.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "../proxy/loopback_upstream.hpp"
#include "platform/log.hpp"
#include "support/run.hpp"

namespace marlith::sync::pypicloud {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using marlith::testing::LoopbackUpstream;
using Conn = LoopbackUpstream::Conn;
using Req = LoopbackUpstream::Request;

// Text log lines, gathered while the value lives.
class Logs {
 public:
  // The log is process-wide, so whatever was installed before is dropped first. The sink keeps a
  // pointer to this object, which therefore has to stay where it is until the destructor has run.
  Logs() {
    log::reset_for_tests();
    EXPECT_TRUE(log::install_with({.filter = std::string("trace")},
                                  log::Sink{[this](std::string_view b) {
                                              std::lock_guard lock(mutex_);
                                              text_ += b;
                                            },
                                            [] { return std::chrono::system_clock::now(); }}));
  }
  // The reset runs before the members are destroyed, so the sink is gone by the time its mutex and
  // text are.
  ~Logs() { log::reset_for_tests(); }
  // Returns a copy made under the lock, so the caller can search it while further lines arrive.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Works on one snapshot from text(), which takes the lock itself; holding the mutex here as well
  // would deadlock, as it is not recursive. The search moves on by one character, so overlapping
  // matches count too.
  std::size_t count(std::string_view needle) {
    auto all = text();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(PypicloudUrl, PathsFromRoots) {
  struct Case {
    std::string_view root;
    std::vector<std::string> segments;
    bool listing;
    std::string_view url;
  };
  // A root gives the same address with or without its trailing slash, and its query and fragment
  // are dropped. A listing address ends in a slash and a file address does not. Each segment is
  // percent-encoded as a whole, so the slash in "a/b" becomes %2F and cannot open another path
  // level.
  const std::vector<Case> cases{
      {"https://h/repo", {}, true, "https://h/repo/api/package/"},
      {"https://h/repo/", {}, true, "https://h/repo/api/package/"},
      {"https://h/repo/?q=1#frag", {}, true, "https://h/repo/api/package/"},
      {"https://h", {}, true, "https://h/api/package/"},
      {"https://h/", {}, false, "https://h/api/package"},
      {"https://h/repo/", {"demo"}, true, "https://h/repo/api/package/demo/"},
      {"https://h/repo/", {"demo", "demo-1.0.tar.gz"}, false, "https://h/repo/api/package/demo/demo-1.0.tar.gz"},
      {"http://h:8080/r", {"a/b", "x y?#"}, false, "http://h:8080/r/api/package/a%2Fb/x%20y%3F%23"},
  };
  for (const auto& c : cases) {
    auto got = c.listing ? pypicloud_listing_url(c.root, c.segments) : pypicloud_url(c.root, c.segments);
    ASSERT_TRUE(got) << c.root << ": " << got.error().to_string();
    EXPECT_EQ(got->buffer(), c.url) << c.root;
  }
  // Two different refusals: a mailto address parses as a URL but has no path to extend, while the
  // second text does not parse at all and so carries the parser's own error as its cause.
  auto mail = pypicloud_url("mailto:ops@example.com", {});
  ASSERT_FALSE(mail);
  EXPECT_EQ(mail.error().message(), "pypicloud URL cannot be a base: 'mailto:ops@example.com'");
  auto junk = pypicloud_url("not a url", {});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "invalid pypicloud URL 'not a url'");
  EXPECT_FALSE(junk.error().causes().empty());
}

TEST(PypicloudDocuments, NamesAndRecordsDecodeStrictly) {
  // Decoding leaves the names as they are: "Demo_Pkg" is not normalised and "a b" is not rejected,
  // since that is left to the project listing. Unknown members are skipped whatever they hold, and
  // trailing whitespace is allowed.
  auto names = decode_package_names(" {\"packages\":[\"Demo_Pkg\",\"a b\",\"x\"],\"other\":{\"k\":[1]}}\r\n\t");
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(*names, (std::vector<std::string>{"Demo_Pkg", "a b", "x"}));
  EXPECT_TRUE(decode_package_names(R"({"packages":[]})"));
  // In turn: the member is missing, text follows the document, an element is not a string, the
  // member name differs in case, the member appears twice, and the top level is an array.
  for (std::string_view bad : {"{}", R"({"packages":[]} x)", R"({"packages":[1]})", R"({"Packages":[]})",
                               R"({"packages":[],"packages":[]})", "[]"}) {
    EXPECT_FALSE(decode_package_names(bad)) << bad;
  }

  // The three records cover a value that is present, null and left out. Null and left out decode
  // alike, as absent. The hash is given under its hyphenated name here, and a time before 1970 is
  // still a valid integer.
  auto records = decode_package_records(
      R"({"packages":[{"name":"demo","filename":"demo-1.0.tar.gz","last_modified":-5,"x":null,)"
      R"("metadata":{"hash-sha256":"ab","requires_python":">=3.8","uploader":null,"extra":[1]}},)"
      R"({"name":"demo","filename":"demo-1.1.tar.gz","last_modified":null,"metadata":null},)"
      R"({"name":"demo","filename":"demo-1.2.tar.gz"}]})");
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), 3u);
  const auto& first = (*records)[0];
  EXPECT_EQ(first.last_modified, -5);
  ASSERT_TRUE(first.metadata);
  EXPECT_EQ(first.metadata->hash_sha256, "ab");
  EXPECT_EQ(first.metadata->requires_python, ">=3.8");
  EXPECT_FALSE(first.metadata->uploader);
  EXPECT_FALSE((*records)[1].last_modified);
  EXPECT_FALSE((*records)[1].metadata);
  EXPECT_FALSE((*records)[2].metadata);

  // Left open on purpose: each use below appends the rest of the record and the closing brackets.
  const std::string record = R"({"packages":[{"name":"demo","filename":"f",)";
  // Metadata in its positional form: the values in field order, the missing ones absent.
  auto positional = decode_package_records(record + R"("metadata":["ab"]}]})");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ((*positional)[0].metadata, (MetadataRecord{"ab", std::nullopt, std::nullopt}));
  // The time must be a plain integer that fits 64 bits: 1e3 is refused although it equals 1000,
  // and 9223372036854775808 is one past the largest value. The two spellings of the hash name are
  // one field, so giving both is a duplicate, like a repeated uploader or name. A missing name and
  // a "packages" that is not an array fail the whole document.
  for (std::string bad :
       {record + R"("last_modified":1.5}]})", record + R"("last_modified":1e3}]})",
        record + R"("last_modified":9223372036854775808}]})", record + R"("last_modified":"1"}]})",
        record + R"("metadata":{"hash_sha256":"a","hash-sha256":"b"}}]})",
        record + R"("metadata":{"uploader":"a","uploader":"b"}}]})", record + R"("metadata":{"uploader":7}}]})",
        record + R"("metadata":[1]}]})", record + R"("name":"again"}]})",
        std::string(R"({"packages":[{"filename":"f"}]})"), std::string(R"({"packages":{}})")}) {
    EXPECT_FALSE(decode_package_records(bad)) << bad;
  }
}

TEST(PypicloudTime, WholeSecondsAsUtcText) {
  // The first three rows after the epoch order are the edges: 253402300799 is the last second of
  // year 9999 and -62167219200 the first second of year 0, the span that fits a four-digit year
  // without a sign.
  const std::vector<std::pair<std::int64_t, std::string_view>> good{{0, "1970-01-01T00:00:00Z"},
                                                                    {253402300799, "9999-12-31T23:59:59Z"},
                                                                    {-62167219200, "0000-01-01T00:00:00Z"},
                                                                    {1700000000, "2023-11-14T22:13:20Z"}};
  for (const auto& [secs, text] : good) {
    auto got = upload_time_text(secs);
    ASSERT_TRUE(got) << secs;
    EXPECT_EQ(*got, text);
  }
  // There are two stages with their own messages. Times from -377705116800 to 253402300799 pass
  // the range check, but those below -62167219200 fall in negative years and fail when the text is
  // made. At the upper end both stages stop at the same second, so 253402300800 is already refused
  // by the first.
  for (auto [secs, message] :
       std::vector<std::pair<std::int64_t, std::string_view>>{{253402300800, "invalid pypicloud last_modified"},
                                                              {-377705116801, "invalid pypicloud last_modified"},
                                                              {-62167219201, "formatting pypicloud last_modified"},
                                                              {-377705116800, "formatting pypicloud last_modified"}}) {
    auto got = upload_time_text(secs);
    ASSERT_FALSE(got) << secs;
    EXPECT_EQ(got.error().message(), message);
  }
}

// A run whose source is the loopback fake mounted at /repo.
struct Fixture {
  // Tests declare the fixture before the fake and the client, so the loop is destroyed after both
  // of them.
  asio::io_context io;
  // The credentials are tied to the scheme, host and port of the fake, which must match the source
  // address for them to be sent. The port is known only once the fake exists, hence the parameter.
  SyncRun run_for(const LoopbackUpstream& fake) {
    SyncRun run;
    run.source_base = fake.url("/repo/");
    run.source_kind = SourceKind::Pypicloud;
    run.as_private = true;
    run.source_auth = SourceAuth{"http", "127.0.0.1", fake.port(), "mig", "s3cret"};
    return run;
  }
  // The client gets the executor of the same loop as the fake, so a single thread driving that
  // loop serves both ends of the exchange.
  platform::HttpClient client() {
    platform::HttpClientOptions o;
    o.user_agent = "test";
    return *platform::HttpClient::create(io.get_executor(), std::move(o));
  }
};

TEST(PypicloudProjects, ValidNamesInOrderAndOneWarningPerBadName) {
  Fixture fx;
  Logs logs;
  // Any other target gets a 404, so a wrongly built address shows up as a failed listing.
  LoopbackUpstream fake(fx.io, [](Conn& c, const Req& r) -> asio::awaitable<bool> {
    if (r.target != "/repo/api/package/") co_await c.reply(404, "");
    else co_await c.reply(200, R"({"packages":["Demo_Pkg","has blank","x","x!y"],"more":1})");
    co_return true;
  });
  auto run = fx.run_for(fake);
  auto client = fx.client();
  auto names = marlith::testing::drive(fx.io, list_pypicloud_projects(client, run));
  ASSERT_TRUE(names) << names.error().to_string();
  // "Demo_Pkg" comes out normalised as "demo-pkg" and the source's order is kept. "has blank" and
  // "x!y" are dropped with one warning each, so one bad name does not stop the run.
  EXPECT_EQ(*names, (std::vector<std::string>{"demo-pkg", "x"}));
  // The extra member "more" is ignored and does not lead to a second request.
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].header("Authorization"), "Basic bWlnOnMzY3JldA==");
  EXPECT_EQ(logs.count("pypicloud returned an invalid project name; skipping"), 2u);
  EXPECT_NE(logs.text().find("has blank"), std::string::npos);
}

TEST(PypicloudProjects, SizeLimitAnnouncedOrStreamed) {
  // A document padded with trailing blanks to an exact length.
  auto padded = [](std::size_t total) {
    std::string body = R"({"packages":["x"]})";
    body.resize(total, ' ');
    return body;
  };
  struct Case {
    std::size_t size;
    bool announce;
    bool ok;
  };
  // The limit itself is allowed: 67108864 bytes pass and 67108865 fail. Both sizes are tried each
  // way because an announced length can be refused up front, while a streamed one has to be
  // counted as it arrives.
  for (const auto& c : std::vector<Case>{{kListingLimit, true, true},
                                         {kListingLimit + 1, true, false},
                                         {kListingLimit, false, true},
                                         {kListingLimit + 1, false, false}}) {
    Fixture fx;
    // The handler refers to this text, so it has to outlive both the listing and the extra loop
    // time below.
    const std::string body = padded(c.size);
    LoopbackUpstream fake(fx.io, [&](Conn& conn, const Req&) -> asio::awaitable<bool> {
      if (c.announce) {
        co_await conn.reply(200, body);
        co_return true;
      }
      // With no length and no chunking, the end of the body is marked only by the close of the
      // connection.
      co_await conn.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      co_await conn.write(body);
      co_return false;
    });
    auto run = fx.run_for(fake);
    auto client = fx.client();
    auto names = marlith::testing::drive(fx.io, list_pypicloud_projects(client, run));
    // The refused transfer is closed from the loop: let it end before the peer goes.
    fx.io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(names.has_value(), c.ok) << c.size << " " << c.announce;
    if (!names) {
      // Both ways of going over the limit end in the same message.
      EXPECT_EQ(names.error().message(), "pypicloud project discovery: response exceeds 67108864 bytes");
    }
  }
}

TEST(PypicloudProjects, AnEmptyObjectIsNotThePackageApi) {
  Fixture fx;
  LoopbackUpstream fake(fx.io, [](Conn& c, const Req&) -> asio::awaitable<bool> {
    // This is a 200 with valid JSON, so only the missing "packages" member gives it away. Taking
    // it for an empty source would let a wrong address or login look like a run with nothing to
    // do.
    co_await c.reply(200, "{}");
    co_return true;
  });
  auto run = fx.run_for(fake);
  auto client = fx.client();
  auto names = marlith::testing::drive(fx.io, list_pypicloud_projects(client, run));
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(),
            "pypicloud project discovery: source did not return pypicloud package JSON (check --source-kind and "
            "credentials)");
}

TEST(PypicloudListing, RecordsBecomeFileEntries) {
  Fixture fx;
  Logs logs;
  const std::string digest(64, 'c');
  LoopbackUpstream fake(fx.io, [&](Conn& c, const Req& r) -> asio::awaitable<bool> {
    std::vector<platform::Header> tag{{"ETag", "\"v1\""}};
    // The names "Demo_Pkg", "demo.pkg" and "demo-pkg" all normalise to the project asked for, so
    // none of the records counts as belonging to another package. The records differ in what they
    // lack: the second has only blanks for its hash and uploader, the third has blanks around its
    // hash and no uploader.
    co_await c.reply(
        200,
        fmt::format(
            R"({{"packages":[)"
            R"({{"name":"Demo_Pkg","filename":"demo_pkg-1.0.tar.gz","last_modified":0,)"
            R"("metadata":{{"hash_sha256":"{}","requires-python":">=3.9","uploader":"ann"}}}},)"
            R"({{"name":"demo.pkg","filename":"demo pkg 2.whl","metadata":{{"uploader":"  ","hash_sha256":"  "}}}},)"
            R"({{"name":"demo-pkg","filename":"c.zip","metadata":{{"hash_sha256":" {} "}}}}]}})",
            digest, digest),
        std::move(tag));
    (void)r;
    co_return true;
  });
  auto run = fx.run_for(fake);
  auto client = fx.client();
  // The tag from an earlier run is sent along as a condition. The fake answers 200 with a new tag,
  // so a full listing comes back and carries "v1".
  auto got = marlith::testing::drive(fx.io, list_pypicloud_package(client, run, "demo-pkg", "\"v0\""));
  ASSERT_TRUE(got) << got.error().to_string();
  auto* listing = std::get_if<Listing>(&*got);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->etag, "\"v1\"");
  ASSERT_EQ(listing->files.size(), 3u);
  const auto& a = listing->files[0];
  EXPECT_EQ(a.filename, "demo_pkg-1.0.tar.gz");
  // The address is built from the requested project name and the file name, not from the record's
  // own spelling "Demo_Pkg".
  EXPECT_EQ(a.url, fake.url("/repo/api/package/demo-pkg/demo_pkg-1.0.tar.gz"));
  EXPECT_EQ(a.hashes.at("sha256"), digest);
  EXPECT_EQ(a.requires_python, ">=3.9");
  // Zero is a real time here, the epoch, and must not be mistaken for an absent one.
  EXPECT_EQ(a.upload_time, "1970-01-01T00:00:00Z");
  EXPECT_FALSE(a.yanked.is_yanked());
  EXPECT_FALSE(a.size);
  EXPECT_EQ(listing->files[1].url, fake.url("/repo/api/package/demo-pkg/demo%20pkg%202.whl"));
  // A hash of blanks alone counts as no hash, so nothing is recorded that a download could only
  // fail to match.
  EXPECT_TRUE(listing->files[1].hashes.empty());
  EXPECT_FALSE(listing->files[1].upload_time);
  // A hash that holds more than blanks is passed on unchanged, blanks included: the blank test
  // does not trim the value.
  EXPECT_EQ(listing->files[2].hashes.at("sha256"), " " + digest + " ");

  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].target, "/repo/api/package/demo-pkg/");
  EXPECT_EQ(fake.seen[0].header("If-None-Match"), "\"v0\"");
  EXPECT_TRUE(fake.seen[0].header("Authorization"));
  // The warning comes once for the package with the totals in it, not once per file. The uploader
  // made of blanks counts as unmarked like the missing one, which gives 1 tagged and 2 unmarked.
  EXPECT_EQ(logs.count("pypicloud package has artifacts without uploader metadata"), 1u);
  EXPECT_NE(logs.text().find("uploader_tagged=1"), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("unmarked=2"), std::string::npos);
}

TEST(PypicloudListing, AnswersAndRefusals) {
  struct Case {
    int status;
    std::string body;
    std::vector<platform::Header> headers;
    std::string outcome;  // "not_modified", "not_found", "listing", or a part of the error
  };
  const std::string one = R"({"packages":[{"name":"demo","filename":"demo-1.0.tar.gz"}]})";
  // Statuses 304 and 404 are ordinary outcomes and not errors. The 403 body is quoted in the error
  // with its escape character spelled out, so a source cannot send control sequences to a
  // terminal. One record with a foreign or invalid name, or with a bad time, fails the whole
  // listing instead of being skipped.
  const std::vector<Case> cases{
      {304, "", {}, "not_modified"},
      {404, "gone", {}, "not_found"},
      {403, "no\x1b[2Kway", {}, "pypicloud package listing [403 Forbidden]: no\\u{1b}[2Kway"},
      {200, one, {{"ETag", "\"caf\xc3\xa9\""}}, "listing"},
      {200,
       R"({"packages":[{"name":"other","filename":"f"}]})",
       {},
       "pypicloud returned package 'other' while listing 'demo'; refusing to cross package ownership"},
      {200,
       R"({"packages":[{"name":"bad name","filename":"f"}]})",
       {},
       "pypicloud returned invalid package name 'bad name'"},
      {200,
       R"({"packages":[{"name":"demo","filename":"f","last_modified":253402300800}]})",
       {},
       "invalid pypicloud last_modified"},
      {200,
       R"({"packages":[{"name":"demo","filename":"f","last_modified":1.0}]})",
       {},
       "pypicloud package listing: source did not return pypicloud package JSON"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    LoopbackUpstream fake(fx.io, [&](Conn& conn, const Req&) -> asio::awaitable<bool> {
      co_await conn.reply(c.status, c.body, c.headers);
      co_return true;
    });
    auto run = fx.run_for(fake);
    auto client = fx.client();
    auto got = marlith::testing::drive(fx.io, list_pypicloud_package(client, run, "demo", std::nullopt));
    // Without a known tag the request must be unconditional, or the source could answer 304 with
    // nothing stored to fall back on.
    EXPECT_FALSE(fake.seen.at(0).header("If-None-Match"));
    if (c.outcome == "not_modified") {
      ASSERT_TRUE(got);
      EXPECT_TRUE(std::holds_alternative<NotModified>(*got));
    } else if (c.outcome == "not_found") {
      ASSERT_TRUE(got);
      EXPECT_TRUE(std::holds_alternative<NotFound>(*got));
    } else if (c.outcome == "listing") {
      ASSERT_TRUE(got) << got.error().to_string();
      // The unusable tag is dropped and the files are kept, so a bad header costs only the
      // condition on a later request.
      auto& listing = std::get<Listing>(*got);
      EXPECT_EQ(listing.files.size(), 1u);
      EXPECT_FALSE(listing.etag);  // a byte above 126
    } else {
      ASSERT_FALSE(got) << c.outcome;
      // The expected text is only a part, since the full text of an error may also hold its
      // causes.
      EXPECT_NE(got.error().to_string().find(c.outcome), std::string::npos) << got.error().to_string();
    }
  }
}

}  // namespace
}  // namespace marlith::sync::pypicloud
