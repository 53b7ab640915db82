#include "platform/sigv4.hpp"

#include <gtest/gtest.h>

namespace marlith::platform::sigv4 {
namespace {

// The worked examples of AWS's S3 SigV4 documentation (bucket examplebucket,
// 24 May 2013, us-east-1).
const Credentials kCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::seconds(1369353600));
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string header_of(const std::vector<std::pair<std::string, std::string>>& h, std::string_view name) {
  for (const auto& [n, v] : h)
    if (n == name) return v;
  return "";
}

TEST(SigV4, SignsTheDocumentedRequests) {
  struct Case {
    std::string name;
    Request request;
    std::string signed_headers;
    std::string signature;
  };
  const Case cases[] = {
      {"GET object with a range",
       {"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmptyHash},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"GET bucket lifecycle",
       {"GET", "examplebucket.s3.amazonaws.com", "/", {{"lifecycle", ""}}, {}, kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       {"GET", "examplebucket.s3.amazonaws.com", "/", {{"max-keys", "2"}, {"prefix", "J"}}, {}, kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = sign_headers(c.request, Scope{"us-east-1"}, kCreds, kWhen);
    EXPECT_EQ(header_of(h, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(header_of(h, "Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature);
  }
}

TEST(SigV4, PresignsTheDocumentedUrl) {
  Request r{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}, "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(presign_query(r, Scope{"us-east-1"}, kCreds, kWhen, std::chrono::seconds(86400)),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, EncodesAsTheCanonicalFormWants) {
  EXPECT_EQ(uri_encode("a b/c~d+é", true), "a%20b/c~d%2B%C3%A9");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(canonical_query({{"b", "2"}, {"a", "x y"}, {"uploads", ""}}), "a=x%20y&b=2&uploads=");
}

}  // namespace
}  // namespace marlith::platform::sigv4
