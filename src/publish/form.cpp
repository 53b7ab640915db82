// form.cpp: reading the legacy upload form: byte limit, limited body, multipart parts.
#include "publish/form.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "app/responses.hpp"
#include "platform/multipart.hpp"
#include "publish/rules.hpp"

// g++ 12 reports a false mismatch between asio's coroutine-frame operator new and its
// sized operator delete once it inlines the frame of read_upload_form.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace marlith {

namespace asio = boost::asio;
namespace http = platform::http;
namespace multipart = platform::multipart;

namespace {

UploadReply reply(unsigned status, std::string text) { return UploadReply{status, std::move(text)}; }

// A header value is read only when every byte is visible ASCII or a tab.
std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name) {
  std::optional<std::string_view> v = headers.get(name);
  if (!v) return std::nullopt;
  for (char c : *v) {
    auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
  }
  return v;
}

multipart::FormLimits upload_form_limits() {
  multipart::FormLimits limits;
  limits.field_bytes = kUploadFieldBytes;
  limits.field_bytes_for = {{"provenance", kUploadLargeFieldBytes}, {"attestations", kUploadLargeFieldBytes}};
  limits.total_text_bytes = kUploadTextBytes;
  limits.max_field_names = kUploadFieldNames;
  limits.file_fields = {"file", "content"};
  // A second file would silently replace the first; such a form is refused instead.
  limits.max_file_parts = 1;
  return limits;
}

}  // namespace

http::Response upload_response(UploadReply r) {
  // twine shows the status line, not the body: a refusal's message goes in both.
  std::shared_ptr<const std::string> reason;
  if (r.status >= 400) reason = std::make_shared<const std::string>(http::reason_phrase(r.text));
  http::Response out(r.status, "text/plain; charset=utf-8", std::move(r.text));
  out.reason = std::move(reason);
  if (out.status == 503) out.headers.add("retry-after", std::to_string(kStoreRetryAfterSecs));
  return out;
}

std::optional<UploadReply> upload_permission_refusal(bool is_admin, bool may_upload, bool credential_configured,
                                                     bool valid_credential) {
  if (is_admin || may_upload) return std::nullopt;
  if (credential_configured && valid_credential) return reply(403, "The supplied credential does not grant uploads");
  if (credential_configured) return reply(401, "Unauthorized");
  return reply(403, "Uploads are disabled (no upload credential configured)");
}

