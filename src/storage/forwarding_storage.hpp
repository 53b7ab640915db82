// forwarding_storage.hpp: the base of every Storage wrapper. Each call and each
// optional feature goes on to the wrapped storage, so a wrapper overrides only
// what it changes and hides nothing of what it wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/batch_reads.hpp"
#include "storage/growing_file.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// What a call does to the bucket, as the wrappers sort it.
enum class OpClass : std::uint8_t {
  Read,    // head, read (each spelling), batch reads
  Write,   // every put
  List,    // list_keys (each spelling)
  Delete,  // delete_keys
  Copy,    // copy_from
  Other,   // presign, credential_identity, confirm_stored_md5
};

// How long a call may rightly go with nothing to show.
enum class OpBody : std::uint8_t {
  Small,    // one short answer (a small put: its body's time on top)
  Listing,  // many answers the wrapper does not see
  File,     // moves a file body
};

// One call on its way to the wrapped storage.
struct StorageOpInfo {
  std::string_view
      name;  // the spelling's name (head is "exists", "size" or "head_etag"); every file put is "put_file_if_absent"
  OpClass klass = OpClass::Read;
  std::string_view key;  // the key; a listing's prefix; a delete's first key; a copy's destination
  OpBody body = OpBody::Small;
  std::size_t body_bytes = 0;  // a put's body held in memory
  std::size_t keys = 1;        // keys a batch read stands for
  bool batch = false;          // a batch read: one answer per key
};

// The wrapped storage's call, not yet run, as a wrapper's hook handles it without
// knowing its answer's type.
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  // Runs the call once and keeps its answer.
  [[nodiscard]] virtual asio::awaitable<void> run() = 0;
  // Answers `error` instead (the call never ran, or its run was dropped).
  virtual void fail_with(Error error) = 0;
  // The answers kept: none before run or fail_with, one per key for a batch.
  virtual std::size_t answers() const = 0;
  // The i-th answer's failure; null for a success.
  virtual const Error* error(std::size_t i) const = 0;
};

// The features are answered by the wrapper, which asks what it wraps, so they show
// through any stack of wrappers: each answers `this` only while the wrapped
// storage has the feature, so a stack neither hides a feature nor gains one.
//
// Every operation, the features' included, passes `around`: a wrapper that counts,
// observes or refuses calls overrides that one hook and sees each call, including
// any operation added to Storage later.
class ForwardingStorage : public Storage, public BatchReads, public GrowingWrites {
 public:
  explicit ForwardingStorage(StorageHandle inner) : inner_(std::move(inner)) {}

  const StorageHandle& inner() const { return inner_; }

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
  asio::awaitable<Result<std::vector<ListEntry>>> list_keys(std::string_view prefix, ListOptions options) override;
  asio::awaitable<Result<void>> delete_keys(std::span<const std::string> keys) override;
  bool supports_conditional_writes() const override;
  bool supports_shared_lease() const override;
  bool supports_md5_check() const override;
  KeyLimits key_limits() const override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_none_match(std::string_view key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_match(std::string_view key, std::string_view expected_etag,
                                                            Bytes bytes) override;
  std::optional<CopyTarget> copy_target() const override;
  asio::awaitable<Result<std::optional<std::string>>> credential_identity() override;
  asio::awaitable<Result<CopyOutcome>> copy_from(const CopyTarget& source, std::string_view source_key,
                                                 std::string_view dest_key, std::uint64_t size) override;
  asio::awaitable<Result<std::optional<StoreChecksum>>> confirm_stored_md5(std::string_view key,
                                                                           std::string_view md5) override;

  asio::awaitable<std::vector<Result<Bytes>>> get_batch(std::vector<std::string> keys) override;
  asio::awaitable<std::vector<Result<bool>>> exists_batch(std::vector<std::string> keys) override;
  asio::awaitable<Result<bool>> put_growing_file_if_absent(std::string_view key, std::shared_ptr<GrowingFile> file,
                                                           std::optional<std::string_view> content_type) override;

  virtual BatchReads* batch_reads();
  virtual GrowingWrites* growing_writes();

 protected:
  // The hook every operation passes. Default: runs the call.
  [[nodiscard]] virtual asio::awaitable<void> around(const StorageOpInfo& op, PendingOp& call);

  StorageHandle inner_;

 private:
  template <typename T>
  asio::awaitable<Result<T>> through(StorageOpInfo op, asio::awaitable<Result<T>> call);
  template <typename T>
  asio::awaitable<std::vector<Result<T>>> through_batch(StorageOpInfo op, asio::awaitable<std::vector<Result<T>>> call);
};

// `storage`'s feature, through its wrappers; none when the storage lacks it. It
// lives as long as `storage`.
BatchReads* batch_reads_of(Storage& storage);
GrowingWrites* growing_writes_of(Storage& storage);

// The backend below any stack of forwarding wrappers; `storage` itself when it
// wraps nothing.
StorageHandle innermost_storage(StorageHandle storage);

}  // namespace marlith::storage
