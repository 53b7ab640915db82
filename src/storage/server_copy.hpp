// server_copy.hpp: copies between buckets of one provider that the provider
// runs itself (S3 CopyObject, GCS rewrite, Azure Copy Blob), so no object bytes
// pass through this process; and the signing of those raw requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http_client.hpp"
#include "storage/bearer_token.hpp"
#include "storage/s3_credentials.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Signing

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) stay, '/' stays when `keep_slash`,
// every other byte becomes %XX with upper-case hex.
std::string percent_encode_unreserved(std::string_view text, bool keep_slash);

struct SigV4Request {
  std::string_view method;
  std::string_view canonical_path;  // exactly as sent, already encoded
  std::string_view canonical_query;
  std::string_view host;                                     // the Host header the client will send
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string_view payload_sha256;
};

struct SigV4Credentials {
  std::string key_id;
  std::string secret_key;
  std::optional<std::string> session_token;
};

// The headers to add, sorted by name, "authorization" last; "host" is signed
// but left out (the client derives it from the URL).
std::vector<std::pair<std::string, std::string>> sign_aws_sigv4(const SigV4Request& request,
                                                                const SigV4Credentials& credentials,
                                                                std::string_view region, std::string_view service,
                                                                std::chrono::system_clock::time_point time);

// "SharedKey {account}:{signature}" over the method, the given headers and
// "/" + account + canonical path; fails on a key that is not base64.
Result<std::string> sign_azure_shared_key(std::string_view account, std::string_view key_base64,
                                          std::string_view method, std::string_view canonical_path,
                                          const std::vector<std::pair<std::string, std::string>>& headers);

// "Tue, 02 Jan 2024 03:04:05 GMT".
std::string rfc1123_date(std::chrono::system_clock::time_point time);

// ---------------------------------------------------------------------------
// Per-provider settings

// The general HTTP client for copies (2 s connect, 120 s per request), made on
// first use on the caller's executor.
class CopyHttpClient {
 public:
  asio::awaitable<Result<platform::HttpClient>> get();

 private:
  std::mutex mutex_;
  std::optional<platform::HttpClient> client_;
};

struct S3CopyConfig {
  std::string region;  // signing region
  std::string bucket;
  std::optional<std::string> endpoint;
  std::shared_ptr<CopyHttpClient> client;
  std::shared_ptr<S3CredentialProvider> credentials;
  bool virtual_hosted = false;  // no endpoint and path style not forced
};

// An Azure credential as a copy can use it.
struct AzureCopyCredential {
  enum class Kind : std::uint8_t { SharedKey, Sas, Bearer };
  Kind kind = Kind::SharedKey;
  std::string value;  // the key, the SAS query or the bearer token
};
using AzureCopyCredentials = std::function<asio::awaitable<Result<AzureCopyCredential>>()>;

struct AzureCopyConfig {
  std::string account;
  std::string container;
  std::optional<std::string> endpoint;
  std::optional<std::string> access_key;  // base64
  std::shared_ptr<CopyHttpClient> client;
  AzureCopyCredentials credentials;  // asked only without an access key
};

struct GcsCopyConfig {
  std::string bucket;
  std::optional<std::string> endpoint;
  std::shared_ptr<CopyHttpClient> client;
  // The store's own token source; null where the store's requests go unsigned
  // (an emulator behind a configured endpoint), and so do the copies.
  std::shared_ptr<BearerTokenProvider> credentials;
};

using CopyConfig = std::variant<S3CopyConfig, GcsCopyConfig, AzureCopyConfig>;

CopyTarget copy_target_of(const CopyConfig& config);

// ---------------------------------------------------------------------------
// Request pieces

struct S3CopyLocation {
  std::string url;
  std::string host;            // signed host: host[:port] unless the scheme's default port
  std::string canonical_path;  // the path as sent, endpoint path included
};

// `key`: the destination object path, already percent-encoded.
Result<S3CopyLocation> s3_copy_location(bool virtual_hosted, const std::optional<std::string>& endpoint,
                                        std::string_view bucket, std::string_view region, std::string_view key);

// The endpoint without trailing '/', else the account's public blob URL.
std::string azure_blob_base_url(std::string_view account, const std::optional<std::string>& endpoint);

// The MD5 in the first <ETag> of a CopyObject answer; none for anything but
// 32 hex digits (a multipart ETag, say).
std::optional<StoreChecksum> unquote_etag(std::string_view body);

// "{endpoint}/storage/v1/b/{sb}/o/{so}/rewriteTo/b/{db}/o/{do}": object paths
// encoded with '/' as %2F, bucket names as they are; no endpoint: the public one.
std::string gcs_rewrite_url(const std::optional<std::string>& endpoint, std::string_view source_bucket,
                            std::string_view source_path, std::string_view dest_bucket, std::string_view dest_path);

// One answer of a rewrite call. Members other than these are ignored.
struct GcsRewriteResponse {
  bool done = false;
  std::optional<std::string> rewrite_token;
  std::optional<std::string> md5_hash;  // the resource's base64 MD5
};
// Refuses anything but one object, a repeated member, or a member of the wrong type.
Result<GcsRewriteResponse> parse_gcs_rewrite_response(std::string_view body);

// A base64 MD5 (white space around it allowed) as an md5 checksum; none unless
// it decodes to exactly 16 bytes.
std::optional<StoreChecksum> gcs_md5_checksum(std::string_view text);

inline constexpr int kGcsRewriteBound = 10000;

// An answer body for an error text: UTF-8 with bad bytes as U+FFFD, at most
// 400 characters.
std::string body_excerpt(std::string_view body);

// The whole copy. `source_path` and `dest_path` are object paths (prefix
// included). Never sends a request for a source it cannot copy from.
asio::awaitable<Result<CopyOutcome>> server_side_copy(const CopyConfig& config, const CopyTarget& source,
                                                      std::string source_path, std::string dest_path,
                                                      std::uint64_t size);

inline constexpr std::uint64_t kS3CopyObjectLimit = 5ull << 30;

}  // namespace marlith::storage
