// transfer.cpp: the guarded source fetch, the verified download into a spool file and
// the upload of that file to the destination's legacy route.
#include "sync/transfer.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fmt/format.h>
#include <memory>

#include "model/digests.hpp"
#include "platform/ascii.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/unicode.hpp"
#include "platform/url_reference.hpp"

namespace marlith::sync {
namespace asio = boost::asio;

namespace {

// Moves one file from the source index to the destination: take a file slot, download into a spool
// file, optionally fetch the provenance document, then post the spool as a multipart form. Source
// requests go through one guarded GET that follows redirects by hand. Download and upload have
// separate retry loops around single-attempt functions, so an upload retry rereads the spool and
// does not download again. The run record is read-only here; what is shared between copies is the
// atomic progress counters and the pool of file permits.
constexpr std::string_view kTarget = "marlith::sync";
constexpr int kMaxRedirects = 10;
constexpr int kDownloadAttempts = 3;
constexpr int kUploadAttempts = 5;
// Serves twice: as the download's read buffer size and as the upper bound of one read from the
// spool while uploading.
constexpr std::size_t kUploadReadBytes = 262'144;

platform::Unexpected refuse(std::string message) { return fail(Error(std::move(message))); }

bool same_source_origin(const SourceAuth& auth, const boost::urls::url_view& url) {
  if (!url.has_authority() || url.host().empty()) return false;
  return platform::ascii::lower(url.scheme()) == auth.scheme && platform::host_text(url) == auth.host &&
         source_origin_port(url) == auth.port;
}

std::string quote_param(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r' || c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Appends one complete form field. The closing CRLF puts the next part's "--boundary" at the start
// of a line, so fields can be chained by repeated calls.
void text_part(std::string& out, std::string_view boundary, std::string_view name, std::string_view value) {
  out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
  out += value;
  out += "\r\n";
}

// What one download attempt leaves behind. The tally is needed on failure too, because the caller
// has to take those bytes back out of the shared counter.
struct Attempt {
  Result<FinishedSpool> result;
  std::uint64_t tally = 0;
};

// One try: fetch, spool, verify. The starting error in the result is a placeholder that each exit
// path overwrites. No retry decision is made here; the tally travels back with the outcome
// instead.
asio::awaitable<Attempt> download_once(const platform::HttpClient& client, const SyncRun& run, const SelectedFile& file,
                                       SyncProgress& progress, const std::optional<std::string_view>& expected) {
  Attempt out{Result<FinishedSpool>(fail(Error("download not started"))), 0};
  // The listed size is the tightest bound and wins; without it the run's size filter applies, then
  // the default. With a listed size of 1000 bytes, the chunk that would bring the spool to 1001
  // fails the attempt.
  const std::uint64_t ceiling = file.file.size         ? *file.file.size
                                : run.filters.max_size ? *run.filters.max_size
                                                       : kDefaultDownloadCeiling;
  if (auto parsed = boost::urls::parse_uri(file.file.url); !parsed) {
    out.result = fail(
        Error(parsed.error().message()).contextf("unparseable file URL for {}", escape_peer_text(file.file.filename)));
    co_return out;
  }
  auto answer = co_await guarded_source_get(client, run, file.file.url);
  if (!answer) {
    out.result = fail(std::move(answer.error()));
    co_return out;
  }
  // Checked before a spool is opened, so an error page is never stored as file content.
  if (answer->status >= 400) {
    out.result = fail(platform::status_error("GET", file.file.url, answer->status));
    co_return out;
  }
  auto spool = co_await open_spool(run.spool_dir);
  if (!spool) {
    out.result = fail(std::move(spool.error()));
    co_return out;
  }
  std::vector<char> buffer(kUploadReadBytes);
  for (;;) {
    auto n = co_await answer->body.read(buffer);
    if (!n) {
      out.result = fail(std::move(n.error()));
      co_return out;
    }
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    // Tested before the write, so the spool never grows past the ceiling whatever length the
    // server announced.
    if (spool->size() + chunk.size() > ceiling) {
      out.result =
          fail(Error(fmt::format("{} overran its download ceiling ({} > {} bytes)",
                                 escape_peer_text(file.file.filename), spool->size() + chunk.size(), ceiling)));
      co_return out;
    }
    if (auto ok = co_await spool_write(*spool, chunk); !ok) {
      out.result = fail(std::move(ok.error()));
      co_return out;
    }
    // Counted only once the chunk is written, and added to both counters by the same amount, so
    // that subtracting the tally later undoes exactly this attempt's share.
    progress.bytes_copied.fetch_add(chunk.size());
    out.tally += chunk.size();
  }
  auto finished = co_await finish_spool(std::move(*spool), true);
  if (!finished) {
    out.result = fail(std::move(finished.error()));
    co_return out;
  }
  // Hex case is ignored, since an index may list its digest in capitals. No expected digest gets
  // this far only when the caller allowed a missing one.
  if (expected && !platform::ascii::iequals(*expected, finished->sha256())) {
    out.result =
        fail(Error(fmt::format("sha256 mismatch for {} (expected {}, got {})", escape_peer_text(file.file.filename),
                               escape_peer_text(*expected), finished->sha256())));
    co_return out;
  }
  out.result = std::move(*finished);
  co_return out;
}

// Step 4 of a copy: the provenance document, or none. Every way of losing it is one
// WARN line naming the URL; none fails the copy.
asio::awaitable<std::optional<std::string>> fetch_provenance(const platform::HttpClient& client, const SyncRun& run,
                                                             const std::string& url) {
  const std::string shown = escape_peer_text(platform::redact_url(url));
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    platform::log::warn(kTarget, "sync: unparseable provenance URL",
                        {{"url", shown}, {"error", parsed.error().message()}});
    co_return std::nullopt;
  }
  auto answer = co_await guarded_source_get(client, run, url);
  // Turns an HTTP error status into the same error form as a failed request, so the one branch
  // below logs both.
  if (answer && answer->status >= 400 && answer->status <= 599)
    answer = fail(platform::status_error("GET", url, answer->status));
  if (!answer) {
    platform::log::warn(kTarget, "sync: provenance fetch refused/failed", {{"url", shown}, {"error", answer.error()}});
    co_return std::nullopt;
  }
  // An early exit that saves reading the body. The header may be absent or wrong, so the count
  // kept in the read loop is the bound that holds.
  if (answer->content_length && *answer->content_length > kProvenanceCap) {
    platform::log::warn(kTarget, "sync: provenance exceeds cap (Content-Length)", {{"url", shown}});
    co_return std::nullopt;
  }
  std::string body;
  std::array<char, 16384> chunk;
  for (;;) {
    auto n = co_await answer->body.read(chunk);
    if (!n) {
      platform::log::warn(kTarget, "sync: provenance body read failed", {{"url", shown}, {"error", n.error()}});
      co_return std::nullopt;
    }
    if (*n == 0) break;
    if (body.size() + *n > kProvenanceCap) {
      platform::log::warn(kTarget, "sync: provenance exceeds cap", {{"url", shown}});
      co_return std::nullopt;
    }
    body.append(chunk.data(), *n);
  }
  // Invalid UTF-8 is dropped silently.
  if (!platform::is_valid_utf8(body)) co_return std::nullopt;
  co_return body;
}

}  // namespace

std::optional<std::uint16_t> source_origin_port(const boost::urls::url_view& url) {
  if (url.has_port()) return url.port_number();
  switch (url.scheme_id()) {
    case boost::urls::scheme::https: return 443;
    case boost::urls::scheme::http: return 80;
    default: return std::nullopt;
  }
}

asio::awaitable<Result<platform::ClientResponse>> guarded_source_get(const platform::HttpClient& client,
                                                                     const SyncRun& run, std::string url) {
  for (int redirects = 0;; ++redirects) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
      co_return fail(ErrorKind::Refused, "refusing to fetch '{}': {}", platform::redact_url(url),
                     parsed.error().message());
    if (auto ok = platform::check_fetch_url(*run.ssrf_policy, *parsed); !ok) co_return fail(std::move(ok.error()));
    platform::ClientRequest request{
        .method = "GET", .url = url, .headers = {}, .body = {}, .basic_auth = {}, .timeout = {}};
    if (run.source_auth && same_source_origin(*run.source_auth, *parsed))
      request.basic_auth = platform::BasicAuth{run.source_auth->user, run.source_auth->pass};
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return fail(std::move(answer.error()));
    if (answer->status < 300 || answer->status > 399) co_return answer;
    auto location = answer->headers.find("Location");
    if (!location) co_return answer;
    for (char c : *location) {
      if (!(c == '\t' || (c >= 32 && c <= 126)))
        co_return refuse(fmt::format("redirect Location is not valid text fetching '{}'", platform::redact_url(url)));
    }
    if (redirects == kMaxRedirects)
      co_return refuse(fmt::format("too many redirects (> {}) fetching upstream URL", kMaxRedirects));
    auto next = platform::resolve_url_reference(*parsed, *location);
    if (!next)
      co_return fail(
          Error(next.error().message()).contextf("resolving redirect Location '{}'", escape_peer_text(*location)));
    url = std::move(*next);
  }
}

