// s3_client.cpp: S3 requests and answers. Every request is signed again on
// each attempt; answers are mapped onto the object client's failure kinds.
#include "storage/s3_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/sigv4.hpp"
#include "platform/time.hpp"
#include "storage/request_retry.hpp"
#include "storage/xml_answers.hpp"

namespace marlith::storage {
namespace {

using Kind = StoreClientFailure::Kind;
namespace sigv4 = platform::sigv4;

// 5 GiB, the most `copy_if_absent` asks for in one part; a larger source is split into ranges.
constexpr std::uint64_t kMaxCopyPart = 5ull << 30;
// 16 MiB, the cap on answers that are read whole into memory; object bodies from `get` are
// streamed and do not fall under it.
constexpr std::size_t kSmallAnswer = 16u << 20;

StoreClientFailure failure(Kind kind, std::string display, std::optional<std::string> cause = std::nullopt) {
  return StoreClientFailure{kind, std::move(display), std::move(cause)};
}

std::optional<std::pair<std::string, std::string>> error_document(std::string_view body) {
  return s3_error_document(body);
}

// Maps a final status of 300 or more onto a failure kind. The error document's code is consulted
// only for 409; the first 4096 bytes of the body are kept as the cause.
StoreClientFailure status_failure(std::string_view method, std::string_view path, long status,
                                  const std::string& body) {
  const std::string display = fmt::format("HTTP status {} for {} {}", status, method, path);
  std::optional<std::string> cause;
  if (!body.empty()) cause = body.substr(0, 4096);
  auto doc = error_document(body);
  // Stays empty when the body is missing or is no error document, and a 409 without a code then
  // counts as AlreadyExists.
  const std::string code = doc ? doc->first : std::string();
  if (status == 404) return failure(Kind::NotFound, display, cause);
  if (status == 412) return failure(Kind::PreconditionFailed, display, cause);
  if (status == 409) {
    // A conditional create that lost arrives as 409 on some stores; other conflicts stay generic.
    if (code == "ConditionalRequestConflict" || code == "PreconditionFailed" || code.empty())
      return failure(Kind::AlreadyExists, display, cause);
    return failure(Kind::Generic, display, cause);
  }
  if (status == 304) return failure(Kind::NotModified, display, cause);
  if (status == 401) return failure(Kind::Unauthenticated, display, cause);
  if (status == 403) return failure(Kind::PermissionDenied, display, cause);
  return failure(Kind::Generic, display, cause);
}

ObjectMeta meta_of(const platform::HeaderList& h, std::uint64_t size) {
  ObjectMeta m;
  m.size = size;
  m.etag = header_value(h, "etag");
  m.version = header_value(h, "x-amz-version-id");
  m.content_type = header_value(h, "content-type");
  // S3's own word for "no type was given".
  if (m.content_type == "binary/octet-stream") m.content_type.reset();
  return m;
}

// One pair of surrounding quotes off, so a doubly quoted tag never matches.
std::string unquote(std::string_view e) {
  // The size check leaves a lone quote alone. `"abc"` becomes `abc`, while `""abc""` keeps one
  // pair and so differs from a bare tag.
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return std::string(e);
}

std::string content_md5(std::string_view bytes) { return platform::base64::encode(platform::crypto::md5(bytes)); }

}  // namespace

// The limits are read from `config_`, as the parameter has been moved from. The signing callback
// and the lambdas in `xml_api_` capture `this`, so the client must stay at its address while they
// are in use. Signing runs only on a send, after the body below has set the host and base path.
S3Client::S3Client(S3ClientConfig config)
    : config_(std::move(config)),
      transport_({config_.connect_timeout, config_.request_timeout, config_.max_connections_per_host, config_.retry},
                 [this](const Call& c) { return signed_attempts(c); }) {
  std::string endpoint = config_.endpoint.value_or(fmt::format("https://s3.{}.amazonaws.com", config_.region));
  while (endpoint.ends_with('/')) endpoint.pop_back();
  auto scheme_end = endpoint.find("://");
  // An endpoint without a scheme is taken as https.
  std::string scheme = scheme_end == std::string::npos ? "https" : endpoint.substr(0, scheme_end);
  std::string rest = scheme_end == std::string::npos ? endpoint : endpoint.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  // For host `h`, path `/base` and bucket `b`, path style gives host `h` and base path `/base/b`;
  // otherwise the host is `b.h` and the base path stays `/base`.
  if (config_.path_style) {
    host_ = host;
    base_path_ = path + "/" + sigv4::uri_encode(config_.bucket, false);
  } else {
    host_ = config_.bucket + "." + host;
    base_path_ = path;
  }
  // Built from the same `host_` that `signed_attempts` signs, so the URL and the signature name
  // one host.
  scheme_host_ = scheme + "://" + host_;
  xml_api_ = XmlApiDialect{
      .send = [this](Call c) { return send(std::move(c)); },
      .fetch = [this](Call c) { return fetch(std::move(c), kSmallAnswer); },
      .object_path = [](std::string_view p) { return std::string(p); },
      .status_failure = status_failure,
      .create_only_header = {"If-None-Match", "*"},
      .version_header = "x-amz-version-id",
  };
}

asio::awaitable<StoreResult<platform::ClientResponse>> S3Client::send(Call call) {
  co_return co_await transport_.send(std::move(call));
}

asio::awaitable<StoreResult<platform::FetchedResponse>> S3Client::fetch(Call call, std::size_t limit) {
  co_return co_await transport_.fetch(std::move(call), limit);
}

// Each attempt signed afresh, over a payload hash taken once.
BuildAttempt S3Client::signed_attempts(const Call& call) const {
  // Kept for file and growing-file bodies, which are streamed without being read for a hash first.
  // Bodies in memory are signed with their SHA-256, and a call without a body with the hash of no
  // bytes.
  std::string payload_hash = "UNSIGNED-PAYLOAD";
  if (auto* s = std::get_if<std::string>(&call.body))
    payload_hash = platform::crypto::hex_lower(platform::crypto::sha256(*s));
  else if (std::holds_alternative<std::monostate>(call.body))
    payload_hash = platform::crypto::hex_lower(platform::crypto::sha256(""));

  // An empty call path means the bucket itself. In path style the base path already names it, so
  // no slash is added; with the bucket in the host the path becomes at least `/`.
  std::string path =
      base_path_ + (call.path.empty() && config_.path_style ? "" : "/") + sigv4::uri_encode(call.path, true);
  const std::string query = sigv4::canonical_query(call.query);
  std::string url = scheme_host_ + path + (query.empty() ? "" : "?" + query);

  // `call` is held by reference, which works because `StoreTransport::send` keeps it until the
  // retry loop is done. The coroutine also reads the lambda's own captures, so the builder must
  // outlive every attempt it makes; `send_with_retries` holds it as a parameter.
  return [this, &call, payload_hash = std::move(payload_hash), path = std::move(path),
          url = std::move(url)]() -> asio::awaitable<StoreResult<platform::ClientRequest>> {
    // Asked for on every attempt, so a retry picks up credentials renewed meanwhile. A failure
    // here ends the call without sending or retrying.
    auto creds = co_await config_.credentials->current();
    if (!creds) co_return std::unexpected(failure(Kind::Unauthenticated, creds.error().to_string()));
    // The call's headers are part of what is signed, so they must be complete before the send; the
    // loop below then copies the same ones into the request.
    sigv4::Request sr{call.method, host_, path, call.query, call.headers, payload_hash};
    auto signed_headers =
        sigv4::sign_headers(sr, sigv4::Scope{config_.region}, *creds, std::chrono::system_clock::now());
    platform::ClientRequest req;
    req.method = call.method;
    req.url = url;
    for (const auto& [n, v] : call.headers) req.headers.add(n, v);
    for (auto& [n, v] : signed_headers) req.headers.add(n, v);
    attach_call_body(req, call, config_.request_timeout);
    co_return req;
  };
}

asio::awaitable<StoreResult<ObjectMeta>> S3Client::head(std::string path) {
  Call call{.method = "HEAD", .path = path};
  auto r = co_await send(std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) {
    // A HEAD answer has no body, hence the empty text: the kind comes from the status alone.
    auto f = status_failure("HEAD", path, r->status, "");
    // Without an error document a 404 does not tell a missing key from a missing bucket, so the
    // probe is awaited with the failure before it is returned.
    if (r->status == 404) co_await bucket_probe_.after_404(xml_api_, config_.bucket, f);
    co_return std::unexpected(std::move(f));
  }
  // An answer without a content length is reported as size 0.
  co_return meta_of(r->headers, r->content_length.value_or(0));
}

asio::awaitable<StoreResult<ObjectGet>> S3Client::get(std::string path,
                                                      std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
  // Marked as moving a body so that a long download is not cut off by the whole-call limit.
  Call c{.method = "GET", .path = path, .moves_body = true};
  // Both ends are inclusive: the pair 0 and 99 asks for 100 bytes.
  if (range) c.headers.emplace_back("Range", fmt::format("bytes={}-{}", range->first, range->second));
  auto r = co_await send(std::move(c));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) {
    // If the error text cannot be read or exceeds 64 KiB, the status failure is still returned,
    // only without a cause.
    auto body = co_await r->body.collect(64 * 1024);
    co_return std::unexpected(status_failure("GET", path, r->status, body.value_or("")));
  }
  // The metadata is taken before the body is moved into the reader. For a ranged read the size is
  // the length of the part sent, not of the object. A break after this point surfaces in the
  // reader, as the retry loop is already over.
  ObjectGet g{meta_of(r->headers, r->content_length.value_or(0)),
              std::make_unique<ResponseBodyReader>(std::move(r->body))};
  co_return g;
}

