// azure_client.hpp: the Azure Blob REST protocol for one container, signed
// with the account's SharedKey; presigned reads are service SAS URLs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "storage/bearer_token.hpp"
#include "storage/object_client.hpp"
#include "storage/request_retry.hpp"
#include "storage/s3_client.hpp"

namespace marlith::storage {

// The emulator's published development account and key.
inline constexpr std::string_view kAzuriteAccount = "devstoreaccount1";
inline constexpr std::string_view kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

struct AzureClientConfig {
  std::string account;
  std::string container;
  std::string access_key;  // Base64, as the portal shows it; empty: bearer tokens
  // Tokens for requests without an access key (managed identity).
  std::shared_ptr<BearerTokenProvider> credentials;
  // The account's blob base URL; none: https://{account}.blob.core.windows.net.
  std::optional<std::string> endpoint;
  // Held in milliseconds, so the default is stored as 5000 and a caller can set a limit below one
  // second.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  RetryPolicy retry;
};

// The SharedKey signature of one request: `path` as sent (percent-encoded,
// endpoint path included), `query` raw, `headers` as sent.
std::string azure_shared_key(std::string_view account, std::string_view key_base64, std::string_view method,
                             std::string_view path, const std::vector<std::pair<std::string, std::string>>& query,
                             const std::vector<std::pair<std::string, std::string>>& headers);

// The operations take their strings by value, so each coroutine frame owns its arguments and the
// caller's copies may go away while a request is awaited. The mutex member makes the class neither
// copyable nor movable.
class AzureClient final : public ObjectClient {
 public:
  explicit AzureClient(AzureClientConfig config);

  asio::awaitable<StoreResult<ObjectMeta>> head(std::string path) override;
  asio::awaitable<StoreResult<ObjectGet>> get(std::string path,
                                              std::optional<std::pair<std::uint64_t, std::uint64_t>> range) override;
  asio::awaitable<StoreResult<PutOutcome>> put(std::string path, PutBody body, PutOptions options) override;
  asio::awaitable<StoreResult<ObjectListPage>> list(std::optional<std::string> prefix,
                                                    std::optional<std::string> delimiter,
                                                    std::optional<std::string> start_after,
                                                    std::optional<std::string> token) override;
  asio::awaitable<StoreResult<void>> remove(std::string path) override;
  // Two levels of result: the outer one fails the call as a whole, the inner ones report on single
  // paths. A caller must check both, since a good outer result can still hold failed removals.
  asio::awaitable<StoreResult<std::vector<StoreResult<void>>>> remove_many(std::vector<std::string> paths) override;
  // Starts an upload and gives the upload_id that put_part, complete_multipart and abort_multipart
  // take. An upload ends with one of the last two.
  asio::awaitable<StoreResult<std::string>> begin_multipart(std::string path, PutOptions options) override;
  // The string given back for a part is what the caller collects for part_etags in
  // complete_multipart.
  asio::awaitable<StoreResult<std::string>> put_part(std::string path, std::string upload_id, int part,
                                                     std::string bytes) override;
  // create_only is passed here, not only at the start, because the blob comes into being when its
  // blocks are committed.
  asio::awaitable<StoreResult<PutOutcome>> complete_multipart(std::string path, std::string upload_id,
                                                              std::vector<std::string> part_etags,
                                                              bool create_only) override;
  asio::awaitable<StoreResult<void>> abort_multipart(std::string path, std::string upload_id) override;
  asio::awaitable<StoreResult<PutOutcome>> copy_if_absent(std::string from, std::string to, std::uint64_t size,
                                                          std::optional<std::string> content_type) override;
  // An empty optional is an answer of its own, distinct from a failed Result, so callers have
  // three outcomes to handle.
  asio::awaitable<Result<std::optional<std::string>>> presign_get(std::string path,
                                                                  std::chrono::seconds expires) override;
  asio::awaitable<Result<std::optional<std::string>>> credential_key_id() override;

  using Call = StoreCall;

 private:
  asio::awaitable<StoreResult<platform::ClientResponse>> send(Call call);
  // Unlike send, this takes a limit on the body it collects, so a caller states how large an
  // answer it is ready to hold in memory.
  asio::awaitable<StoreResult<platform::FetchedResponse>> fetch(Call call, std::size_t limit);
  // A SharedKey signature covers the date header, and the service refuses requests whose date is
  // more than about 15 minutes off, so a signature cannot be reused for long.
  BuildAttempt authorized_attempts(const Call& call) const;
  std::string blob_path(std::string_view path) const;

  AzureClientConfig config_;
  // The endpoint is kept in two pieces because the signature covers the path, endpoint path
  // included, but not the scheme and host.
  std::string scheme_host_;
  std::string base_path_;  // endpoint path, e.g. "/devstoreaccount1"
  std::mutex mutex_;
  StoreTransport transport_;
};

}  // namespace marlith::storage
