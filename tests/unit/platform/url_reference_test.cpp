/*
 * Checks how a reference found in a page is resolved against its base URL, and how user
 * information is removed from a URL before it is shown. Results are compared as exact text, so a
 * change in percent-encoding, letter case or a trailing slash counts as a failure even where the
 * URL would mean the same.
 */
#include "platform/url_reference.hpp"

#include <gtest/gtest.h>

namespace marlith::platform {
namespace {

struct Case {
  std::string_view reference;
  std::string_view target;
};

// RFC 3986 section 5.4, normal and abnormal examples, against its base.
TEST(UrlReference, Rfc3986Examples) {
  // The base's last segment "d;p" and its query give way to the reference, but an empty reference
  // or a bare fragment keeps both. Surplus ".." steps stop at the root, so "../../../g" gives
  // "/g". Dots in a query or fragment are plain text. "http:g" counts as absolute even though its
  // scheme equals the base's.
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto got = resolve_url_reference("http://a/b/c/d;p?q", c.reference);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.target);
  }
}

// What an index page lists: encoded octets are the listed resource's name and stay as
// written; only literal dot segments move up.
TEST(UrlReference, EncodedOctetsStayAsListed) {
  // "..%2F..%2Ftmp" is one segment, since an encoded slash doesn't separate, and "%2E%2E" is not
  // treated as a step up. Hex digits keep their case too. In the first row "../.." removes "x" and
  // "simple", leaving the root.
  const Case cases[] = {
      {"../../files/a%2Fb/x-1.0.tar.gz", "https://src.example/files/a%2Fb/x-1.0.tar.gz"},
      {"https://src.example/files/a%2Fb/x-1.0.tar.gz", "https://src.example/files/a%2Fb/x-1.0.tar.gz"},
      {"/files/..%2F..%2Ftmp%2Fx-1.0.tar.gz", "https://src.example/files/..%2F..%2Ftmp%2Fx-1.0.tar.gz"},
      {"../../files/%2E%2E/%2e%2e/x-1.0.tar.gz", "https://src.example/files/%2E%2E/%2e%2e/x-1.0.tar.gz"},
      {"../../files/a%2fb/%7Euser/x-1.0.tar.gz", "https://src.example/files/a%2fb/%7Euser/x-1.0.tar.gz"},
      {"x-1.0.tar.gz?a=%2F#sha256=ab", "https://src.example/simple/x/x-1.0.tar.gz?a=%2F#sha256=ab"},
      {"//files.example/p%2Fq/x-1.0.tar.gz", "https://files.example/p%2Fq/x-1.0.tar.gz"},
      {"../../../../files/x-1.0.tar.gz", "https://src.example/files/x-1.0.tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    // The final slash matters: without it "x" would be a file name and be replaced, and "../.."
    // would have one level less to climb.
    auto got = resolve_url_reference("https://src.example/simple/x/", c.reference);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.target);
  }
}

TEST(UrlReference, Refusals) {
  EXPECT_FALSE(resolve_url_reference("https://src.example/", "http://[bad"));
  EXPECT_FALSE(resolve_url_reference("not a url", "x"));
  // This overload takes a URL that is already parsed. A path alone parses well as a reference, so
  // the missing scheme has to be noticed by the resolver itself.
  auto relative = resolve_url_reference(boost::urls::url_view("/simple/x/"), "x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().to_string(), "not an absolute base URL");
  // A base without authority or path still merges.
  EXPECT_EQ(*resolve_url_reference("https://src.example", "x"), "https://src.example/x");
}

// Only the user information goes; everything else stays as written, so a message
// still shows the URL its user typed.
TEST(UrlReference, WithoutCredentials) {
  // The user information ends at the last '@' before the path, so "u:p@ss@host" leaves "host". An
  // '@' in the path or query is ordinary text and cuts nothing. Text that is no URL comes back
  // unchanged.
  struct Case {
    std::string_view url, shown;
  } const cases[] = {
      {"https://u:p@host/x", "https://host/x"},
      {"http://u@host:8080", "http://host:8080"},
      {"https://u:p@ss@host/simple/?q=1", "https://host/simple/?q=1"},
      {"HTTPS://Host/x?token=a@b", "HTTPS://Host/x?token=a@b"},
      {"ftp://x", "ftp://x"},
      {"https://host/a@b", "https://host/a@b"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(without_url_credentials(c.url), c.shown);
  }
}

}  // namespace
}  // namespace marlith::platform
