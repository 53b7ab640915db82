/*
 * Checks how the read path turns request headers and stored documents into answers: negotiation,
 * ETags, gzip copies, 304s, error answers, artifact cache headers and the external base URL. Most
 * tests walk a table, build fresh headers or a fresh response for a row and compare the result
 * exactly, with header fields in order; a trace in many of the loops names the row that failed.
 * Gzip results are checked by calling zlib directly here, so the expected lengths do not come from
 * the code under test. Where a log event is expected, a LogCapture is created before the call,
 * because it sees only events written while it lives.
 */
#include "app/read_answers.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "app/read_path_fixture.hpp"
#include "storage/storage.hpp"

namespace marlith {
namespace {

using testing::body_text;
using testing::fields;
using testing::headers;
using testing::LogCapture;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Window bits of 15 + 16 make zlib expect a gzip wrapper instead of a zlib one. The output buffer
// is a fixed 1 MiB and inflate is called once, so a body that unpacks to more than that does not
// reach Z_STREAM_END and fails the expectation.
std::string gunzip(std::string_view z) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

// The length of the level-6 gzip member of `body`, computed here independently.
std::size_t gzip_len(std::string_view body) {
  // These settings have to give the same length as gzip_for_cache, since the boundary test
  // compares the two sizes byte for byte. Changing the level or the memory level on one side only
  // would break that comparison.
  z_stream t{};
  EXPECT_EQ(deflateInit2(&t, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // compressBound allows for the shorter zlib wrapper; the extra 64 bytes leave room for the gzip
  // header and trailer, so that one Z_FINISH call can complete.
  std::string z(compressBound(body.size()) + 64, '\0');
  t.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  t.avail_in = static_cast<uInt>(body.size());
  t.next_out = reinterpret_cast<Bytef*>(z.data());
  t.avail_out = static_cast<uInt>(z.size());
  EXPECT_EQ(deflate(&t, Z_FINISH), Z_STREAM_END);
  std::size_t n = t.total_out;
  deflateEnd(&t);
  return n;
}

// The standard fixes the output sequence of mt19937, so a given seed yields the same bytes on
// every run and platform. The cast keeps the low 8 bits of each number.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(SimpleFormat, AcceptIsTestedBySubstring) {
  struct Case {
    std::optional<std::string_view> accept;
    bool json;
  };
  // Quality values play no part: `application/json;q=0` still selects JSON, and so does a JSON
  // type listed beside text/html. A wildcard does not select it. A value holding the byte 0x80 or
  // 0x01 counts as no match even though the type name is in it, while a tab is accepted.
  const Case cases[] = {
      {std::nullopt, false},
      {"application/vnd.pypi.simple.v1+json", true},
      {"text/html, application/vnd.pypi.simple.v1+json", true},
      {"application/vnd.pypi.simple.v1+json;q=0.1, text/html", true},
      {"application/json;q=0", true},
      {"application/vnd.pypi.simple.v1+html", false},
      {"application/vnd.pypi.simple.latest+json", false},
      {"text/html", false},
      {"*/*", false},
      {"", false},
      {"application/json\x80", false},
      {"application/json\x01", false},
      {"application/json\t", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept.value_or("(absent)"));
    http::Headers h;
    // A row with nullopt sends no Accept header at all, which is a different input from the row
    // with an empty value.
    if (c.accept) h.add("Accept", *c.accept);
    EXPECT_EQ(negotiate_simple_format(h), c.json);
  }
}

TEST(IfNoneMatch, MatchesTagsAnywhereInTheValue) {
  // 64 characters inside quotes, the same shape as the tags body_etag returns.
  const std::string tag = "\"" + std::string(64, 'a') + "\"";
  const std::string other = "\"" + std::string(64, 'b') + "\"";
  struct Case {
    std::optional<std::string> value;
    bool hit;
  };
  // A star matches only when it is the whole value apart from surrounding spaces, so `*x` misses.
  // A tag matches behind a weak `W/` prefix or after another tag in a list. The last row contains
  // the right tag but also non-ASCII bytes, and that makes the whole value a miss.
  const Case cases[] = {
      {std::nullopt, false}, {tag, true},        {"  *  ", true},
      {"*x", false},         {"W/" + tag, true}, {other + ", " + tag, true},
      {other, false},        {"", false},        {tag + "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    http::Headers h;
    if (c.value) h.add("If-None-Match", *c.value);
    std::string_view tags[] = {tag};
    EXPECT_EQ(if_none_match_hits(h, tags), c.hit);
  }
}

TEST(BodyEtag, IsTheQuotedSha256) {
  // The well-known digests of the empty input and of `abc`, in lowercase hex. The quotes are part
  // of the returned tag, so it can go into a header as it is, and an empty body has a tag too.
  EXPECT_EQ(body_etag(""), "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  EXPECT_EQ(body_etag("abc"), "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
}

TEST(GzipForCache, KeptFromOneKibibyteWhenAtMostNinetyPercent) {
  // 1023 equal letters would shrink to almost nothing, so only the minimum size can be the reason
  // for refusing them.
  EXPECT_FALSE(gzip_for_cache(std::string(1023, 'a')));
  auto small = gzip_for_cache(std::string(1024, 'a'));
  ASSERT_TRUE(small);
  EXPECT_EQ(gunzip(small->body), std::string(1024, 'a'));
  // The copy's tag is the hash of the compressed bytes, not of the page, so the two
  // representations of one document carry different tags.
  EXPECT_EQ(small->etag, body_etag(small->body));
  EXPECT_FALSE(gzip_for_cache(random_bytes(4096, 1))) << "incompressible bytes are not stored twice";

  // Bodies of random bytes followed by a run of one letter: their gzip length grows
  // with the random part, so some lie exactly on the 90 % line and just above it.
  bool at_line = false, above_line = false;
  // These lengths are multiples of 100, so 90 % of each is a whole number and a gzip length can
  // hit it exactly: for 2000 bytes the line is 1800, and 1801 is the first length above it.
  for (std::size_t len : {2000u, 3000u, 4000u}) {
    std::string noise = random_bytes(len, 7);
    // The random part grows one byte at a time from 85 % to just under 95 % of the length, 1700 to
    // 1899 bytes for a body of 2000. The flags carry over between lengths, so the sweep ends once
    // both boundary cases have been seen.
    for (std::size_t r = len * 85 / 100; r < len * 95 / 100 && !(at_line && above_line); ++r) {
      std::string body = noise.substr(0, r) + std::string(len - r, 'x');
      auto copy = gzip_for_cache(body);
      std::size_t gz_len = gzip_len(body);
      if (copy) {
        EXPECT_EQ(copy->body.size(), gz_len);
      }
      // Multiplying both sides avoids the rounding of an integer division: 1801 * 100 / 2000 would
      // give 90 and look as if it were on the line.
      if (gz_len * 100 == len * 90) {
        at_line = true;
        EXPECT_TRUE(copy) << "exactly 90 % is kept";
      } else if (gz_len * 100 == len * 90 + 100) {
        above_line = true;
        EXPECT_FALSE(copy) << "one byte over 90 % is not kept";
      } else {
        EXPECT_EQ(copy.has_value(), gz_len * 100 <= len * 90);
      }
    }
  }
  // Without this check the test could pass although no body ever reached the boundary, for example
  // after a zlib with slightly different output sizes came into use.
  EXPECT_TRUE(at_line && above_line) << "no body landed on the line; pick other lengths";
}

// Holds one document with a gzip copy and one without. `big` is about 8 KB of near-identical
// links, which is over the minimum size and compresses well; the plain page has 13 bytes and is
// too short to get a copy.
class IndexResponseTest : public ::testing::Test {
 protected:
  const std::string big = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "<a href=\"/simple/project-" + std::to_string(i) + "/\">p</a><br/>";
    return s;
  }();
  // Members are initialised in the order they are declared, so `big` has to stay above this line.
  const CachedIndex zipped = build_cached_index(big);
  const CachedIndex plain = build_cached_index("<html></html>");
};

TEST_F(IndexResponseTest, ChoosesRepresentationAndAnswers304) {
  // A fatal assertion, because the gzip tag and body are dereferenced further down and exist only
  // if a copy was built.
  ASSERT_TRUE(zipped.gzip_body);
  ASSERT_FALSE(plain.gzip_body);
  const std::string& tag = *zipped.etag;
  const std::string& gz_tag = *zipped.gzip_etag;
  struct Case {
    const char* label;
    const CachedIndex* doc;
    std::optional<std::string> accept_encoding;
    std::optional<std::string> if_none_match;
    unsigned status;
    bool gzip;
  };
  // Accept-Encoding picks the representation, and the validator is then weighed against it. A
  // client that accepts gzip gets a 304 for either tag, and that 304 carries the gzip tag. A
  // client that does not accept gzip gets a full 200 when it presents the gzip tag, because that
  // tag names a form it cannot be sent.
  const Case cases[] = {
      {"no Accept-Encoding", &zipped, std::nullopt, std::nullopt, 200, false},
      {"gzip accepted", &zipped, "gzip, deflate, br", std::nullopt, 200, true},
      {"gzip with q=0 still counts", &zipped, "gzip;q=0", std::nullopt, 200, true},
      {"identity", &zipped, "identity", std::nullopt, 200, false},
      {"plain tag, plain body", &zipped, std::nullopt, tag, 304, false},
      {"gzip tag, gzip body", &zipped, "gzip", gz_tag, 304, true},
      {"cached plain, now accepts gzip", &zipped, "gzip", tag, 304, true},
      {"gzip tag but gzip not accepted", &zipped, std::nullopt, gz_tag, 200, false},
      {"star", &zipped, "gzip", " * ", 304, true},
      {"weak form of the tag", &zipped, std::nullopt, "W/" + tag, 304, false},
      {"small document never gzipped", &plain, "gzip", std::nullopt, 200, false},
      {"small document 304", &plain, "gzip", *plain.etag, 304, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::Headers h;
    if (c.accept_encoding) h.add("Accept-Encoding", *c.accept_encoding);
    if (c.if_none_match) h.add("If-None-Match", *c.if_none_match);
    auto r = index_response(*c.doc, kJsonContentType, "no-cache", h);
    EXPECT_EQ(r.status, c.status);
    // The comparison is by position, so the order in which the fields are added matters. A 304 for
    // the gzip form still carries content-encoding but drops content-type, which goes out only
    // with a body.
    Fields want = {{"etag", c.gzip ? *c.doc->gzip_etag : *c.doc->etag},
                   {"vary", "Accept-Encoding"},
                   {"cache-control", "no-cache"}};
    if (c.gzip) want.emplace_back("content-encoding", "gzip");
    if (c.status == 200) want.emplace_back("content-type", std::string(kJsonContentType));
    EXPECT_EQ(fields(r), want);
    std::string want_body = c.status == 304 ? "" : c.gzip ? *c.doc->gzip_body : *c.doc->body;
    // The length is read before body_text, which may consume a streamed body.
    EXPECT_EQ(http::body_length(r.body), want_body.size());
    EXPECT_EQ(body_text(r), want_body);
  }
}

TEST_F(IndexResponseTest, AnswersShareTheStoredBuffer) {
  // With no Accept-Encoding the answer uses the plain body, so that is the buffer whose use count
  // should rise.
  auto r = index_response(zipped, kHtmlContentType, "no-cache", headers({}));
  // The document's buffer is now held by the answer as well, not copied.
  EXPECT_GT(zipped.body.use_count(), 1);
  EXPECT_EQ(body_text(r), big);
}

TEST_F(IndexResponseTest, ContentTypeWithControlBytesIsAReadMiss) {
  LogCapture log;
  // A line break would end the header line early, so the response cannot be assembled. The answer
  // is then a bare 404 without even the etag and cache-control that were ready to be sent.
  auto r = index_response(plain, "text/html\r\nx: y", "no-cache", headers({}));
  EXPECT_EQ(r.status, 404u);
  EXPECT_TRUE(r.headers.empty());
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].message, "read miss");
  // Stored bytes unfit to serve are a fault, unlike an ordinary miss: still a warning.
  EXPECT_EQ(log.events()[0].level, "WARN");
}

TEST(ReadErrorResponse, NotFoundIs404OthersAre503) {
  struct Case {
    Error error;
    unsigned status;
    const char* level;
    const char* message;
    Fields headers;  // a store that could not be reached asks the client to come back
  };
  Error refused("s3: get k: could not connect");
  // The code set here is what marks the failure as a lost connection. The row below wraps this
  // error in context(), so it also checks that the code survives the wrapping.
  refused.set_code({ErrorCode::Domain::Connect, 0});
  const Fields later = {{"retry-after", "5"}};
  // Retry-after is expected for a timeout, an unavailable bucket and a failed connection. A
  // package that changed while being served and a 403 from the store are 503 as well, but without
  // the hint.
  const Case cases[] = {
      {storage::NotFound{"simple/demo/index.html"}.into_error().context("reading the view"),
       404,
       "DEBUG",
       "read miss",
       {}},
      {Error("deadline passed", ErrorKind::TimedOut), 503, "ERROR", "storage error on read path", later},
      {storage::BucketUnavailable{"s3", "down"}.into_error(), 503, "ERROR", "storage error on read path", later},
      {refused.context("reading the view"), 503, "ERROR", "storage error on read path", later},
      {Error("package 'demo' changed while serving its index"), 503, "ERROR", "storage error on read path", {}},
      {Error("s3: get k: status code: 403 access denied"), 503, "ERROR", "storage error on read path", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    LogCapture log;
    auto r = read_error_response(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(fields(r), c.headers);
    EXPECT_EQ(body_text(r), "");
    ASSERT_EQ(log.events().size(), 1u);
    // The full error text, context included, goes to the log, while the client gets an empty body.
    EXPECT_EQ(log.events()[0], (LogCapture::Event{c.level, "marlith::app", c.message, c.error.to_string()}));
  }
}

TEST(RedirectPermanent, OnlyLocation) {
  auto r = redirect_permanent("/simple/foo/");
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(fields(r), (Fields{{"location", "/simple/foo/"}}));
  EXPECT_EQ(body_text(r), "");

  // Capture starts after the valid redirect, so the single event counted below belongs to the
  // refused one.
  LogCapture log;
  auto bad = redirect_permanent("/simple/x\r\nset-cookie: a");
  EXPECT_EQ(bad.status, 404u);
  EXPECT_TRUE(bad.headers.empty());
  EXPECT_EQ(log.events().size(), 1u);
}

TEST(ArtifactCacheHeaders, LongLivedOnSuccessPrivateWhenReadsNeedACredential) {
  struct Case {
    unsigned status;
    bool private_reads;
    std::optional<std::string> vary;
    std::optional<std::string> cache_control;  // none: left alone
    // None here means the response must end up with no vary field at all.
    std::optional<std::string> new_vary;
  };
  const std::string pub(kPublicArtifactCache), priv(kPrivateArtifactCache);
  // The rows with 200, 206 and 304 replace cache-control; those with 403, 404 and 503 leave both
  // it and vary as they were. When reads are private, Authorization is appended to an existing
  // vary, but stands alone if that value is empty or holds non-ASCII bytes.
  const Case cases[] = {
      {200, false, std::nullopt, pub, std::nullopt},
      {206, false, "Accept-Encoding", pub, "Accept-Encoding"},
      {304, false, std::nullopt, pub, std::nullopt},
      {404, false, std::nullopt, std::nullopt, std::nullopt},
      {403, true, std::nullopt, std::nullopt, std::nullopt},
      {503, true, "Accept-Encoding", std::nullopt, "Accept-Encoding"},
      {200, true, "Accept-Encoding", priv, "Accept-Encoding, Authorization"},
      {200, true, std::nullopt, priv, "Authorization"},
      {200, true, "", priv, "Authorization"},
      {200, true, "Accept\xc3\xa9", priv, "Authorization"},
      {304, true, "Accept, Authorization", priv, "Accept, Authorization, Authorization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " vary " + c.vary.value_or("-"));
    http::Response r(c.status);
    // Two fields are planted so that replacing only one of them would show: a success must end
    // with exactly one cache-control, and an error must keep both.
    r.headers.add("cache-control", "no-cache");
    r.headers.add("cache-control", "no-store");
    if (c.vary) r.headers.add("vary", *c.vary);
    artifact_cache_headers(c.private_reads, r);
    std::vector<std::string> cc, vary;
    for (auto f : r.headers) {
      if (f.name == "cache-control") cc.emplace_back(f.value);
      if (f.name == "vary") vary.emplace_back(f.value);
    }
    if (c.cache_control) {
      EXPECT_EQ(cc, std::vector<std::string>{*c.cache_control});
    } else {
      EXPECT_EQ(cc, (std::vector<std::string>{"no-cache", "no-store"}));
    }
    EXPECT_EQ(vary, c.new_vary ? std::vector<std::string>{*c.new_vary} : std::vector<std::string>{});
  }
}

TEST(ExternalBaseUrl, ForwardedHeadersOnlyFromATrustedProxy) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    // The expected URL for the same headers with the proxy trusted and not trusted.
    std::string trusted, untrusted;
  };
  const std::string host256(256, 'a');
  // Two kinds of bad forwarded host differ. `bad_host` is readable text but not an acceptable
  // host, so the result is the localhost default even though Host is good. A value with the byte
  // 0x80 is treated as if it were absent, so Host is used. Without trust the forwarded fields are
  // ignored, and the scheme stays http unless the forwarded one is exactly `https`.
  const Case cases[] = {
      {"nothing", {}, "http://localhost:8080", "http://localhost:8080"},
      {"Host", {{"Host", "index.example:8443"}}, "http://index.example:8443", "http://index.example:8443"},
      {"https forwarded", {{"X-Forwarded-Proto", "https"}, {"Host", "h"}}, "https://h", "http://h"},
      {"scheme is case-sensitive", {{"X-Forwarded-Proto", "HTTPS"}, {"Host", "h"}}, "http://h", "http://h"},
      {"forwarded host wins",
       {{"X-Forwarded-Host", "public.example"}, {"Host", "10.0.0.1:8080"}},
       "http://public.example",
       "http://10.0.0.1:8080"},
      {"refused forwarded host does not fall back",
       {{"X-Forwarded-Host", "bad_host"}, {"Host", "good"}},
       "http://localhost:8080",
       "http://good"},
      {"unusable forwarded host falls back",
       {{"X-Forwarded-Host", "h\x80"}, {"Host", "good"}},
       "http://good",
       "http://good"},
      {"bracketed IPv6 with port", {{"Host", "[::1]:8080"}}, "http://[::1]:8080", "http://[::1]:8080"},
      {"too long", {{"Host", host256}}, "http://localhost:8080", "http://localhost:8080"},
      {"forged host", {{"Host", "evil.example/<script>"}}, "http://localhost:8080", "http://localhost:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::Headers h;
    for (const auto& [n, v] : c.headers) h.add(n, v);
    EXPECT_EQ(external_base_url(h, true), c.trusted);
    EXPECT_EQ(external_base_url(h, false), c.untrusted);
  }
}

TEST(FinishPageWithBaseUrl, ReplacesEveryPlaceholderInValidPages) {
  const std::string ph(kBaseUrlPlaceholder);
  const auto h = headers({{"Host", "idx.example"}});
  struct Case {
    std::string page, want;
  };
  // The first page has the placeholder twice, once in an attribute and once in text, so replacing
  // just the first would fail. The last one still gets a 200, with its placeholder left in.
  const Case cases[] = {
      {"<a href=\"" + ph + "/simple/\">" + ph + "</a>",
       "<a href=\"http://idx.example/simple/\">http://idx.example</a>"},
      {"<p>no placeholder</p>", "<p>no placeholder</p>"},
      {"\xff" + ph, "\xff" + ph},  // not UTF-8: unchanged
  };
  for (const auto& c : cases) {
    auto r = finish_page_with_base_url(c.page, h, false);
    EXPECT_EQ(r.status, 200u);
    // The exact match also shows that no etag or vary is sent with these pages.
    EXPECT_EQ(fields(r), (Fields{{"content-type", std::string(kHtmlContentType)}, {"cache-control", "no-cache"}}));
    EXPECT_EQ(body_text(r), c.want);
  }
}

}  // namespace
}  // namespace marlith
