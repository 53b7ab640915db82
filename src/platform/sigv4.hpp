// sigv4.hpp: AWS Signature Version 4 for S3 requests, in the Authorization
// header or as a presigned query string.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlith::platform::sigv4 {

struct Credentials {
  std::string key_id;
  std::string secret;
  std::optional<std::string> session_token;
};

// What a signature covers. `path` is the request path exactly as sent (already
// percent-encoded); `query` holds raw (not encoded) names and values.
struct Request {
  std::string method;
  std::string host;  // the Host header value, port included when not the default
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // signed besides host
  std::string payload_hash = "UNSIGNED-PAYLOAD";
};

struct Scope {
  std::string region;
  std::string service = "s3";
};

// RFC 3986 encoding as SigV4 wants it: unreserved bytes stay, every other byte
// becomes %XX (upper case); '/' stays only when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// "20130524T000000Z".
std::string amz_date(std::chrono::system_clock::time_point t);

// The query string of `query`, names and values encoded and sorted.
std::string canonical_query(std::vector<std::pair<std::string, std::string>> query);

// The headers to add to the request: x-amz-date, x-amz-content-sha256,
// x-amz-security-token (with a session token) and Authorization.
std::vector<std::pair<std::string, std::string>> sign_headers(const Request& request, const Scope& scope,
                                                              const Credentials& creds,
                                                              std::chrono::system_clock::time_point now);

// The full query string (no leading '?') of a presigned URL for `request`;
// its headers are signed too (host alone is the usual case).
std::string presign_query(const Request& request, const Scope& scope, const Credentials& creds,
                          std::chrono::system_clock::time_point now, std::chrono::seconds expires);

// The pieces, for tests against published examples.
std::string canonical_request(const Request& request, std::string_view signed_query);
std::string string_to_sign(std::string_view amz_date_text, const Scope& scope, std::string_view canonical);
std::string signature(std::string_view secret, std::string_view amz_date_text, const Scope& scope,
                      std::string_view to_sign);

}  // namespace marlith::platform::sigv4
