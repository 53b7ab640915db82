// object_storage.hpp: the Storage backend over one object-store bucket (S3 and
// S3-compatible stores), through a provider's ObjectClient.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/object_client.hpp"
#include "storage/server_copy.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// A key as an object name: empty segments dropped, "." and ".." and bytes no
// store takes literally percent-encoded.
std::string object_path(std::string_view text);
// The reverse of the percent-encoding of object_path; none when the result is
// not valid UTF-8 or an escape is malformed.
std::optional<std::string> decode_object_path(std::string_view path);
// ETag text, U+001F, version ("null" counts as none).
ETag etag_token(const std::optional<std::string>& etag, const std::optional<std::string>& version);
// `expected` split at its first U+001F; empty parts are none.
std::pair<std::optional<std::string>, std::optional<std::string>> split_etag_token(std::string_view expected);
// The listing directory of list_all and list_page; none: the whole bucket.
std::optional<std::string> listing_dir_path(const std::optional<std::string>& prefix, std::string_view key_prefix);

std::string md5_hex(std::string_view bytes);
bool is_md5_hex(std::string_view text);
// 0 same, 1 not comparable, 2 different.
int compare_store_checksums(const std::optional<StoreChecksum>& a, const std::optional<StoreChecksum>& b);
// "_staging/{unix-ns}-{pid}-{counter}-{name}".
std::string staging_key(std::string_view key);

inline constexpr std::uint64_t kSinglePutLimit = 64ull << 20;
inline constexpr std::size_t kMultipartPartSize = 8u << 20;
inline constexpr std::size_t kMaxPartsInFlight = 4;
inline constexpr std::size_t kSpoolReadChunk = 256u << 10;
inline constexpr std::uint64_t kMd5RereadLimit = 64ull << 20;
inline constexpr std::uint64_t kSingleStreamedPutLimit = 5ull << 30;
// A store whose create-only check and write are two steps can let a racing copy land
// after ours; the racer's staged object lives until its copy returns.
inline constexpr std::chrono::seconds kPublishSettleLimit{30};
inline constexpr std::chrono::milliseconds kPublishSettlePoll{200};

class ObjectStorage final : public Storage, public GrowingWrites, public std::enable_shared_from_this<ObjectStorage> {
 public:
  // `backend`: "s3", "gcs" or "azure". `prefix`: validated, or none.
  ObjectStorage(std::shared_ptr<ObjectClient> client, std::string_view backend, std::optional<std::string> prefix);

  std::string_view backend() const { return backend_; }
  ObjectClient& client() const { return *client_; }
  std::string path_of(std::string_view key) const;

  // Off when the start-up probe found that the store lets a multipart completion
  // replace an existing object: large spools then go up as one create-only PUT.
  void set_multipart_create_only(bool honoured) { multipart_create_only_.store(honoured); }
  bool multipart_create_only() const { return multipart_create_only_.load(); }
  // On once the start-up probe found that a create-only completion of an upload
  // begun at an existing key is refused: large spools then go up in parts straight
  // to their key, which the store assembles once, instead of through "_staging/".
  void set_direct_multipart(bool honoured) { direct_multipart_.store(honoured); }
  bool direct_multipart() const { return direct_multipart_.load(); }

  // Only with two or more buckets: what a server-side copy onto this bucket needs.
  void set_copy_config(CopyConfig config) { copy_config_ = std::move(config); }