asio::awaitable<StoreResult<PutOutcome>> S3Client::put(std::string path, PutBody body, PutOptions options) {
  Call c{.method = "PUT", .path = path};
  // Moves the body into the call and keeps what is needed to recognise it later; for a file that
  // is only the range, not yet an MD5.
  const PutBodyDigest sent = set_put_body(c, std::move(body));
  if (options.content_type) c.headers.emplace_back("Content-Type", *options.content_type);
  if (options.mode == PutMode::CreateOnly) c.headers.emplace_back("If-None-Match", "*");
  if (options.mode == PutMode::Update) {
    // Refused before anything is sent, as the put would otherwise go out as a plain overwrite.
    if (!options.if_etag && !options.if_version)
      co_return std::unexpected(failure(Kind::Generic, "conditional put without a condition"));
    if (options.if_version) {
      // S3 has no version condition on a write: the version must be current
      // now, and the ETag condition keeps the write itself atomic.
      auto h = co_await head(path);
      if (!h) co_return std::unexpected(std::move(h.error()));
      // A version without an ETag fails here even when it is current, because nothing would then
      // guard the write between this check and the put.
      if (h->version != options.if_version || !options.if_etag)
        co_return std::unexpected(
            failure(Kind::PreconditionFailed, "version " + *options.if_version + " is not current"));
    }
    // Some stores match only the bare ETag; every S3 store accepts it.
    if (options.if_etag) c.headers.emplace_back("If-Match", unquote(*options.if_etag));
  }
  // The call is moved into `fetch`, so this second pointer is what lets the count be read
  // afterwards. With a count of 1 a taken key was really someone else's.
  auto attempts = std::make_shared<unsigned>(0);
  c.attempts = attempts;
  auto r = co_await fetch(std::move(c), kSmallAnswer);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) {
    auto f = status_failure("PUT", path, r->status, r->body);
    // A create retried after its first try landed reads as taken: it is ours
    // when the stored object is these very bytes.
    if (options.mode == PutMode::CreateOnly && *attempts > 1 &&
        (f.kind == Kind::PreconditionFailed || f.kind == Kind::AlreadyExists)) {
      auto h = co_await head(path);
      // The digest is computed only once the HEAD has returned an ETag to compare, which spares
      // reading a file for nothing.
      if (h && h->etag) {
        auto md5 = co_await sent.md5();
        // The outcome comes from the HEAD, since the refused put brought no ETag of its own. An
        // ETag that is not the plain MD5 of the bytes, such as that of a multipart upload, does
        // not match, and the original failure stands.
        if (md5 && unquote(*h->etag) == *md5) co_return PutOutcome{h->etag, h->version};
      }
    }
    co_return std::unexpected(std::move(f));
  }
  co_return PutOutcome{header_value(r->headers, "etag"), header_value(r->headers, "x-amz-version-id")};
}

