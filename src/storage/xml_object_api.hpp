// xml_object_api.hpp: the calls that S3 and GCS's XML API both speak alike
// (multipart uploads: initiate, upload parts, complete, abort, list; ListObjectsV2
// pages; the bucket probe after a HEAD 404), apart from what each store does
// its own way: signing, object paths, headers and how statuses read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "storage/object_client.hpp"
#include "storage/request_retry.hpp"

namespace marlith::storage {

// What one store does its own way. The functions stay valid as long as the
// client that made them.
struct XmlApiDialect {
  // Sends one call, signed and retried as the client does; the answer's body unread.
  std::function<asio::awaitable<StoreResult<platform::ClientResponse>>(StoreCall)> send;
  // Sends one call, signed and retried as the client does, and reads its answer whole.
  std::function<asio::awaitable<StoreResult<platform::FetchedResponse>>(StoreCall)> fetch;
  // The call path of an object; of the bucket for "".
  std::function<std::string(std::string_view)> object_path;
  // An answer of status 300 or more as a failure.
  StoreClientFailure (*status_failure)(std::string_view method, std::string_view path, long status,
                                       const std::string& body) = nullptr;
  // The header (name, value) that makes a completion create-only.
  std::pair<std::string, std::string> create_only_header;
  // The answer header that names the new object's version.
  std::string version_header;
  // A completion answer without an <ETag> takes the answer's ETag header.
  bool etag_from_header = false;
};

// The upload id; an answer without one is a generic failure.
[[nodiscard]] asio::awaitable<StoreResult<std::string>> begin_multipart_upload(const XmlApiDialect& dialect,
                                                                               std::string path, PutOptions options);
// The part's ETag as the store answered it; an answer without one is a generic failure.
[[nodiscard]] asio::awaitable<StoreResult<std::string>> upload_part(const XmlApiDialect& dialect, std::string path,
                                                                    std::string upload_id, int part, std::string bytes);
// The new object's ETag and version. A 200 that carries an <Error> is a
// failure: PreconditionFailed for a create-only completion that lost.
[[nodiscard]] asio::awaitable<StoreResult<PutOutcome>> complete_multipart_upload(const XmlApiDialect& dialect,
                                                                                 std::string path,
                                                                                 std::string upload_id,
                                                                                 std::vector<std::string> part_etags,
                                                                                 bool create_only);
// An upload already gone (404) counts as aborted.
[[nodiscard]] asio::awaitable<StoreResult<void>> abort_multipart_upload(const XmlApiDialect& dialect, std::string path,
                                                                        std::string upload_id);

// Every multipart upload begun below `prefix` and neither completed nor aborted, page
// after page; a body that is no such listing ends the walk with what was read.
[[nodiscard]] asio::awaitable<StoreResult<std::vector<OpenUpload>>> list_open_multipart_uploads(
    const XmlApiDialect& dialect, std::string prefix);

// A HEAD 404 has no body to tell a missing object from a missing bucket: this
// asks the bucket (remembered for a while when it answers) and names the bucket
// in the failure's cause when it is gone.
class BucketProbe {
 public:
  asio::awaitable<void> after_404(const XmlApiDialect& dialect, std::string_view bucket, StoreClientFailure& failure);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point seen_{};
};

// One ListObjectsV2 page of the bucket; a body that is no listing is a generic failure.
[[nodiscard]] asio::awaitable<StoreResult<ObjectListPage>> list_objects_v2(const XmlApiDialect& dialect,
                                                                           std::optional<std::string> prefix,
                                                                           std::optional<std::string> delimiter,
                                                                           std::optional<std::string> start_after,
                                                                           std::optional<std::string> token);

// A client of a store that speaks the XML object API (S3, and GCS's interoperable
// API): the listing and the multipart calls are the dialect's, the same for each.
class XmlApiClient : public ObjectClient {
 public:
  asio::awaitable<StoreResult<ObjectListPage>> list(std::optional<std::string> prefix,
                                                    std::optional<std::string> delimiter,
                                                    std::optional<std::string> start_after,
                                                    std::optional<std::string> token) final;
  asio::awaitable<StoreResult<std::string>> begin_multipart(std::string path, PutOptions options) final;
  asio::awaitable<StoreResult<std::string>> put_part(std::string path, std::string upload_id, int part,
                                                     std::string bytes) final;
  asio::awaitable<StoreResult<PutOutcome>> complete_multipart(std::string path, std::string upload_id,
                                                              std::vector<std::string> part_etags,
                                                              bool create_only) final;
  asio::awaitable<StoreResult<void>> abort_multipart(std::string path, std::string upload_id) final;
  // Open multipart uploads, for the staging sweep.
  asio::awaitable<StoreResult<std::vector<OpenUpload>>> list_open_uploads(std::string prefix) final;

 protected:
  // Set by the client's constructor; its send and fetch carry the calls.
  XmlApiDialect xml_api_;
};

}  // namespace marlith::storage
