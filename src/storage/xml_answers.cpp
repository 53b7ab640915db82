// xml_answers.cpp: reading the object stores' XML answers with pugixml.
#include "storage/xml_answers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <pugixml.hpp>

namespace marlith::storage {
namespace {

// Empty text is refused before the parser sees it. load_buffer parses its own copy, so the
// document does not depend on the body afterwards.
bool load(pugi::xml_document& doc, std::string_view body) {
  return !body.empty() && doc.load_buffer(body.data(), body.size());
}

// A run of exactly `width` digits at `pos`, in [lo, hi].
std::optional<int> field(std::string_view t, std::size_t pos, std::size_t width, int lo, int hi) {
  // Text that is too short is answered here, before any indexing: for "2024-05-07" the hour needs
  // positions 11 and 12, and 13 is past the length of 10.
  if (pos + width > t.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    // Each character must be a digit, so a sign or a space inside the field refuses it.
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

// Absent means there is no Error root. With that root present, a missing Code or Message comes
// back as an empty text, because pugixml answers "" for missing nodes.
std::optional<std::pair<std::string, std::string>> s3_error_document(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::nullopt;
  auto e = doc.child("Error");
  if (!e) return std::nullopt;
  return std::pair{std::string(e.child_value("Code")), std::string(e.child_value("Message"))};
}

std::optional<ObjectListPage> parse_s3_listing(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::nullopt;
  auto root = doc.child("ListBucketResult");
  if (!root) return std::nullopt;
  ObjectListPage page;
  for (auto o : root.children("Contents")) {
    ListedObject l;
    l.location = o.child_value("Key");
    // A missing or non-numeric Size reads as 0 and the entry is kept.
    l.size = std::strtoull(o.child_value("Size"), nullptr, 10);
    // child_value never answers null, so testing its first character is enough to tell a value
    // from none, and an empty tag stays absent.
    if (*o.child_value("ETag")) l.etag = o.child_value("ETag");
    if (*o.child_value("Generation")) l.version = o.child_value("Generation");
    l.last_modified = parse_iso_seconds(o.child_value("LastModified"));
    page.objects.push_back(std::move(l));
  }
  // Both conditions must hold, so a token on a page not marked truncated is dropped.
  if (std::string_view(root.child_value("IsTruncated")) == "true" && *root.child_value("NextContinuationToken"))
    page.next = root.child_value("NextContinuationToken");
  return page;
}

// An empty map means the store reported no failed key; absent means the body was no DeleteResult
// at all. If a key is reported twice, the last report stays.
std::optional<std::map<std::string, std::string>> parse_s3_delete_errors(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body) || !doc.child("DeleteResult")) return std::nullopt;
  std::map<std::string, std::string> errors;
  for (auto e : doc.child("DeleteResult").children("Error"))
    errors[e.child_value("Key")] = std::string(e.child_value("Code")) + ": " + e.child_value("Message");
  return errors;
}

std::optional<OpenUploadsPage> parse_s3_open_uploads(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::nullopt;
  auto result = doc.child("ListMultipartUploadsResult");
  if (!result) return std::nullopt;
  OpenUploadsPage page;
  for (auto u : result.children("Upload"))
    page.uploads.push_back(
        OpenUpload{u.child_value("Key"), u.child_value("UploadId"), parse_iso_seconds(u.child_value("Initiated"))});
  // Markers are copied whatever this flag says and are empty when the answer has none.
  page.truncated = std::string_view(result.child_value("IsTruncated")) == "true";
  page.next_key_marker = result.child_value("NextKeyMarker");
  page.next_upload_id_marker = result.child_value("NextUploadIdMarker");
  return page;
}

// S3 can report a failed completion in the body of a 200 answer, so the Error document is looked
// for before the tag. With neither found, both fields stay absent.
CompletedMultipart read_complete_multipart_answer(std::string_view body) {
  CompletedMultipart out;
  out.error = s3_error_document(body);
  if (out.error) return out;
  std::string etag = xml_child_text(body, "CompleteMultipartUploadResult", "ETag");
  if (!etag.empty()) out.etag = std::move(etag);
  return out;
}

// A failed precondition keeps its own kind, so a lost race can be told from other failures.
// Anything else becomes Generic with the start of the body as its cause, the text in which
// is_missing_bucket looks for a bucket code.
std::optional<StoreClientFailure> completion_failure(const CompletedMultipart& answer, std::string_view path,
                                                     std::string_view body) {
  using Kind = StoreClientFailure::Kind;
  if (!answer.error) return std::nullopt;
  if (answer.error->first == "PreconditionFailed")
    return StoreClientFailure{Kind::PreconditionFailed, answer.error->second, std::nullopt};
  return StoreClientFailure{Kind::Generic, fmt::format("complete multipart upload {}", path),
                            std::string(body.substr(0, 4096))};
}

std::string complete_multipart_body(const std::vector<std::string>& part_etags) {
  std::string xml = "<CompleteMultipartUpload>";
  // Numbers come from positions, starting at 1, so the tags must be passed in part order: the tags
  // a and b become parts 1 and 2. Quotes inside a tag are escaped.
  for (std::size_t i = 0; i < part_etags.size(); ++i)
    xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, xml_escape(part_etags[i]));
  xml += "</CompleteMultipartUpload>";
  return xml;
}

// One pass over the input, so the ampersand of an inserted entity is never escaped again: a<b&c
// becomes a&lt;b&amp;c.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Unparsable text, a missing root and an empty child all give the same empty text.
std::string xml_child_text(std::string_view body, const char* root, const char* child) {
  pugi::xml_document doc;
  if (!load(doc, body)) return {};
  return doc.child(root).child_value(child);
}

// Reads fixed positions and nothing after the seconds: "1970-01-02T00:00:01.500Z" is day 1, so
// 86400 + 1 = 86401.
std::optional<std::int64_t> parse_iso_seconds(std::string_view t) {
  auto y = field(t, 0, 4, 0, 9999);
  auto mo = field(t, 5, 2, 1, 12);
  auto d = field(t, 8, 2, 1, 31);
  auto h = field(t, 11, 2, 0, 23);
  auto mi = field(t, 14, 2, 0, 59);
  auto s = field(t, 17, 2, 0, 60);
  // The fields are tested first: once the seconds were read, the text has at least 19 characters
  // and the separator positions exist.
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  return platform::days_from_civil({*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)}) * 86400 + *h * 3600 +
         *mi * 60 + *s;
}