// Repeats the single attempt until one succeeds, an error of kind Refused ends it at once, or the
// third try fails. The waits are 2 and 4 seconds. A missing digest is refused before any request
// unless the caller allows it.
asio::awaitable<Result<FinishedSpool>> download_from_source(const platform::HttpClient& client, const SyncRun& run,
                                                            const SelectedFile& file, SyncProgress& progress,
                                                            bool allow_missing_sha256) {
  auto expected = simple_file_sha256(file.file);
  if (!expected && !allow_missing_sha256)
    co_return refuse(fmt::format("no sha256 for {}", escape_peer_text(file.file.filename)));
  for (int attempt = 1;; ++attempt) {
    auto done = co_await download_once(client, run, file, progress, expected);
    if (done.result) co_return std::move(done.result);
    // Takes back the bytes of the failed try. Without this a retried file would be counted more
    // than once in the progress line.
    progress.bytes_copied.fetch_sub(done.tally);
    Error error = std::move(done.result.error());
    if (error.kind() == ErrorKind::Refused || attempt == kDownloadAttempts) co_return fail(std::move(error));
    platform::log::warn(kTarget, "download failed; retrying",
                        {{"file", escape_peer_text(file.file.filename)}, {"attempt", attempt}, {"error", error}});
    co_await run.sleep(std::chrono::seconds(1 << attempt));
  }
}