asio::awaitable<StoreResult<void>> S3Client::remove(std::string path) {
  Call call{.method = "DELETE", .path = path};
  auto r = co_await fetch(std::move(call), kSmallAnswer);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) co_return std::unexpected(status_failure("DELETE", path, r->status, r->body));
  co_return StoreResult<void>();
}

asio::awaitable<StoreResult<std::vector<StoreResult<void>>>> S3Client::remove_many(std::vector<std::string> paths) {
  std::vector<StoreResult<void>> out;
  // S3 takes at most 1000 keys per request: 2500 paths go out as 1000, 1000 and 500. Results are
  // appended in the order of `paths`, one for each; an empty list sends nothing.
  for (std::size_t start = 0; start < paths.size(); start += 1000) {
    const std::size_t end = std::min(paths.size(), start + 1000);
    std::string xml = "<Delete><Quiet>false</Quiet>";
    for (std::size_t i = start; i < end; ++i) xml += "<Object><Key>" + xml_escape(paths[i]) + "</Key></Object>";
    xml += "</Delete>";
    // The path is left empty because the request addresses the bucket; the keys are in the XML
    // body.
    Call c{.method = "POST", .query = {{std::string("delete"), std::string()}}};
    c.headers.emplace_back("Content-MD5", content_md5(xml));
    c.headers.emplace_back("Content-Type", "application/xml");
    c.body = std::move(xml);
    auto r = co_await fetch(std::move(c), kSmallAnswer);
    // A request that fails as a whole ends the call with that failure alone, even when earlier
    // batches have already been deleted, so their results are not returned.
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->status >= 300) co_return std::unexpected(status_failure("POST", "?delete", r->status, r->body));
    std::optional<std::map<std::string, std::string>> parsed = parse_s3_delete_errors(r->body);
    // A key not listed as an error counts as deleted below, so an answer that cannot be parsed
    // must fail the call rather than pass for one without errors.
    if (!parsed) co_return std::unexpected(failure(Kind::Generic, "malformed delete answer", r->body.substr(0, 4096)));
    std::map<std::string, std::string> errors = std::move(*parsed);
    for (std::size_t i = start; i < end; ++i) {
      // Looked up by key, so a path given twice in a batch gets the same result both times.
      auto it = errors.find(paths[i]);
      if (it == errors.end()) out.emplace_back();
      else if (it->second.starts_with("NoSuchKey")) out.push_back(std::unexpected(failure(Kind::NotFound, it->second)));
      else out.push_back(std::unexpected(failure(Kind::Generic, "delete " + paths[i], it->second)));
    }
  }
  co_return out;
}

