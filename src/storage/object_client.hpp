// object_client.hpp: the narrow seam between the object-store backend and one
// provider's REST protocol (S3, GCS and Azure Blob each implement it). Paths are
// object names in the bucket, already in object-path form; failures are the
// client's kinds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "storage/growing_file.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

template <typename T>
using StoreResult = std::expected<T, StoreClientFailure>;

struct ObjectMeta {
  std::uint64_t size = 0;
  std::optional<std::string> etag;     // as the store sent it, quotes included
  std::optional<std::string> version;  // version id, when the store keeps versions
  std::optional<std::string> content_type;
  std::optional<std::string> md5_hex;  // the store's own MD5 of the bytes, when it reports one
};

struct ObjectGet {
  ObjectMeta meta;
  std::unique_ptr<ByteReader> body;
};

struct ListedObject {
  std::string location;
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::string> version;
  std::optional<std::int64_t> last_modified;  // Unix seconds
};

struct ObjectListPage {
  std::vector<ListedObject> objects;
  std::optional<std::string> next;  // continuation token
};

enum class PutMode : std::uint8_t { Overwrite, CreateOnly, Update };

struct PutOptions {
  PutMode mode = PutMode::Overwrite;
  std::optional<std::string> if_etag;     // Update
  std::optional<std::string> if_version;  // Update
  std::optional<std::string> content_type;
};

struct PutOutcome {
  std::optional<std::string> etag;
  std::optional<std::string> version;
};

// A multipart upload begun and neither completed nor aborted.
struct OpenUpload {
  std::string path;
  std::string upload_id;
  std::optional<std::int64_t> initiated;  // Unix seconds
};

// A body to send: bytes in memory, a range of a local file, or a spool still being
// written (each re-readable, so a retry sends it again).
using PutBody = std::variant<std::string, platform::FileRange, std::shared_ptr<GrowingFile>>;

// The client failure as an error (its cause under its display text), with no
// operation context; for callers that add their own.
Error store_failure_error(const StoreClientFailure& failure);

class ObjectClient {
 public:
  virtual ~ObjectClient() = default;

  virtual asio::awaitable<StoreResult<ObjectMeta>> head(std::string path) = 0;
  // `range`: first and last byte, inclusive.
  virtual asio::awaitable<StoreResult<ObjectGet>> get(std::string path,
                                                      std::optional<std::pair<std::uint64_t, std::uint64_t>> range) = 0;
  virtual asio::awaitable<StoreResult<PutOutcome>> put(std::string path, PutBody body, PutOptions options) = 0;
  // Recursive below `prefix` without a delimiter; one level with "/".
  virtual asio::awaitable<StoreResult<ObjectListPage>> list(std::optional<std::string> prefix,
                                                            std::optional<std::string> delimiter,
                                                            std::optional<std::string> start_after,
                                                            std::optional<std::string> token) = 0;
  virtual asio::awaitable<StoreResult<void>> remove(std::string path) = 0;
  // One answer per path, in order.
  virtual asio::awaitable<StoreResult<std::vector<StoreResult<void>>>> remove_many(std::vector<std::string> paths) = 0;

  virtual asio::awaitable<StoreResult<std::string>> begin_multipart(std::string path, PutOptions options) = 0;
  // Answers the part's ETag.
  virtual asio::awaitable<StoreResult<std::string>> put_part(std::string path, std::string upload_id, int part,
                                                             std::string bytes) = 0;
  virtual asio::awaitable<StoreResult<PutOutcome>> complete_multipart(std::string path, std::string upload_id,
                                                                      std::vector<std::string> part_etags,
                                                                      bool create_only) = 0;
  virtual asio::awaitable<StoreResult<void>> abort_multipart(std::string path, std::string upload_id) = 0;
  // Server-side copy inside the bucket that creates `to` only when it is absent
  // (AlreadyExists otherwise). `size`: the source's size. The new object's entity tag
  // when the store names it.
  virtual asio::awaitable<StoreResult<PutOutcome>> copy_if_absent(std::string from, std::string to, std::uint64_t size,
                                                                  std::optional<std::string> content_type) = 0;

  // A GET URL valid for `expires`; none when this client cannot sign.
  virtual asio::awaitable<Result<std::optional<std::string>>> presign_get(std::string path,
                                                                          std::chrono::seconds expires) = 0;
  // Open multipart uploads below `prefix`; a store without them answers none.
  virtual asio::awaitable<StoreResult<std::vector<OpenUpload>>> list_open_uploads(std::string prefix) {
    (void)prefix;
    co_return std::vector<OpenUpload>{};
  }

  // The key id of the current credential; none when the provider has none.
  virtual asio::awaitable<Result<std::optional<std::string>>> credential_key_id() = 0;
};

}  // namespace marlith::storage