namespace {

// The upload form around the file: the parts before it (ending in the file part's
// header) and after it.
struct UploadParts {
  std::string boundary;
  std::string head;
  std::string tail;
};

// The listed upload time as the destination is to record it: the text, with "T" for the
// space RFC 3339 also allows between date and time. Any other text is left out, as a
// missing one is; it would be refused on every run.
std::optional<std::string> upload_time_to_send(const SimpleFile& f) {
  if (!f.upload_time || !platform::parse_rfc3339(*f.upload_time)) return std::nullopt;
  std::string text = *f.upload_time;
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  return text;
}

UploadParts upload_form(const std::string& project_name, const SyncRun& run, const SelectedFile& file,
                        const FinishedSpool& spool, const std::optional<std::string>& provenance) {
  const auto& f = file.file;
  UploadParts form;
  const std::string& boundary = form.boundary =
      "marlith-sync-" + platform::crypto::hex_lower(platform::crypto::sha256(spool.sha256())).substr(0, 24);
  std::string& head = form.head;
  text_part(head, boundary, ":action", "file_upload");
  text_part(head, boundary, "protocol_version", "1");
  text_part(head, boundary, "name", project_name);
  text_part(head, boundary, "sha256_digest", spool.sha256());
  head += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"content\"; filename=\"{}\"\r\nContent-Type: "
      "application/octet-stream\r\n\r\n",
      boundary, quote_param(f.filename));
  std::string& tail = form.tail;
  tail = "\r\n";
  if (file.version) text_part(tail, boundary, "version", *file.version);
  if (f.requires_python) text_part(tail, boundary, "requires_python", *f.requires_python);
  if (run.as_private) text_part(tail, boundary, "migration", "true");
  if (auto when = upload_time_to_send(f)) text_part(tail, boundary, "upload_time", *when);
  if (!run.as_private) {
    text_part(tail, boundary, "mirror", "true");
    text_part(tail, boundary, "yanked", f.yanked.is_yanked() ? "true" : "false");
    if (const auto* reason = f.yanked.reason_text(); reason && !platform::ascii::trim_space(*reason).empty())
      text_part(tail, boundary, "yanked_reason", platform::ascii::trim_space(*reason));
    if (provenance) text_part(tail, boundary, "provenance", *provenance);
  }
  tail += fmt::format("--{}--\r\n", boundary);
  return form;
}