asio::awaitable<StoreResult<PutOutcome>> S3Client::copy_if_absent(std::string from, std::string to, std::uint64_t size,
                                                                  std::optional<std::string> content_type) {
  // A multipart upload at the destination made of part copies, completed only
  // while the destination is absent: the create stays atomic at any size.
  PutOptions typed{.content_type = std::move(content_type)};
  auto id = co_await begin_multipart(to, std::move(typed));
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::vector<std::string> etags;
  // The copy source names bucket and key in one header value, with the key encoded as in a request
  // path.
  const std::string source = "/" + config_.bucket + "/" + sigv4::uri_encode(from, true);
  // Every failure after the upload has begun leaves through here, so its parts are not left
  // behind. The abort's own result is dropped, and the caller sees the failure that caused it.
  auto give_up = [&](StoreClientFailure f) -> asio::awaitable<StoreResult<PutOutcome>> {
    (void)co_await abort_multipart(to, *id);
    co_return std::unexpected(std::move(f));
  };
  std::uint64_t offset = 0;
  int part = 0;
  // Runs at least once, so an empty source still makes the one part the upload is completed with.
  // A 12 GiB source makes parts of 5, 5 and 2 GiB.
  do {
    // Cannot wrap: `offset` is 0 at first and the loop continues only while it is below `size`.
    const std::uint64_t n = std::min(kMaxCopyPart, size - offset);
    Call c{.method = "PUT",
           .path = to,
           .query = {{"partNumber", std::to_string(++part)}, {"uploadId", *id}},
           .moves_body = true};
    c.headers.emplace_back("x-amz-copy-source", source);
    // A source of up to 5 GiB is copied whole without a range. That also covers size 0, where the
    // last byte's offset would wrap below zero.
    if (size > kMaxCopyPart)
      c.headers.emplace_back("x-amz-copy-source-range", fmt::format("bytes={}-{}", offset, offset + n - 1));
    auto r = co_await fetch(std::move(c), kSmallAnswer);
    if (!r) co_return co_await give_up(std::move(r.error()));
    if (r->status >= 300) co_return co_await give_up(status_failure("PUT", to, r->status, r->body));
    // S3 can report a failed copy inside an answer with a success status, so the body is checked
    // even here.
    if (auto e = error_document(r->body))
      co_return co_await give_up(failure(Kind::Generic, "copy part " + to, r->body.substr(0, 4096)));
    std::string etag = xml_child_text(r->body, "CopyPartResult", "ETag");
    if (etag.empty()) co_return co_await give_up(failure(Kind::Generic, "copy part answer without an ETag"));
    // Part numbers start at 1 and rise by one, so the tag of part n is at index n - 1.
    etags.push_back(std::move(etag));
    offset += n;
  } while (offset < size);
  auto done = co_await complete_multipart(to, *id, std::move(etags), true);
  if (!done) {
    auto f = std::move(done.error());
    // The condition refused at completion means the destination exists by now, so a lost race is
    // reported as the kind a create gives. A 409 may already have arrived as AlreadyExists.
    if (f.kind == Kind::PreconditionFailed) f.kind = Kind::AlreadyExists;
    co_return co_await give_up(std::move(f));
  }
  co_return std::move(*done);
}

