// xml_answers.hpp: the object stores' XML answers (listings, error documents, delete
// and multipart results) read into plain values, apart from the requests that fetch
// them, so every one of them can be checked against hostile bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/time.hpp"
#include "storage/object_client.hpp"

namespace marlith::storage {

// An S3 <Error> document's code and message; none when the body is not one.
std::optional<std::pair<std::string, std::string>> s3_error_document(std::string_view body);

// A ListObjectsV2 page; none when the body is not a ListBucketResult. GCS's XML
// API answers the same document, with each object's <Generation> as its version.
std::optional<ObjectListPage> parse_s3_listing(std::string_view body);

// A DeleteResult's failed keys (key -> "Code: Message"); none when the body is not one.
std::optional<std::map<std::string, std::string>> parse_s3_delete_errors(std::string_view body);

// One ListMultipartUploadsResult page with its continuation; none when the body is not one.
struct OpenUploadsPage {
  std::vector<OpenUpload> uploads;
  bool truncated = false;
  std::string next_key_marker, next_upload_id_marker;
};
std::optional<OpenUploadsPage> parse_s3_open_uploads(std::string_view body);

// A CompleteMultipartUpload answer with a 2xx status (S3's, and GCS's XML API):
// the new object's ETag (none when absent), or the <Error> document a 200 can carry.
struct CompletedMultipart {
  std::optional<std::string> etag;
  std::optional<std::pair<std::string, std::string>> error;  // code, message
};
CompletedMultipart read_complete_multipart_answer(std::string_view body);
// What such an answer's <Error> means: PreconditionFailed for that code (a
// create-only completion that lost), else a generic failure; none without one.
std::optional<StoreClientFailure> completion_failure(const CompletedMultipart& answer, std::string_view path,
                                                     std::string_view body);

// The CompleteMultipartUpload request body: the parts numbered from 1 with their ETags.
std::string complete_multipart_body(const std::vector<std::string>& part_etags);

// Element text with the five predefined entities escaped: every XML reader
// gives back exactly these bytes.
std::string xml_escape(std::string_view text);

// The text of <root><child> (UploadId, ETag, ...); empty when absent or not XML.
std::string xml_child_text(std::string_view body, const char* root, const char* child);

// An ISO 8601 "YYYY-MM-DDTHH:MM:SS..." as Unix seconds; none when the fields are
// not in their calendar ranges.
std::optional<std::int64_t> parse_iso_seconds(std::string_view text);

// One Azure EnumerationResults page: the blobs after `start_after` (all when none),
// and the next marker ("" at the end); none when the body is not a listing.
struct AzureListingPage {
  std::vector<ListedObject> objects;
  std::string next_marker;
};
std::optional<AzureListingPage> parse_azure_listing(std::string_view body,
                                                    const std::optional<std::string>& start_after,
                                                    platform::UtcTime now);

}  // namespace marlith::storage