// The form's body for one attempt: its head, the spool file read afresh, its tail.
Result<platform::BodySource> upload_body(const UploadParts& form, const FinishedSpool& spool,
                                         const std::string& filename, std::uint64_t length) {
  // Read position across head, file and tail. It is held through a shared pointer, so the reader
  // keeps its place between calls and the file closes when the last holder goes.
  struct Cursor {
    std::string head, tail;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
    std::size_t head_at = 0, tail_at = 0;
  };
  auto state = std::make_shared<Cursor>();
  state->head = form.head;
  state->tail = form.tail;
  state->file.reset(std::fopen(spool.path().c_str(), "rb"));
  if (!state->file) {
    return fail(Error(std::strerror(errno)).contextf("reopening spool for {}", escape_peer_text(filename)));
  }
  return platform::BodySource{
      .read = [state](std::span<char> out) -> asio::awaitable<Result<std::size_t>> {
        if (state->head_at < state->head.size()) {
          auto n = std::min(out.size(), state->head.size() - state->head_at);
          std::copy_n(state->head.data() + state->head_at, n, out.data());
          state->head_at += n;
          co_return n;
        }
        if (state->file) {
          auto n = std::fread(out.data(), 1, std::min(out.size(), kUploadReadBytes), state->file.get());
          if (n > 0) co_return n;
          if (std::ferror(state->file.get())) co_return fail(Error("reading the spool file"));
          // End of file falls through to the tail within the same call. Returning the zero from
          // fread here would look like the end of the body and cut off the closing boundary.
          state->file.reset();
        }
        auto n = std::min(out.size(), state->tail.size() - state->tail_at);
        std::copy_n(state->tail.data() + state->tail_at, n, out.data());
        state->tail_at += n;
        co_return n;
      },
      .length = length,
  };
}

