// xml_object_api.cpp: the multipart, listing and bucket probe calls as both XML APIs take them.
#include "storage/xml_object_api.hpp"

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "storage/xml_answers.hpp"

namespace marlith::storage {
namespace {

using Kind = StoreClientFailure::Kind;

// The cause is for raw evidence such as the start of the store's answer; a caller that has none
// leaves it unset.
StoreClientFailure failure(Kind kind, std::string display, std::optional<std::string> cause = std::nullopt) {
  return StoreClientFailure{kind, std::move(display), std::move(cause)};
}

// HTTP defines Content-MD5 as the base64 of the 128-bit digest, not its hex text, so the digest
// goes straight into the encoder.
std::string content_md5(std::string_view bytes) { return platform::base64::encode(platform::crypto::md5(bytes)); }

}  // namespace

// The dialect is held by reference across the awaits, so it must outlive the call; the path is a
// copy because the failure text still needs it after the answer.
asio::awaitable<StoreResult<std::string>> begin_multipart_upload(const XmlApiDialect& d, std::string path,
                                                                 PutOptions options) {
  StoreCall c{.method = "POST", .path = d.object_path(path), .query = {{std::string("uploads"), std::string()}}};
  if (options.content_type) c.headers.emplace_back("Content-Type", *options.content_type);
  auto r = co_await d.fetch(std::move(c));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The limit is 300, not 400: a redirect that reaches this point has started no upload and counts
  // as a failure.
  if (r->status >= 300) co_return std::unexpected(d.status_failure("POST", path, r->status, r->body));
  // xml_child_text gives an empty string both for a missing element and for a body that is not
  // XML, so the one check below catches both. An empty id must not get out, since the part,
  // complete and abort calls all address the upload by it.
  std::string id = xml_child_text(r->body, "InitiateMultipartUploadResult", "UploadId");
  if (id.empty())
    co_return std::unexpected(failure(Kind::Generic, "no upload id in the answer", r->body.substr(0, 4096)));
  co_return id;
}

asio::awaitable<StoreResult<std::string>> upload_part(const XmlApiDialect& d, std::string path, std::string upload_id,
                                                      int part, std::string bytes) {
  StoreCall c{.method = "PUT",
              .path = d.object_path(path),
              .query = {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}},
              .moves_body = true};
  // The digest has to be taken before the next line moves the bytes into the call; afterwards the
  // string no longer holds the part.
  c.headers.emplace_back("Content-MD5", content_md5(bytes));
  c.body = std::move(bytes);
  auto r = co_await d.fetch(std::move(c));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) co_return std::unexpected(d.status_failure("PUT", path, r->status, r->body));
  // The completion body lists each part by its ETag, so a part without one could not be completed
  // later and fails here instead.
  auto etag = header_value(r->headers, "etag");
  if (!etag) co_return std::unexpected(failure(Kind::Generic, "part answer without an ETag"));
  co_return *etag;
}

asio::awaitable<StoreResult<PutOutcome>> complete_multipart_upload(const XmlApiDialect& d, std::string path,
                                                                   std::string upload_id,
                                                                   std::vector<std::string> etags, bool create_only) {
  StoreCall c{.method = "POST", .path = d.object_path(path), .query = {{"uploadId", upload_id}}};
  c.headers.emplace_back("Content-Type", "application/xml");
  // The dialect supplies the header whole, name and value, because the stores word this
  // precondition differently. Without create_only an existing object may be replaced.
  if (create_only) c.headers.push_back(d.create_only_header);
  c.body = complete_multipart_body(etags);
  // The store may take long to assemble a large object; it sends nothing meanwhile.
  c.moves_body = true;
  auto r = co_await d.fetch(std::move(c));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) co_return std::unexpected(d.status_failure("POST", path, r->status, r->body));
  // A 200 can still carry an <Error> document.
  auto done = read_complete_multipart_answer(r->body);
  // This must come before the ETag is looked at: a 2xx status alone does not prove that the object
  // was assembled, and the answer's headers could otherwise turn an error document into a success.
  if (auto f = completion_failure(done, path, r->body)) co_return std::unexpected(std::move(*f));
  // The ETag in the body wins; the header only fills a gap, and only for a dialect that allows it.
  // For the others the outcome goes out without an ETag and still counts as a success.
  if (!done.etag && d.etag_from_header) done.etag = header_value(r->headers, "etag");
  co_return PutOutcome{std::move(done.etag), header_value(r->headers, d.version_header)};
}