std::optional<std::uint64_t> declared_upload_length(const http::Headers& headers) {
  std::optional<std::string_view> v = visible_header(headers, "content-length");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

const std::string* UploadForm::field(std::string_view name) const {
  auto it = fields.find(std::string(name));
  return it == fields.end() ? nullptr : &it->second;
}

bool UploadForm::flag(std::string_view name) const {
  const std::string* v = field(name);
  return v != nullptr && *v == "true";
}

namespace {
constexpr std::uint64_t kYieldBytes = 1024 * 1024;
}  // namespace

// Buffers start this small and grow as the bytes come, so an upload whose client
// trickles its body holds little memory while it waits.
constexpr std::size_t kFirstBufferBytes = 16 * 1024;

UploadBody::UploadBody(http::BodyReader& body, std::uint64_t limit) : body_(body), limit_(limit) {
  buf_.resize(kFirstBufferBytes);
}

asio::awaitable<Result<std::string_view>> UploadBody::next() {
  if (since_yield_ >= kYieldBytes) {
    since_yield_ = 0;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  if (buf_.empty()) buf_.resize(kFirstBufferBytes);
  Result<std::size_t> n = co_await body_.read_some(std::span<char>(buf_.data(), buf_.size()));
  if (!n) co_return fail(std::move(n.error()));
  if (*n == buf_.size() && buf_.size() < kUploadPieceBytes) buf_.resize(kUploadPieceBytes);
  seen_ += *n;
  if (seen_ > limit_) co_return fail(ErrorKind::InvalidInput, "upload body over the size limit");
  since_yield_ += *n;
  co_return std::string_view(buf_.data(), *n);
}

asio::awaitable<Result<void>> UploadBody::wait() {
  std::vector<char>().swap(buf_);
  co_return co_await body_.wait_readable();
}

// Pieces of the file part handed to the spool: kPipedPieces of them bound what an upload
// holds in memory.
constexpr std::size_t kSpoolPieceBytes = 1024 * 1024;

namespace {

// The refusal of a form the reader could not parse.
UploadReply parse_refusal(multipart::FormReader& reader, const Error& error) {
  switch (reader.failure()) {
    case multipart::FormFailure::TooManyFileParts: return reply(400, "Upload form has more than one file part");
    case multipart::FormFailure::FieldTooLarge:
    case multipart::FormFailure::TextTooLarge:
    case multipart::FormFailure::TooManyFields: return reply(400, error.message());
    default: return reply(400, reader.in_file_part() ? "Could not read uploaded file" : "Invalid multipart form data");
  }
}

// One form read event by event: the body fed to the reader, the file part written to
// its spool. Each handler answers none to go on, or the refusal.
class FormRead {
 public:
  FormRead(multipart::FormReader& reader, UploadBody& body, const FormReadOptions& options, UploadForm& form)
      : reader_(reader), body_(body), options_(options), form_(form) {}

  asio::awaitable<std::optional<UploadReply>> need_input() {
    if (!body_.ready()) {
      // The client went quiet: while it is, the upload's bytes are in the spool and its
      // buffers are given back, so a held upload costs little wherever it stalls.
      if (open_) {
        if (filled_ > 0) {
          Result<void> passed = spool_pass_piece(*open_, std::move(piece_), filled_);
          if (!passed) co_return spool_refusal(passed.error());
        }
        piece_ = std::string();
        filled_ = 0;
        Result<void> rested = co_await spool_rest(*open_);
        if (!rested) co_return spool_refusal(rested.error());
      }
      reader_.release_buffer();
      Result<void> woke = co_await body_.wait();
      if (!woke)
        co_return reply(400, reader_.in_file_part() ? "Could not read uploaded file" : "Invalid multipart form data");
    }
    Result<std::string_view> piece = co_await body_.next();
    if (!piece)
      co_return reply(400, reader_.in_file_part() ? "Could not read uploaded file" : "Invalid multipart form data");
    if (piece->empty()) reader_.finish();
    else reader_.feed(*piece);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<UploadReply>> file_begin() {
    part_filename_ = reader_.file_part().filename;
    const SpoolWriteback writeback = options_.fsync_spool ? SpoolWriteback::Early : SpoolWriteback::Lazy;
    // A client that sent only an MD5 has it checked; hashing it on the spool's own
    // lane costs no second read of the file.
    const std::map<std::string, std::string>& sent = reader_.fields();
    const SpoolDigests digests =
        sent.contains("md5_digest") && !sent.contains("sha256_digest") ? SpoolDigests::Sha256AndMd5 : options_.digests;
    Result<UploadSpool> spool = co_await open_spool(options_.spool_dir, options_.naming, digests, writeback);
    if (!spool)
      co_return reply(write_failure_status(spool.error(), 500),
                      fmt::format("Could not open upload spool: {}", spool.error().to_string()));
    open_.emplace(std::move(*spool));
    piece_ = std::string();
    filled_ = 0;
    co_return std::nullopt;
  }

  // The spool writes and hashes full pieces on its lanes while the next one fills
  // here; the receive waits only while every piece is still in flight.
  asio::awaitable<std::optional<UploadReply>> file_data(std::string_view data) {
    while (!data.empty()) {
      if (filled_ == piece_.size())
        piece_.resize(std::min(kSpoolPieceBytes, std::max(kFirstBufferBytes, piece_.size() * 2)));
      const std::size_t take = std::min(piece_.size() - filled_, data.size());
      std::memcpy(piece_.data() + filled_, data.data(), take);
      filled_ += take;
      data.remove_prefix(take);
      if (filled_ < kSpoolPieceBytes) continue;
      Result<std::string> next = co_await spool_hand_piece(*open_, std::move(piece_), filled_);
      if (!next)
        co_return reply(write_failure_status(next.error(), 500),
                        fmt::format("Could not spool uploaded file: {}", next.error().to_string()));
      piece_ = std::move(*next);
      filled_ = 0;
    }
    co_return std::nullopt;
  }

  static UploadReply spool_refusal(const Error& error) {
    return reply(write_failure_status(error, 500), fmt::format("Could not spool uploaded file: {}", error.to_string()));
  }

  asio::awaitable<std::optional<UploadReply>> file_end() {
    if (filled_ > 0) {
      Result<void> passed = spool_pass_piece(*open_, std::move(piece_), filled_);
      if (!passed)
        co_return reply(write_failure_status(passed.error(), 500),
                        fmt::format("Could not spool uploaded file: {}", passed.error().to_string()));
    }
    piece_ = std::string();
    filled_ = 0;
    UploadSpool writing = std::move(*open_);
    open_.reset();
    Result<FinishedSpool> done = co_await finish_spool(std::move(writing), options_.fsync_spool);
    if (!done)
      co_return reply(write_failure_status(done.error(), 500),
                      fmt::format("Could not finish upload spool: {}", done.error().to_string()));
    form_.spool = std::move(*done);
    if (!form_.file_name && part_filename_) form_.file_name = std::move(part_filename_);
    co_return std::nullopt;
  }

 private:
  multipart::FormReader& reader_;
  UploadBody& body_;
  const FormReadOptions& options_;
  UploadForm& form_;
  std::optional<UploadSpool> open_;  // the file part being written
  std::string piece_;                // the file's next bytes, handed to the spool when full
  std::size_t filled_ = 0;
  std::optional<std::string> part_filename_;
};

}  // namespace

asio::awaitable<std::expected<UploadForm, UploadReply>> read_upload_form(http::Request& request,
                                                                         FormReadOptions options) {
  using Out = std::expected<UploadForm, UploadReply>;
  const std::uint64_t limit = upload_byte_limit(options.is_admin);
  if (auto declared = declared_upload_length(request.headers()); declared && *declared > limit)
    co_return Out(std::unexpect,
                  reply(413, fmt::format("Upload is larger than this server accepts ({} bytes)", limit)));

  std::optional<std::string_view> content_type = visible_header(request.headers(), "content-type");
  Result<std::string> boundary = content_type ? multipart::boundary_from_content_type(*content_type)
                                              : Result<std::string>(fail("no Content-Type"));
  if (!boundary) co_return Out(std::unexpect, reply(400, "Invalid `boundary` for `multipart/form-data` request"));

  UploadForm form;
  form.is_admin = options.is_admin;
  multipart::FormReader reader(std::move(*boundary), upload_form_limits());
  UploadBody body(request.body(), limit);
  FormRead read(reader, body, options, form);

  for (;;) {
    Result<multipart::FormEvent> ev = reader.next();
    if (!ev) co_return Out(std::unexpect, parse_refusal(reader, ev.error()));
    std::optional<UploadReply> refused;
    switch (ev->kind) {
      case multipart::FormEventKind::NeedInput: refused = co_await read.need_input(); break;
      case multipart::FormEventKind::FileBegin: refused = co_await read.file_begin(); break;
      case multipart::FormEventKind::FileData: refused = co_await read.file_data(ev->data); break;
      case multipart::FormEventKind::FileEnd: refused = co_await read.file_end(); break;
      case multipart::FormEventKind::End: form.fields = reader.take_fields(); co_return Out(std::move(form));
    }
    if (refused) co_return Out(std::unexpect, std::move(*refused));
  }
}

}  // namespace marlith