  asio::awaitable<Result<std::optional<ObjectHead>>> head(std::string_view key, HeadOptions options) override;
  asio::awaitable<Result<ReadAnswer>> read(std::string_view key, ReadOptions options) override;
  asio::awaitable<Result<std::optional<std::string>>> presign(std::string_view key,
                                                              std::chrono::nanoseconds expires_in) override;
  asio::awaitable<Result<void>> put_bytes(std::string_view key, Bytes bytes,
                                          std::optional<std::string_view> content_type) override;
  asio::awaitable<Result<bool>> put_if_absent(std::string_view key, Bytes bytes,
                                              std::optional<std::string_view> content_type) override;
  asio::awaitable<Result<std::optional<std::string>>> put_file(std::string_view key, std::string_view spool_path,
                                                               FilePutOptions options) override;
  // On S3 one create-only PUT follows the spool as it grows (up to 5 GiB, S3's limit for
  // one PUT): no part is assembled, and the last byte goes only once the spool is checked.
  asio::awaitable<Result<bool>> put_growing_file_if_absent(std::string_view key, std::shared_ptr<GrowingFile> file,
                                                           std::optional<std::string_view> content_type) override;
  asio::awaitable<Result<std::vector<ListEntry>>> list_keys(std::string_view prefix, ListOptions options) override;
  asio::awaitable<Result<void>> delete_keys(std::span<const std::string> keys) override;
  bool supports_conditional_writes() const override { return true; }
  bool supports_md5_check() const override { return true; }
  // The store's key limit, less the storage prefix and its '/'.
  KeyLimits key_limits() const override {
    const std::size_t taken = prefix_path_ ? prefix_path_->size() + 1 : 0;
    return KeyLimits{.key_bytes = taken < kObjectKeyMaxBytes ? kObjectKeyMaxBytes - taken : 0};
  }
  asio::awaitable<Result<std::optional<ETag>>> put_if_none_match(std::string_view key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_match(std::string_view key, std::string_view expected_etag,
                                                            Bytes bytes) override;
  asio::awaitable<Result<std::optional<std::string>>> credential_identity() override;
  asio::awaitable<Result<std::optional<StoreChecksum>>> confirm_stored_md5(std::string_view key,
                                                                           std::string_view md5) override;
  std::optional<CopyTarget> copy_target() const override;
  asio::awaitable<Result<CopyOutcome>> copy_from(const CopyTarget& source, std::string_view source_key,
                                                 std::string_view dest_key, std::uint64_t size) override;

 private:
  asio::awaitable<Result<bool>> create_only_put(std::string key, PutBody body, std::optional<std::string> content_type);
  // As create_only_put, answering as put_file does.
  asio::awaitable<Result<std::optional<std::string>>> create_only_put_md5(std::string key, PutBody body,
                                                                          std::optional<std::string> content_type);
  asio::awaitable<Result<RangedResponse>> read_ranged(std::string key, std::optional<std::string> range);
  asio::awaitable<Result<ReadAnswer>> read_whole(std::string key, bool tagged);
  asio::awaitable<Result<std::vector<ListEntry>>> list_level(std::string key_prefix);
  asio::awaitable<Result<std::vector<ListEntry>>> collect_listing(std::string key_prefix, std::string_view label,
                                                                  std::optional<std::string> start_after,
                                                                  std::size_t limit);
  // `direct`: the parts go to `key` itself under a create-only completion.
  asio::awaitable<Result<bool>> staged_put(std::string key, std::string spool_path, std::uint64_t size,
                                           std::optional<std::string> content_type, bool direct);
  // After a create by copy: waits (within kPublishSettleLimit) until no other upload
  // stages a file of the same name, then answers whether the key holds the object the
  // copy made (entity tag `etag`), else bytes of `md5`; true when nothing can tell.
  asio::awaitable<bool> settle_publish(std::string key, std::string stage_key, std::string md5,
                                       std::optional<std::string> etag);
  std::optional<std::string> relative_name(std::string_view location) const;

  std::shared_ptr<ObjectClient> client_;
  std::string backend_;
  std::optional<std::string> prefix_;
  std::optional<std::string> prefix_path_;
  std::atomic<bool> multipart_create_only_{true};
  std::atomic<bool> direct_multipart_{false};
  std::optional<CopyConfig> copy_config_;
};

// What a store does with conditions, found by writing under "_staging/".
struct WriteProbe {
  bool conditions = false;             // a second create and a wrong If-Match both lost
  bool multipart_create_only = false;  // a create-only completion onto an existing key lost
  bool direct_create_only = false;     // the same, for an upload begun at that existing key
};
// Leaves no object behind (the probe deletes what it wrote).
[[nodiscard]] asio::awaitable<Result<WriteProbe>> probe_conditional_writes(ObjectStorage& storage);

}  // namespace marlith::storage
