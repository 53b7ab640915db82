// form.hpp: the legacy upload form as read from a POST body: the caller's byte limit,
// the limited body stream, and the multipart reading into an UploadForm, text fields
// held in memory under caps and the one file part streamed into a spool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_server/message.hpp"
#include "publish/spool.hpp"

namespace marlith {

// Every upload answer: a status with a plain-text body.
struct UploadReply {
  unsigned status = 200;
  std::string text;
  bool operator==(const UploadReply&) const = default;
};

// The reply as sent: Content-Type "text/plain; charset=utf-8"; a 503 (storage that
// failed or could not be reached) also asks the client to come back with Retry-After.
platform::http::Response upload_response(UploadReply reply);

inline constexpr std::uint64_t kAdminUploadByteLimit = 5'368'709'120;  // 5 GiB
inline constexpr std::uint64_t kUploadByteLimit = 1'073'741'824;       // 1 GiB
inline constexpr std::size_t kUploadFieldBytes = 64 * 1024;
inline constexpr std::size_t kUploadLargeFieldBytes = 4 * 1024 * 1024;  // provenance, attestations
inline constexpr std::size_t kUploadTextBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kUploadFieldNames = 256;
inline constexpr std::size_t kUploadPieceBytes = 64 * 1024;
// Upload bodies read at once by the node; past it a new upload is answered 503 with
// Retry-After instead of held.
inline constexpr std::size_t kHeldUploadBodies = 512;

// The largest body accepted from the caller class; a body of exactly this size passes.
inline std::uint64_t upload_byte_limit(bool is_admin) { return is_admin ? kAdminUploadByteLimit : kUploadByteLimit; }

// For a caller that is not admin: none when the credential check `may_upload` let it
// through; else, while an uploader or admin credential is configured, 403 "The
// supplied credential does not grant uploads" to a caller that presented a valid
// credential (read, or a reader token) and 401 "Unauthorized" to any other, and
// 403 "Uploads are disabled (no upload credential configured)" otherwise. Only a 401
// counts as a failed login.
std::optional<UploadReply> upload_permission_refusal(bool is_admin, bool may_upload, bool credential_configured,
                                                     bool valid_credential = false);

// The first Content-Length when it is visible ASCII and digits with at most one leading
// '+', within 64 bits; none otherwise.
std::optional<std::uint64_t> declared_upload_length(const platform::http::Headers& headers);

// What the upload checks receive.
struct UploadForm {
  std::map<std::string, std::string> fields;  // non-empty UTF-8 values; the last one sent wins
  std::optional<std::string> file_name;       // the file part's `filename` parameter
  std::optional<FinishedSpool> spool;         // the file part's spool
  bool is_admin = false;

  const std::string* field(std::string_view name) const;
  // True only for a value of exactly "true".
  bool flag(std::string_view name) const;
};

// The request body in pieces of at most 64 KiB, counting every byte: once the count
// passes `limit` it fails with "upload body over the size limit". After each MiB of
// pieces the next call first yields once to the scheduler, so one fast upload cannot
// hold a thread (a yield per piece cost more than the piece's parsing).
// Body failures pass through.
class UploadBody {
 public:
  UploadBody(platform::http::BodyReader& body, std::uint64_t limit);
  // The next piece, valid until the next call; empty at the end of the body.
  [[nodiscard]] boost::asio::awaitable<Result<std::string_view>> next();
  // False when the next piece must wait for the client.
  bool ready() const { return body_.readable(); }
  // Gives back the piece buffer and waits until the next piece need not wait.
  [[nodiscard]] boost::asio::awaitable<Result<void>> wait();
  std::uint64_t seen() const { return seen_; }

 private:
  platform::http::BodyReader& body_;
  std::uint64_t limit_;
  std::uint64_t seen_ = 0;
  std::uint64_t since_yield_ = 0;
  std::vector<char> buf_;
};

struct FormReadOptions {
  std::string spool_dir;
  bool is_admin = false;
  // Set when a configured bucket cannot confirm a stored object's MD5.
  bool fsync_spool = false;
  // The MD5 serves the check of a copy into a second bucket; it is also computed when
  // the form sent `md5_digest` without `sha256_digest` before the file.
  SpoolDigests digests = SpoolDigests::Sha256AndMd5;
  SpoolNaming naming{};
};

// Reads the form of `request` (whose route must lift the framework's body cap: these
// limits are the only ones). Refusals, in the order they can occur:
//   413 "Upload is larger than this server accepts ({} bytes)"   declared length over the limit
//   400 "Invalid `boundary` for `multipart/form-data` request"
//   400 "Invalid multipart form data"          the next part or a text chunk cannot be read
//   500 "Could not open upload spool: {}"
//   400 "Could not read uploaded file"         a file chunk cannot be read (body over the limit included)
//   500 "Could not spool uploaded file: {}" (503 when the spool's file system is full)
//   500 "Could not finish upload spool: {}" (503 likewise)
//   400 "Upload form has more than one file part"
//   400 "Form field '{}' is too large", "Metadata fields too large", "Too many metadata fields"
// No spool file remains after a refusal or when the returned form is dropped.
// Bind `options` to a named local before co_await-ing this.
[[nodiscard]] boost::asio::awaitable<std::expected<UploadForm, UploadReply>> read_upload_form(
    platform::http::Request& request, FormReadOptions options);

}  // namespace marlith