std::optional<AzureListingPage> parse_azure_listing(std::string_view body,
                                                    const std::optional<std::string>& start_after,
                                                    platform::UtcTime now) {
  pugi::xml_document doc;
  if (!load(doc, body) || !doc.child("EnumerationResults")) return std::nullopt;
  auto root = doc.child("EnumerationResults");
  AzureListingPage page;
  for (auto b : root.child("Blobs").children("Blob")) {
    ListedObject l;
    l.location = b.child_value("Name");
    // Strictly after, by byte order: starting after "b" skips "a" and "b" and keeps "c". A page
    // may thus end up without objects and still name a next marker.
    if (start_after && !(l.location > *start_after)) continue;
    auto p = b.child("Properties");
    l.size = std::strtoull(p.child_value("Content-Length"), nullptr, 10);
    // Listings give the tag bare; headers quote it. Tokens use the header form.
    std::string tag = p.child_value("Etag");
    // A bare 0x1 becomes "0x1" with its quotes, so it can equal a token taken from a header; a tag
    // already quoted is left as it is.
    if (!tag.empty()) l.etag = tag.front() == '"' ? tag : "\"" + tag + "\"";
    auto lm = platform::parse_http_date(p.child_value("Last-Modified"), now);
    if (lm) l.last_modified = lm->seconds;
    page.objects.push_back(std::move(l));
  }
  // Empty, not absent, when the answer names no further page.
  page.next_marker = root.child_value("NextMarker");
  return page;
}

}  // namespace marlith::storage