asio::awaitable<StoreResult<void>> abort_multipart_upload(const XmlApiDialect& d, std::string path,
                                                          std::string upload_id) {
  StoreCall call{.method = "DELETE", .path = d.object_path(path), .query = {{"uploadId", upload_id}}};
  auto r = co_await d.fetch(std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Aborting twice therefore succeeds both times: a 204 and a 404 pass, while a 403 is reported.
  if (r->status >= 300 && r->status != 404)
    co_return std::unexpected(d.status_failure("DELETE", path, r->status, r->body));
  co_return StoreResult<void>();
}

// Changes at most the cause of the failure the caller already holds, never its kind or text. A
// probe that fails, or that answers 403 for instance, leaves both the failure and the remembered
// time alone, so the next 404 asks again.
asio::awaitable<void> BucketProbe::after_404(const XmlApiDialect& d, std::string_view bucket, StoreClientFailure& f) {
  {
    // The lock is confined to this block because a std::mutex must not stay held across co_await:
    // the coroutine may resume on another thread. Two callers can thus probe at the same time, and
    // each just stores a fresh time.
    std::lock_guard lock(mutex_);
    // For ten seconds after a good answer the bucket is taken to exist, so a run of missing
    // objects costs one HEAD on the bucket rather than one for each.
    if (std::chrono::steady_clock::now() - seen_ < std::chrono::seconds(10)) co_return;
  }
  StoreCall c{.method = "HEAD", .path = d.object_path("")};
  auto r = co_await d.send(std::move(c));
  if (r && r->status == 404) {
    // Put in the form of an S3 error body's code, since the HEAD answer brought no body to quote.
    f.cause = "<Code>NoSuchBucket</Code> bucket " + std::string(bucket) + " does not exist";
  } else if (r && r->status < 400) {
    std::lock_guard lock(mutex_);
    seen_ = std::chrono::steady_clock::now();
  }
}

asio::awaitable<StoreResult<ObjectListPage>> list_objects_v2(const XmlApiDialect& d, std::optional<std::string> prefix,
                                                             std::optional<std::string> delimiter,
                                                             std::optional<std::string> start_after,
                                                             std::optional<std::string> token) {
  StoreCall c{.method = "GET", .path = d.object_path("")};
  c.query.emplace_back("list-type", "2");
  // An empty prefix restricts nothing, so it is treated like an absent one.
  if (prefix && !prefix->empty()) c.query.emplace_back("prefix", *prefix);
  if (delimiter) c.query.emplace_back("delimiter", *delimiter);
  if (start_after) c.query.emplace_back("start-after", *start_after);
  if (token) c.query.emplace_back("continuation-token", *token);
  auto r = co_await d.fetch(std::move(c));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) co_return std::unexpected(d.status_failure("GET", "?list-type=2", r->status, r->body));
  std::optional<ObjectListPage> page = parse_s3_listing(r->body);
  // A 2xx body that cannot be read has to fail: handed on as an empty page it would look like an
  // empty bucket.
  if (!page) co_return std::unexpected(failure(Kind::Generic, "malformed listing answer", r->body.substr(0, 4096)));
  co_return std::move(*page);
}

asio::awaitable<StoreResult<std::vector<OpenUpload>>> list_open_multipart_uploads(const XmlApiDialect& d,
                                                                                  std::string prefix) {
  std::vector<OpenUpload> out;
  // Both markers empty means the first page; they are sent only once an answer has supplied them.
  std::string key_marker, id_marker;
  // Bounded: a store that keeps answering "truncated" with the same markers cannot loop forever.
  for (int page = 0; page < 1000; ++page) {
    StoreCall c{.method = "GET", .path = d.object_path("")};
    c.query = {{std::string("uploads"), std::string()}, {std::string("prefix"), prefix}};
    if (!key_marker.empty()) c.query.emplace_back("key-marker", key_marker);
    if (!id_marker.empty()) c.query.emplace_back("upload-id-marker", id_marker);
    auto r = co_await d.fetch(std::move(c));
    // A failure on a later page drops the uploads gathered so far, so the caller gets either a
    // list or an error, never both.
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->status >= 300) co_return std::unexpected(d.status_failure("GET", "?uploads", r->status, r->body));
    auto parsed = parse_s3_open_uploads(r->body);
    if (!parsed) break;
    for (auto& u : parsed->uploads) out.push_back(std::move(u));
    std::string& next_key = parsed->next_key_marker;
    std::string& next_id = parsed->next_upload_id_marker;
    // Stops on the last page, on a truncated page that names no place to go on from, and on one
    // that repeats the markers just sent. If the request carried key "a" and id "7" and the answer
    // names "a" and "7" again, the next request would be the same one; a new id under the same key
    // still counts as progress.
    if (!parsed->truncated || (next_key.empty() && next_id.empty()) || (next_key == key_marker && next_id == id_marker))
      break;
    // The references point into parsed, which ends with this pass, so the markers are moved out
    // before the next request.
    key_marker = std::move(next_key);
    id_marker = std::move(next_id);
  }
  co_return out;
}

asio::awaitable<StoreResult<ObjectListPage>> XmlApiClient::list(std::optional<std::string> prefix,
                                                                std::optional<std::string> delimiter,
                                                                std::optional<std::string> start_after,
                                                                std::optional<std::string> token) {
  // The dialect is passed by reference to this client's own member, so the client must stay alive
  // until the awaited call is done.
  co_return co_await list_objects_v2(xml_api_, std::move(prefix), std::move(delimiter), std::move(start_after),
                                     std::move(token));
}

asio::awaitable<StoreResult<std::string>> XmlApiClient::begin_multipart(std::string path, PutOptions options) {
  co_return co_await begin_multipart_upload(xml_api_, std::move(path), std::move(options));
}

asio::awaitable<StoreResult<std::string>> XmlApiClient::put_part(std::string path, std::string upload_id, int part,
                                                                 std::string bytes) {
  co_return co_await upload_part(xml_api_, std::move(path), std::move(upload_id), part, std::move(bytes));
}

asio::awaitable<StoreResult<PutOutcome>> XmlApiClient::complete_multipart(std::string path, std::string upload_id,
                                                                          std::vector<std::string> etags,
                                                                          bool create_only) {
  co_return co_await complete_multipart_upload(xml_api_, std::move(path), std::move(upload_id), std::move(etags),
                                               create_only);
}

asio::awaitable<StoreResult<void>> XmlApiClient::abort_multipart(std::string path, std::string upload_id) {
  co_return co_await abort_multipart_upload(xml_api_, std::move(path), std::move(upload_id));
}

// Unlike list, which hands its caller one page and leaves the continuation to it, this follows the
// markers itself and returns the pages joined.
asio::awaitable<StoreResult<std::vector<OpenUpload>>> XmlApiClient::list_open_uploads(std::string prefix) {
  co_return co_await list_open_multipart_uploads(xml_api_, std::move(prefix));
}

}  // namespace marlith::storage
