// object_store_buckets.cpp: one signed PUT each, without retries: a peer that is up
// answers at once.
#include "support/object_store_buckets.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/sigv4.hpp"
#include "platform/time.hpp"

namespace marlith::testing {
namespace {

namespace asio = boost::asio;
namespace sigv4 = platform::sigv4;

// Passed to fetch as the limit on the answer, whose body put quotes in its error text.
constexpr std::size_t kAnswerLimit = 64 * 1024;

struct Endpoint {
  std::string scheme_host;  // "http://host:port"
  std::string host;         // "host:port"
  std::string path;         // "" or "/base"
};

Endpoint split_endpoint(std::string endpoint) {
  while (endpoint.ends_with('/')) endpoint.pop_back();
  const auto scheme_end = endpoint.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "https" : endpoint.substr(0, scheme_end);
  const std::string rest = scheme_end == std::string::npos ? endpoint : endpoint.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  Endpoint e;
  // With no slash, find answers npos and substr(0, npos) takes all of `rest` as the host.
  e.host = rest.substr(0, slash);
  e.path = slash == std::string::npos ? std::string() : rest.substr(slash);
  e.scheme_host = scheme + "://" + e.host;
  return e;
}

// Named values only around the awaits: g++ 12 mishandles temporaries that live across one.
asio::awaitable<Result<void>> put(platform::ClientRequest request, std::string what) {
  auto executor = co_await asio::this_coro::executor;
  // A new client per call, on the caller's executor; with the proxy off, the request goes straight
  // to the endpoint.
  auto client = platform::HttpClient::create(executor, {.proxy = platform::ProxyMode::None});
  if (!client) co_return fail(std::move(client.error()));
  // Both callers have already signed "PUT" and an empty body, so the method and body set here must
  // stay in step with what they sign.
  request.method = "PUT";
  request.body = std::string();
  auto answer = co_await client->fetch(std::move(request), kAnswerLimit);
  if (!answer) co_return fail(std::move(answer.error()).contextf("creating {}", what));
  // Redirects count as failures too, and so does a 409 for a name that already exists: creating
  // the same bucket twice is an error.
  if (answer->status >= 300)
    co_return fail(ErrorKind::InvalidInput, "creating {}: status {}: {}", what, answer->status, answer->body);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> create_s3_bucket(const storage::S3ClientConfig& config) {
  if (!config.endpoint || !config.path_style || !config.credentials)
    co_return fail(ErrorKind::InvalidInput, "a test bucket needs a path-style endpoint and credentials");
  const Endpoint e = split_endpoint(*config.endpoint);
  // The same encoded path goes into the signature and the URL; if the two differed, the server
  // would compute another signature and refuse the request.
  const std::string path = e.path + "/" + sigv4::uri_encode(config.bucket, false);
  auto creds = co_await config.credentials->current();
  if (!creds) co_return fail(std::move(creds.error()));
  // SigV4 signs a hash of the payload, here that of the empty body put sends.
  const std::string empty_payload = platform::crypto::hex_lower(platform::crypto::sha256(""));
  const sigv4::Request signed_part{"PUT", e.host, path, {}, {}, empty_payload};
  platform::ClientRequest request;
  request.url = e.scheme_host + path;
  for (auto& [n, v] :
       sigv4::sign_headers(signed_part, sigv4::Scope{config.region}, *creds, std::chrono::system_clock::now()))
    request.headers.add(n, v);
  std::string what = "bucket " + config.bucket;
  co_return co_await put(std::move(request), std::move(what));
}

asio::awaitable<Result<void>> create_azure_container(const storage::AzureClientConfig& config) {
  const Endpoint e =
      split_endpoint(config.endpoint.value_or(fmt::format("https://{}.blob.core.windows.net", config.account)));
  const std::string path = e.path + "/" + sigv4::uri_encode(config.container, false);
  const std::vector<std::pair<std::string, std::string>> query{{"restype", "container"}};
  // These are the headers the signature covers. Content-Length is only signed, not added to the
  // request below; it describes the empty body set in put.
  const std::vector<std::pair<std::string, std::string>> headers{
      {"x-ms-date",
       platform::format_http_date(platform::UtcTime::from_system(std::chrono::system_clock::now())).value_or("")},
      {"x-ms-version", "2021-08-06"},
      {"Content-Length", "0"},
  };
  platform::ClientRequest request;
  // The query is spelt twice, here and in the signed `query` list, so change both together.
  request.url = e.scheme_host + path + "?restype=container";
  for (const auto& [n, v] : headers)
    if (n != "Content-Length") request.headers.add(n, v);
  const std::string signature =
      storage::azure_shared_key(config.account, config.access_key, "PUT", path, query, headers);
  // Added last, since the signature is computed from the other headers.
  request.headers.add("Authorization", fmt::format("SharedKey {}:{}", config.account, signature));
  std::string what = "container " + config.container;
  co_return co_await put(std::move(request), std::move(what));
}

}  // namespace marlith::testing
