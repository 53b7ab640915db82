// server_copy.cpp: S3 CopyObject, the GCS rewrite loop and Azure Copy Blob as
// raw signed requests.
#include "storage/server_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "platform/ascii.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/hmac.hpp"
#include "platform/json.hpp"
#include "platform/sigv4.hpp"
#include "storage/gcs_client.hpp"
#include "storage/object_storage.hpp"
#include "platform/unicode.hpp"

namespace marlith::storage {
namespace {

namespace sigv4 = platform::sigv4;

// Copies an object inside one store by asking the store to do it, so the bytes do not pass through
// this process. ObjectStorage::copy_from adds the key prefix and calls server_side_copy, which
// picks the S3, GCS or Azure routine from the configuration's type. Each routine gets a
// credential, builds URL and headers, sends them through send_copy and judges the answer. There
// are three outcomes: copied, perhaps with an MD5 checksum; not_copied, when this way does not
// apply; and an error. The URL and signing helpers must agree on the exact encoded path, or the
// store rejects the signature.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAwsS3Domain = "amazonaws.com";
constexpr std::string_view kAzureBlobDomain = "blob.core.windows.net";
constexpr std::string_view kAzureCopyVersion = "2021-08-06";
// At most 1 MiB of an answer is read. A longer body ends up empty in send_copy, which the S3 and
// GCS routines then treat as a failed copy.
constexpr std::size_t kCopyAnswerLimit = 1u << 20;

std::string strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// After an erase the search goes on at the same index, where the following text has moved up. what
// must not be empty: an empty match erases nothing and the loop would not end.
void remove_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

std::tm utc_tm(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

struct ParsedEndpoint {
  std::string scheme;
  std::string host;  // as signed: with ":port" unless the default
  std::string path;  // "" or "/..." without trailing '/'
};

Result<ParsedEndpoint> parse_endpoint(std::string_view e) {
  auto sep = e.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail(Error::msg("no scheme").contextf("parse endpoint {}", e));
  ParsedEndpoint out;
  out.scheme = platform::ascii::lower(e.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https")
    return fail(Error::msg("scheme {} is not http or https", out.scheme).contextf("parse endpoint {}", e));
  std::string_view rest = e.substr(sep + 3);
  // The authority ends at the first of these characters. With none of them, slash is npos and
  // substr takes all the rest.
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    if (path.front() != '/') return fail(Error::msg("query or fragment in endpoint").contextf("parse endpoint {}", e));
    out.path = strip_trailing_slashes(path);
  }
  // User information is not part of the Host header, so it is left out of the signed host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // An IPv6 address holds colons itself, so the port is looked for only after the closing bracket,
  // and the brackets stay in the host: "[::1]:9000" splits into "[::1]" and "9000".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error::msg("unclosed '['").contextf("parse endpoint {}", e));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return fail(Error::msg("bad authority").contextf("parse endpoint {}", e));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty() && !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail(Error::msg("port '{}' is not a number", port).contextf("parse endpoint {}", e));
  if (host.empty()) return fail("endpoint {} has no host", e);
  out.host = std::string(host);
  const std::string_view default_port = out.scheme == "https" ? "443" : "80";
  // Leading zeros are dropped only for the comparison with the default port; a port that is kept
  // appears as written. The loop leaves at least one digit, so "0" stays "0".
  std::string_view p = port;
  while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
  if (!port.empty() && p != default_port) out.host += ":" + std::string(port);
  return out;
}

// A header value fit to show: tab or visible ASCII only.
bool printable_header(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// Sends one request and collects its answer. Only a failure to get the client or to send is an
// error here; any HTTP status is passed on for the caller to judge.
asio::awaitable<Result<platform::FetchedResponse>> send_copy(CopyHttpClient& holder, platform::ClientRequest request) {
  auto client = co_await holder.get();
  if (!client) co_return fail(std::move(client.error()));
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return fail(std::move(sent.error()));
  // An unreadable body counts as empty.
  auto body = co_await sent->body.collect(kCopyAnswerLimit);
  co_return platform::FetchedResponse{sent->status, std::move(sent->headers), sent->http_version,
                                      body ? std::move(*body) : std::string()};
}

asio::awaitable<Result<CopyOutcome>> s3_copy(const S3CopyConfig& config, const CopyTarget& source,
                                             const std::string& source_path, const std::string& dest_path,
                                             std::uint64_t size) {
  // Checked before credentials are resolved or anything is sent, so an object too large for one
  // CopyObject costs no request.
  if (size > kS3CopyObjectLimit) co_return CopyOutcome::not_copied();
  auto creds = co_await config.credentials->current();
  if (!creds) co_return fail(Error::msg("resolve S3 credential for copy: {}", creds.error().to_string()));
  // Encoded once, with slashes kept, and used for both the URL and the canonical path. Encoding it
  // differently in one of them would break the signature.
  const std::string key = percent_encode_unreserved(dest_path, true);
  auto location = s3_copy_location(config.virtual_hosted, config.endpoint, config.bucket, config.region, key);
  if (!location) co_return fail(std::move(location.error()));
  const std::string copy_source = "/" + source.bucket + "/" + percent_encode_unreserved(source_path, true);
  // The copy source is among the signed headers, so it must go out exactly as it was signed. The
  // request has an empty body, and its hash is signed to match.
  SigV4Request request{.method = "PUT",
                       .canonical_path = location->canonical_path,
                       .canonical_query = "",
                       .host = location->host,
                       .headers = {{"x-amz-copy-source", copy_source}},
                       .payload_sha256 = kEmptySha256};
  auto signed_headers = sign_aws_sigv4(request, SigV4Credentials{creds->key_id, creds->secret, creds->session_token},
                                       config.region, "s3", std::chrono::system_clock::now());
  platform::ClientRequest put;
  put.method = "PUT";
  put.url = location->url;
  put.body = std::string();
  for (auto& [n, v] : signed_headers) put.headers.add(n, v);
  auto answer = co_await send_copy(*config.client, std::move(put));
  if (!answer) co_return fail(std::move(answer.error()).contextf("S3 CopyObject PUT {}", location->url));
  if (answer->status < 200 || answer->status > 299)
    co_return fail("S3 CopyObject to {} failed: HTTP {}: {}", dest_path, platform::status_with_reason(answer->status),
                   body_excerpt(answer->body));
  // S3 can answer 200 and still report a failure in the body, so success needs the result element
  // and no error element. An empty or cut-off body therefore counts as a failure.
  if (answer->body.find("<Error>") == std::string::npos && answer->body.find("<CopyObjectResult") != std::string::npos)
    co_return CopyOutcome::copied(unquote_etag(answer->body));
  // The 2xx statuses that carry no copy result end here.
  co_return fail("S3 CopyObject to {} returned a 200 error body: {}", dest_path, body_excerpt(answer->body));
}

// Repeats the rewrite call until GCS reports it done, since a large object may need several
// rounds. Each round sends the token from the round before; without credentials the requests go
// out unsigned.
asio::awaitable<Result<CopyOutcome>> gcs_copy(const GcsCopyConfig& config, const CopyTarget& source,
                                              const std::string& source_path, const std::string& dest_path) {
  std::optional<std::string> bearer;
  if (config.credentials) {
    auto token = co_await config.credentials->current();
    if (!token) co_return fail(Error::msg("resolve GCS credential for copy: {}", token.error().to_string()));
    bearer = "Bearer " + *token;
  }
  const std::string url = gcs_rewrite_url(config.endpoint, source.bucket, source_path, config.bucket, dest_path);
  std::optional<std::string> rewrite_token;
  // calls counts the requests already sent, so at most kGcsRewriteBound are made even if the store
  // keeps returning tokens.
  for (int calls = 0;; ++calls) {
    if (calls >= kGcsRewriteBound)
      co_return fail("GCS rewrite to {} did not complete within the continuation bound", dest_path);
    platform::ClientRequest post;
    post.method = "POST";
    // The first round has no token. Slashes are encoded too, and url itself stays unchanged so
    // that each round starts from the same address.
    post.url = rewrite_token ? url + "?rewriteToken=" + percent_encode_unreserved(*rewrite_token, false) : url;
    post.body = std::string();  // sent with "content-length: 0"
    if (bearer) post.headers.add("authorization", *bearer);
    auto answer = co_await send_copy(*config.client, std::move(post));
    if (!answer) co_return fail(std::move(answer.error()).contextf("GCS rewrite POST {}", url));
    if (answer->status < 200 || answer->status > 299)
      co_return fail("GCS rewrite to {} failed: HTTP {}: {}", dest_path, platform::status_with_reason(answer->status),
                     body_excerpt(answer->body));
    auto parsed = parse_gcs_rewrite_response(answer->body);
    if (!parsed)
      co_return fail(std::move(parsed.error()).contextf("parse GCS rewrite response: {}", body_excerpt(answer->body)));
    // Done ends the loop whether or not a token came along. A hash that is absent or cannot be
    // decoded only means a copy without a checksum.
    if (parsed->done)
      co_return CopyOutcome::copied(parsed->md5_hash ? gcs_md5_checksum(*parsed->md5_hash) : std::nullopt);
    if (!parsed->rewrite_token)
      co_return fail("GCS rewrite to {} is not done but returned no continuation token", dest_path);
    // The next call follows at once, with the same bearer token.
    rewrite_token = std::move(parsed->rewrite_token);
  }
}

asio::awaitable<Result<CopyOutcome>> azure_copy(const AzureCopyConfig& config, const CopyTarget& source,
                                                const std::string& source_path, const std::string& dest_path) {
  // The source URL below is built from the destination's account and endpoint, so it would name
  // the wrong blob if the source were in another account.
  if (!source.account || *source.account != config.account) co_return CopyOutcome::not_copied();
  const std::string base = azure_blob_base_url(config.account, config.endpoint);
  const std::string encoded_dest = percent_encode_unreserved(dest_path, true);
  const std::string source_url = base + "/" + source.bucket + "/" + percent_encode_unreserved(source_path, true);
  const std::string dest_url = base + "/" + config.container + "/" + encoded_dest;
  // One list serves both signing and sending, so the date and version that go out are the very
  // ones in the signature.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"x-ms-copy-source", source_url},
      {"x-ms-date", rfc1123_date(std::chrono::system_clock::now())},
      {"x-ms-version", std::string(kAzureCopyVersion)}};
  std::string authorization;
  // The account key takes precedence; the credential callback is asked only when there is no key.
  if (config.access_key) {
    // The path as sent: an endpoint with a path (the emulator's account) is part of it.
    auto parsed = parse_endpoint(base);
    const std::string sent_path = (parsed ? parsed->path : std::string()) + "/" + config.container + "/" + encoded_dest;
    // For container "c" and blob "a b" without an endpoint path, the signed path is "/c/a%20b",
    // the same encoded form as in the URL.
    auto sig = sign_azure_shared_key(config.account, *config.access_key, "PUT", sent_path, headers);
    if (!sig) co_return fail(std::move(sig.error()));
    authorization = std::move(*sig);
  } else {
    if (!config.credentials) co_return CopyOutcome::not_copied();
    auto cred = co_await config.credentials();
    if (!cred) co_return fail(Error::msg("resolve Azure credential for copy: {}", cred.error().to_string()));
    // Only a bearer token fits the authorization header built here; with another kind of
    // credential the copy is declined, not failed.
    if (cred->kind != AzureCopyCredential::Kind::Bearer) co_return CopyOutcome::not_copied();
    authorization = "Bearer " + cred->value;
  }
  platform::ClientRequest put;
  put.method = "PUT";
  put.url = dest_url;
  put.body = std::string();
  put.headers.add("authorization", authorization);
  for (auto& [n, v] : headers) put.headers.add(n, v);
  auto answer = co_await send_copy(*config.client, std::move(put));
  if (!answer) co_return fail(std::move(answer.error()).contextf("Azure Copy Blob PUT {}", dest_url));
  if (answer->status >= 200 && answer->status <= 299) {
    auto status = answer->headers.find("x-ms-copy-status");
    // A 2xx status alone only says that the copy was accepted. It counts as done when the status
    // header says "success"; Azure gives no checksum here.
    if (status && *status == "success") co_return CopyOutcome::copied(std::nullopt);
    // The header value comes from the server and goes into an error message, so control and
    // non-ASCII characters are kept out of it.
    const std::string shown = status && printable_header(*status) ? std::string(*status) : std::string("<none>");
    // A pending copy goes on at the store; it is neither polled nor aborted here.
    co_return fail("Azure Copy Blob to {} did not complete synchronously (x-ms-copy-status: {})", dest_path, shown);
  }
  co_return fail("Azure Copy Blob to {} failed: HTTP {}: {}", dest_path, platform::status_with_reason(answer->status),
                 body_excerpt(answer->body));
}

}  // namespace

// With keep_slash "a/b c" becomes "a/b%20c"; without it the slash is encoded as well, giving
// "a%2Fb%20c".
std::string percent_encode_unreserved(std::string_view text, bool keep_slash) {
  return sigv4::uri_encode(text, keep_slash);
}

// Returns the headers to send, authorization included. Names in request.headers must already be
// lower case, because they are sorted and signed as given; canonical_path and canonical_query must
// already be encoded.
std::vector<std::pair<std::string, std::string>> sign_aws_sigv4(const SigV4Request& request,
                                                                const SigV4Credentials& credentials,
                                                                std::string_view region, std::string_view service,
                                                                std::chrono::system_clock::time_point time) {
  const std::string amz = sigv4::amz_date(time);
  std::vector<std::pair<std::string, std::string>> list = {
      {"host", std::string(request.host)},
      {"x-amz-content-sha256", std::string(request.payload_sha256)},
      {"x-amz-date", amz}};
  list.insert(list.end(), request.headers.begin(), request.headers.end());
  // Added before sorting and signing: the session token of temporary credentials has to be covered
  // by the signature.
  if (credentials.session_token) list.emplace_back("x-amz-security-token", *credentials.session_token);
  // SigV4 wants the headers in name order. For a copy this puts x-amz-copy-source between
  // x-amz-content-sha256 and x-amz-date.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string names, canonical_headers;
  for (const auto& [n, v] : list) {
    if (!names.empty()) names += ';';
    names += n;
    // Only the signed form is trimmed; the list keeps the value as given.
    canonical_headers += n + ":" + std::string(platform::ascii::trim_ows_crlf(v)) + "\n";
  }
  // Each canonical header already ends in a line feed, so the one in the format string makes the
  // blank line that SigV4 requires before the list of signed names.
  const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.canonical_path,
                                            request.canonical_query, canonical_headers, names, request.payload_sha256);
  const sigv4::Scope scope{std::string(region), std::string(service)};
  const std::string signature =
      sigv4::signature(credentials.secret_key, amz, scope, sigv4::string_to_sign(amz, scope, canonical));
  // The first eight characters of the timestamp are the day, as in
  // 20260102/us-east-1/s3/aws4_request. Region and service must match those in scope, or the
  // credential names a different signing key.
  const std::string scope_text = fmt::format("{}/{}/{}/aws4_request", amz.substr(0, 8), region, service);
  // The host is signed but not returned, so the HTTP client must send the same value from the URL.
  // It can go only now, after names and signature have been made with it.
  std::erase_if(list, [](const auto& h) { return h.first == "host"; });
  list.emplace_back("authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                 credentials.key_id, scope_text, names, signature));
  return list;
}

// Makes the SharedKey authorization value. headers must hold only x-ms- headers, as all of them go
// into that part of the signed text; canonical_path is the encoded path as sent, beginning with
// '/'.
Result<std::string> sign_azure_shared_key(std::string_view account, std::string_view key_base64,
                                          std::string_view method, std::string_view canonical_path,
                                          const std::vector<std::pair<std::string, std::string>>& headers) {
  auto key = platform::base64::decode(key_base64);
  if (!key) return fail("azure account key is not valid base64: {}", "a character outside the alphabet or bad padding");
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [n, v] : headers)
    canon.emplace_back(platform::ascii::lower(n), std::string(platform::ascii::trim_ows_crlf(v)));
  // Azure wants the names in lower case and sorted, so the caller may pass them in any order and
  // case.
  std::stable_sort(canon.begin(), canon.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  for (const auto& [n, v] : canon) canonical_headers += n + ":" + v + "\n";
  // The empty lines stand for standard headers such as Content-Type, Date and Range, which are
  // signed as blank; a request that sets one of them needs its value here. The resource is '/',
  // the account and then the path, so an endpoint path that already names the account makes it
  // appear twice.
  const std::string to_sign =
      fmt::format("{}\n\n\n\n\n\n\n\n\n\n\n\n{}/{}{}", method, canonical_headers, account, canonical_path);
  auto mac = platform::hmac_sha256(*key, to_sign);
  return fmt::format("SharedKey {}:{}", account,
                     platform::base64::encode(std::span<const unsigned char>(mac.data(), mac.size())));
}

// Uses its own English names, since those of strftime follow the locale. The epoch gives "Thu, 01
// Jan 1970 00:00:00 GMT"; tm_year counts from 1900 and tm_wday from Sunday.
std::string rfc1123_date(std::chrono::system_clock::time_point time) {
  static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = utc_tm(time);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Builds the client on the first call and returns copies afterwards. The lock keeps two first
// calls from building two clients, and a failed build is not remembered.
asio::awaitable<Result<platform::HttpClient>> CopyHttpClient::get() {
  std::lock_guard lock(mutex_);
  if (!client_) {
    platform::HttpClientOptions o;
    o.user_agent = "marlith";
    o.connect_timeout = std::chrono::seconds(2);
    o.total_timeout = std::chrono::seconds(120);
    o.http2 = false;
    // The client is tied to the executor of whichever coroutine comes first. Awaiting
    // this_coro::executor does not suspend, so the lock is not carried to another thread.
    auto c = platform::HttpClient::create(co_await asio::this_coro::executor, std::move(o));
    if (!c) co_return fail(std::move(c.error()).context("build the server-side-copy HTTP client"));
    client_ = std::move(*c);
  }
  co_return *client_;
}

// Describes a configuration as a copy source or destination. Only Azure fills in the account,
// which azure_copy compares.
CopyTarget copy_target_of(const CopyConfig& config) {
  if (const auto* s3 = std::get_if<S3CopyConfig>(&config))
    return CopyTarget{s3->bucket, s3->endpoint, std::nullopt, CopyProvider::S3};
  if (const auto* gcs = std::get_if<GcsCopyConfig>(&config))
    return CopyTarget{gcs->bucket, gcs->endpoint, std::nullopt, CopyProvider::Gcs};
  const auto& az = std::get<AzureCopyConfig>(config);
  return CopyTarget{az.container, az.endpoint, az.account, CopyProvider::Azure};
}

Result<S3CopyLocation> s3_copy_location(bool virtual_hosted, const std::optional<std::string>& endpoint,
                                        std::string_view bucket, std::string_view region, std::string_view key) {
  // Virtual-hosted requests go to the regional AWS host and ignore the endpoint. The bucket is in
  // the host name there, so the path holds the key alone.
  if (virtual_hosted) {
    std::string host = fmt::format("{}.s3.{}.{}", bucket, region, kAwsS3Domain);
    return S3CopyLocation{fmt::format("https://{}/{}", host, key), host, fmt::format("/{}", key)};
  }
  if (!endpoint) return fail("path-style S3 copy requires a configured endpoint");
  const std::string e = strip_trailing_slashes(*endpoint);
  auto parsed = parse_endpoint(e);
  if (!parsed) return fail(std::move(parsed.error()));
  // Signed as sent: an endpoint's own path is part of the request path.
  return S3CopyLocation{fmt::format("{}/{}/{}", e, bucket, key), parsed->host,
                        fmt::format("{}/{}/{}", parsed->path, bucket, key)};
}

// A configured endpoint is used whole and the account is not added, so an endpoint that needs the
// account in its path must bring it along.
std::string azure_blob_base_url(std::string_view account, const std::optional<std::string>& endpoint) {
  if (endpoint) return strip_trailing_slashes(*endpoint);
  return fmt::format("https://{}.{}", account, kAzureBlobDomain);
}

std::string gcs_rewrite_url(const std::optional<std::string>& endpoint, std::string_view source_bucket,
                            std::string_view source_path, std::string_view dest_bucket, std::string_view dest_path) {
  // Object names are single path segments in this API, so their slashes are encoded: "a/b" becomes
  // "a%2Fb". The bucket names are inserted as given.
  return fmt::format("{}/storage/v1/b/{}/o/{}/rewriteTo/b/{}/o/{}",
                     strip_trailing_slashes(endpoint.value_or(std::string(kGcsPublicEndpoint))), source_bucket,
                     percent_encode_unreserved(source_path, false), dest_bucket,
                     percent_encode_unreserved(dest_path, false));
}

// Reads the few members the loop needs and ignores the others. A member of the wrong type is an
// error, so a malformed answer is not taken for progress or completion.
Result<GcsRewriteResponse> parse_gcs_rewrite_response(std::string_view body) {
  namespace json = platform::json;
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  const json::Value root = doc->root();
  if (!root.is_object()) return fail(json::invalid_type(root, "a rewrite response object"));
  // Rejects an object that names a member twice, as it would be unclear which value counts. It is
  // applied to the root and to resource, the two objects that are read.
  auto no_repeats = [](json::Value object) -> Result<void> {
    std::vector<std::string_view> keys;
    for (json::Member m : object.members()) {
      if (std::find(keys.begin(), keys.end(), m.key()) != keys.end()) return fail("duplicate field `{}`", m.key());
      keys.push_back(m.key());
    }
    return {};
  };
  if (auto ok = no_repeats(root); !ok) return fail(std::move(ok.error()));
  GcsRewriteResponse out;
  if (auto done = root.find("done")) {
    if (!done->is_bool()) return fail(json::invalid_type(*done, "a boolean `done`"));
    out.done = done->as_bool();
  }
  if (auto token = root.find("rewriteToken")) {
    if (!token->is_string()) return fail(json::invalid_type(*token, "a string `rewriteToken`"));
    out.rewrite_token = std::string(token->as_string());
  }
  // A null resource counts as absent, whereas null for done, rewriteToken or md5Hash is a type
  // error.
  if (auto resource = root.find("resource"); resource && !resource->is_null()) {
    if (!resource->is_object()) return fail(json::invalid_type(*resource, "an object `resource`"));
    if (auto ok = no_repeats(*resource); !ok) return fail(std::move(ok.error()));
    if (auto md5 = resource->find("md5Hash")) {
      if (!md5->is_string()) return fail(json::invalid_type(*md5, "a string `md5Hash`"));
      out.md5_hash = std::string(md5->as_string());
    }
  }
  return out;
}

// GCS sends the MD5 in base64, while checksums here are lower-case hex: 24 base64 characters
// become 16 bytes and then 32 digits.
std::optional<StoreChecksum> gcs_md5_checksum(std::string_view text) {
  auto raw = platform::base64::decode(platform::ascii::trim_ows_crlf(text));
  // Text that does not decode to the length of an MD5 gives no checksum instead of an error, so a
  // finished copy still counts.
  if (!raw || raw->size() != 16) return std::nullopt;
  return StoreChecksum{"md5", platform::crypto::hex_lower(*raw)};
}

// Takes the first ETag element of a copy answer and returns it as an MD5 checksum if it looks like
// one, otherwise none.
std::optional<StoreChecksum> unquote_etag(std::string_view body) {
  auto open = body.find("<ETag>");
  if (open == std::string_view::npos) return std::nullopt;
  auto close = body.find("</ETag>", open);
  if (close == std::string_view::npos) return std::nullopt;
  // Skips the six characters of the opening tag: with open = 10 and close = 50 the text starts at
  // 16 and is 34 characters long.
  std::string text(body.substr(open + 6, close - open - 6));
  // The quotes around the tag may come escaped in any of these three forms or plain; the plain
  // ones are cut after trimming.
  remove_all(text, "&#34;");
  remove_all(text, "&#x22;");
  remove_all(text, "&quot;");
  std::string_view t = platform::ascii::trim_ows_crlf(text);
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  std::string value = platform::ascii::lower(t);
  // An MD5 has exactly 32 hex digits. The ETag of a multipart upload ends in a dash and a part
  // count and is not the MD5 of the object, so it is turned away here.
  if (value.size() != 32 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return StoreChecksum{"md5", std::move(value)};
}

// Shortens a server's answer for an error message to 400 characters, counted as UTF-8 sequences so
// that none is cut in half.
std::string body_excerpt(std::string_view body) {
  std::string out;
  std::size_t chars = 0;
  while (!body.empty() && chars < 400) {
    std::size_t n = platform::utf8_sequence_length(body);
    // Zero marks bytes that do not start a valid sequence. One byte is then replaced by U+FFFD and
    // skipped, so the loop always moves on.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      body.remove_prefix(1);
    } else {
      out += body.substr(0, n);
      body.remove_prefix(n);
    }
    ++chars;
  }
  return out;
}

// The paths are taken by value and live in this coroutine while the routines refer to them. config
// and source are references and must stay alive until the copy is finished.
asio::awaitable<Result<CopyOutcome>> server_side_copy(const CopyConfig& config, const CopyTarget& source,
                                                      std::string source_path, std::string dest_path,
                                                      std::uint64_t size) {
  // One store cannot read from another kind of store, so this is declined before any request is
  // made.
  if (source.provider != copy_target_of(config).provider) co_return CopyOutcome::not_copied();
  if (const auto* s3 = std::get_if<S3CopyConfig>(&config))
    co_return co_await s3_copy(*s3, source, source_path, dest_path, size);
  if (const auto* gcs = std::get_if<GcsCopyConfig>(&config))
    co_return co_await gcs_copy(*gcs, source, source_path, dest_path);
  co_return co_await azure_copy(std::get<AzureCopyConfig>(config), source, source_path, dest_path);
}

// None when no copy configuration is set, in which case copy_from declines as well.
std::optional<CopyTarget> ObjectStorage::copy_target() const {
  if (!copy_config_) return std::nullopt;
  return copy_target_of(*copy_config_);
}

// dest_key is read again after the copy for the error text, so its characters must outlive the
// whole call, not just its start.
asio::awaitable<Result<CopyOutcome>> ObjectStorage::copy_from(const CopyTarget& source, std::string_view source_key,
                                                              std::string_view dest_key, std::uint64_t size) {
  if (!copy_config_) co_return CopyOutcome::not_copied();
  // Every bucket of one process has the same prefix.
  std::string from = path_of(source_key), to = path_of(dest_key);
  auto copied = co_await server_side_copy(*copy_config_, source, std::move(from), std::move(to), size);
  if (!copied) co_return fail(std::move(copied.error()).contextf("{}: copy_from {}", backend_, dest_key));
  co_return std::move(*copied);
}

}  // namespace marlith::storage