asio::awaitable<Result<std::optional<std::string>>> S3Client::presign_get(std::string path,
                                                                          std::chrono::seconds expires) {
  auto creds = co_await config_.credentials->current();
  if (!creds) co_return fail(std::move(creds.error()));
  // This address bypasses `signed_attempts`, so the path is built here in the same way and used
  // for both the signature and the result.
  const std::string p = base_path_ + "/" + sigv4::uri_encode(path, true);
  sigv4::Request sr{"GET", host_, p, {}, {}, "UNSIGNED-PAYLOAD"};
  // Held between 1 second and 604800 seconds, which is 7 days: a request for 0 gives 1 second, one
  // for 30 days gives 7 days.
  const auto secs = std::clamp<std::chrono::seconds>(expires, std::chrono::seconds(1), std::chrono::seconds(604800));
  std::string q =
      sigv4::presign_query(sr, sigv4::Scope{config_.region}, *creds, std::chrono::system_clock::now(), secs);
  co_return std::optional<std::string>(scheme_host_ + p + "?" + q);
}

asio::awaitable<Result<std::optional<std::string>>> S3Client::credential_key_id() {
  // Reads the credentials current now without a request to the store, so the answer can change
  // when they are renewed.
  auto creds = co_await config_.credentials->current();
  if (!creds) co_return fail(std::move(creds.error()));
  co_return std::optional<std::string>(creds->key_id);
}

}  // namespace marlith::storage