// One upload attempt. Its value is the file's outcome (true: stored; false: the
// destination holds it or refuses its name for good); its error a failure worth
// another attempt.
asio::awaitable<std::expected<Result<bool>, Error>> upload_attempt(const std::string& upload_url,
                                                                   const platform::HttpClient& client,
                                                                   const SyncRun& run, const std::string& boundary,
                                                                   platform::BodySource source,
                                                                   const std::string& filename, int attempt) {
  platform::ClientRequest request{
      .method = "POST",
      .url = upload_url,
      .headers = {{"Content-Type", fmt::format("multipart/form-data; boundary={}", boundary)}},
      .body = std::move(source),
      .basic_auth = run.admin_auth(),
      .timeout = {}};
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    Error failure = std::move(answer.error()).context("upload failed");
    // On the last attempt the failure is wrapped as a final outcome instead of a retry request.
    // This is what ends the caller's loop, which has no limit of its own.
    if (attempt == kUploadAttempts) co_return Result<bool>(fail(std::move(failure)));
    co_return std::unexpected(std::move(failure));
  }
  const long status = answer->status;
  if (status >= 200 && status < 300) co_return Result<bool>(true);
  // Only rate limiting and server errors are worth repeating: a 503 is tried again, a 403 is final
  // at once.
  const bool retryable = status == 429 || (status >= 500 && status <= 599);
  // A conflict is told apart by its reply text. Two wordings mean there is nothing to store and
  // count as false, not as an error; any other conflict fails the file without a retry.
  if (status == 409) {
    auto text = co_await read_body_text_capped(std::move(*answer));
    if (text.starts_with("File already exists")) co_return Result<bool>(false);
    if (text.find("frozen or deleted") != std::string::npos) {
      platform::log::info(kTarget,
                          fmt::format("  - skipping {}: {}", escape_peer_text(filename), escape_peer_text(text)));
      co_return Result<bool>(false);
    }
    co_return Result<bool>(fail(
        Error(fmt::format("upload refused [{}]: {}", platform::status_with_reason(status), escape_peer_text(text)))));
  }
  // The destination's reply text goes with every failure, retried or final: it says why.
  Error failure = co_await response_error(std::move(*answer), "upload failed");
  if (!retryable || attempt == kUploadAttempts) co_return Result<bool>(fail(std::move(failure)));
  co_return std::unexpected(std::move(failure));
}

}  // namespace

asio::awaitable<Result<bool>> copy_file_to_destination(const std::string& upload_url, const std::string& project_name,
                                                       const platform::HttpClient& client, const SyncRun& run,
                                                       const SelectedFile& file, SyncProgress& progress) {
  const auto& f = file.file;
  if (f.size && *f.size > kLargestUpload) {
    co_return refuse(
        fmt::format("{} is {} bytes, over the destination's 5 GiB upload limit; skip files this large "
                    "with --exclude-larger 5000MB",
                    escape_peer_text(f.filename), *f.size));
  }
  auto permit = co_await run.file_permits->acquire();
  if (!permit) co_return refuse("file slot pool closed");

  auto spool = co_await download_from_source(client, run, file, progress, run.source_kind == SourceKind::Pypicloud);
  if (!spool) co_return fail(std::move(spool.error()));

  std::optional<std::string> provenance;
  if (!run.as_private && f.provenance) provenance = co_await fetch_provenance(client, run, *f.provenance);

  const UploadParts form = upload_form(project_name, run, file, *spool, provenance);
  const std::uint64_t length = form.head.size() + spool->size() + form.tail.size();
  platform::log::info(kTarget, fmt::format("  - uploading {}", escape_peer_text(f.filename)));
  for (int attempt = 1;; ++attempt) {
    auto source = upload_body(form, *spool, f.filename, length);
    if (!source) {
      progress.bytes_copied.fetch_sub(spool->size());
      co_return fail(std::move(source.error()));
    }
    // The destination stamps the migration's own time on such a file.
    if (f.upload_time && !upload_time_to_send(f)) {
      platform::log::warn(
          kTarget, "source upload date is not RFC 3339; left out",
          {{"filename", escape_peer_text(f.filename)}, {"upload_time", escape_peer_text(*f.upload_time)}});
    } else if (run.as_private && !f.upload_time) {
      platform::log::warn(kTarget, "source has no upload date; using migration time",
                          {{"filename", escape_peer_text(f.filename)}});
    }
    auto done =
        co_await upload_attempt(upload_url, client, run, form.boundary, std::move(*source), f.filename, attempt);
    if (done) {
      // A file the destination did not take was downloaded but never sent: the summary
      // counts bytes copied.
      if (!*done) progress.bytes_copied.fetch_sub(spool->size());
      co_return std::move(*done);
    }
    platform::log::warn(kTarget, "upload failed; retrying",
                        {{"file", escape_peer_text(f.filename)}, {"attempt", attempt}, {"error", done.error()}});
    co_await run.sleep(std::chrono::seconds(1 << attempt));
  }
}

}  // namespace marlith::sync
