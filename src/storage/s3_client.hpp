// s3_client.hpp: the S3 REST protocol (path-style or virtual-hosted), signed
// with SigV4, over the general HTTP client, with the retry policy of object
// stores.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "storage/object_client.hpp"
#include "storage/request_retry.hpp"
#include "storage/s3_credentials.hpp"
#include "storage/xml_object_api.hpp"

namespace marlith::storage {

struct S3ClientConfig {
  std::string bucket;
  std::string region = "us-east-1";
  // "http://127.0.0.1:9000" and the like; none: AWS's regional endpoint.
  std::optional<std::string> endpoint;
  bool path_style = false;
  std::shared_ptr<S3CredentialProvider> credentials;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // Whole-call limit of calls that move no body, and the idle limit of those that do.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  RetryPolicy retry;
  long max_connections_per_host = 8;
};

class S3Client final : public XmlApiClient, public std::enable_shared_from_this<S3Client> {
 public:
  explicit S3Client(S3ClientConfig config);

  const S3ClientConfig& config() const { return config_; }

  asio::awaitable<StoreResult<ObjectMeta>> head(std::string path) override;
  asio::awaitable<StoreResult<ObjectGet>> get(std::string path,
                                              std::optional<std::pair<std::uint64_t, std::uint64_t>> range) override;
  asio::awaitable<StoreResult<PutOutcome>> put(std::string path, PutBody body, PutOptions options) override;
  asio::awaitable<StoreResult<void>> remove(std::string path) override;
  asio::awaitable<StoreResult<std::vector<StoreResult<void>>>> remove_many(std::vector<std::string> paths) override;
  asio::awaitable<StoreResult<PutOutcome>> copy_if_absent(std::string from, std::string to, std::uint64_t size,
                                                          std::optional<std::string> content_type) override;
  asio::awaitable<Result<std::optional<std::string>>> presign_get(std::string path,
                                                                  std::chrono::seconds expires) override;
  asio::awaitable<Result<std::optional<std::string>>> credential_key_id() override;

  using Call = StoreCall;

 private:
  asio::awaitable<StoreResult<platform::ClientResponse>> send(Call call);
  asio::awaitable<StoreResult<platform::FetchedResponse>> fetch(Call call, std::size_t limit);
  BuildAttempt signed_attempts(const Call& call) const;

  S3ClientConfig config_;
  std::string scheme_host_;  // "https://host[:port]"
  std::string host_;         // Host header
  std::string base_path_;    // "" or "/bucket" (path style), endpoint path included
  StoreTransport transport_;
  BucketProbe bucket_probe_;
};

}  // namespace marlith::storage
