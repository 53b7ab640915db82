// gcs_client.hpp: Google Cloud Storage for one bucket: objects through the XML
// API (generation preconditions, listings, ranged reads, multipart uploads),
// the JSON API where the XML one has no call (rewrite, batch delete), bearer
// tokens, and V4 RSA signed URLs for downloads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "storage/bearer_token.hpp"
#include "storage/gcs_credentials.hpp"
#include "storage/object_client.hpp"
#include "storage/request_retry.hpp"
#include "storage/xml_object_api.hpp"

namespace marlith::storage {

inline constexpr std::string_view kGcsPublicEndpoint = "https://storage.googleapis.com";

struct GcsClientConfig {
  std::string bucket;
  // The base URL of both APIs; none: the public endpoint.
  std::optional<std::string> endpoint;
  // Null: requests go unsigned (an emulator behind a configured endpoint).
  std::shared_ptr<BearerTokenProvider> credentials;
  // The key that signs download URLs; none: no presigned URLs.
  std::optional<GcsServiceAccount> url_signer;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // Whole-call limit of calls that move no body, and the idle limit of those that do.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  RetryPolicy retry;
  long max_connections_per_host = 8;
  WallClock clock;  // signing time; none: the system clock
};

class GcsClient final : public XmlApiClient {
 public:
  explicit GcsClient(GcsClientConfig config);

  const GcsClientConfig& config() const { return config_; }

  asio::awaitable<StoreResult<ObjectMeta>> head(std::string path) override;
  asio::awaitable<StoreResult<ObjectGet>> get(std::string path,
                                              std::optional<std::pair<std::uint64_t, std::uint64_t>> range) override;
  // Create-only and update writes are generation preconditions; an update
  // token without a generation is pinned to the generation its ETag has now.
  asio::awaitable<StoreResult<PutOutcome>> put(std::string path, PutBody body, PutOptions options) override;
  asio::awaitable<StoreResult<void>> remove(std::string path) override;
  // JSON batch requests of up to 100 deletes; one answer per path. Stops at
  // the first batch whose answers hold a failure other than not-found.
  asio::awaitable<StoreResult<std::vector<StoreResult<void>>>> remove_many(std::vector<std::string> paths) override;
  // A rewrite with the destination's generation required to be 0 (absent).
  asio::awaitable<StoreResult<PutOutcome>> copy_if_absent(std::string from, std::string to, std::uint64_t size,
                                                          std::optional<std::string> content_type) override;
  asio::awaitable<Result<std::optional<std::string>>> presign_get(std::string path,
                                                                  std::chrono::seconds expires) override;
  // GCS credentials have no key id: none.
  asio::awaitable<Result<std::optional<std::string>>> credential_key_id() override;

  using Call = StoreCall;

 private:
  asio::awaitable<StoreResult<platform::ClientResponse>> send(Call call);
  asio::awaitable<StoreResult<platform::FetchedResponse>> fetch(Call call, std::size_t limit);
  BuildAttempt authorized_attempts(const Call& call) const;
  std::string object_url_path(std::string_view path) const;
  std::string json_object_path(std::string_view path) const;

  GcsClientConfig config_;
  std::string base_;       // scheme://host[:port][/path], no trailing "/"
  std::string host_;       // host[:port] of base_
  std::string base_path_;  // path part of base_
  StoreTransport transport_;
  BucketProbe bucket_probe_;
};

}  // namespace marlith::storage
