// azure_client.cpp: Azure Blob requests and answers. The canonical resource
// is built from the path actually sent, so an endpoint with a path (the
// emulator's /account) signs right.
#include "storage/azure_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/ascii.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/hmac.hpp"
#include "platform/sigv4.hpp"
#include "platform/time.hpp"
#include "storage/request_retry.hpp"
#include "storage/xml_answers.hpp"

namespace marlith::storage {
namespace {

using Kind = StoreClientFailure::Kind;
namespace sigv4 = platform::sigv4;
// Turns storage operations into Azure Blob REST requests and their answers into StoreResult
// values. Each operation fills a Call with path, query and headers; send or fetch passes it to the
// transport, which obtains from authorized_attempts a builder that signs every try. Statuses of
// 300 and above become typed failures through status_failure. A multipart upload runs
// begin_multipart, put_part for each block, then complete_multipart with the returned block ids in
// content order. The host and base path split by the constructor serve request URLs, copy sources
// and presigned links alike.
constexpr std::string_view kVersion = "2021-08-06";
// 16 MiB, the limit handed to fetch for answers that are read whole, such as listings and error
// bodies; blob downloads go through send and are streamed instead.
constexpr std::size_t kSmallAnswer = 16u << 20;

StoreClientFailure failure(Kind kind, std::string display, std::optional<std::string> cause = std::nullopt) {
  return StoreClientFailure{kind, std::move(display), std::move(cause)};
}

// Azure names the failure in x-ms-error-code, HEAD answers included.
StoreClientFailure status_failure(std::string_view method, std::string_view path, long status,
                                  const platform::HeaderList& headers, const std::string& body) {
  const std::string display = fmt::format("HTTP status {} for {} {}", status, method, path);
  const std::string code = header_value(headers, "x-ms-error-code").value_or("");
  std::optional<std::string> cause;
  if (!code.empty()) cause = "<Code>" + code + "</Code>";
  // The cause starts with the code from the header, if there is one, followed by at most the first
  // 4096 bytes of the body.
  if (!body.empty()) cause = cause.value_or("") + body.substr(0, 4096);
  if (status == 404) return failure(Kind::NotFound, display, cause);
  if (status == 412) return failure(Kind::PreconditionFailed, display, cause);
  // A 409 also covers conflicts such as an active lease. Those carry another code and fall through
  // to Generic, so a caller does not mistake them for a blob that already exists.
  if (status == 409 && (code == "BlobAlreadyExists" || code.empty()))
    return failure(Kind::AlreadyExists, display, cause);
  if (status == 304) return failure(Kind::NotModified, display, cause);
  if (status == 401) return failure(Kind::Unauthenticated, display, cause);
  if (status == 403) return failure(Kind::PermissionDenied, display, cause);
  return failure(Kind::Generic, display, cause);
}

// The header holds base64 of the 16 raw digest bytes, returned here as 32 hex digits. A missing,
// undecodable or wrongly sized value gives none, which callers must read as "unknown", not as a
// mismatch.
std::optional<std::string> md5_hex_of(const platform::HeaderList& h) {
  auto v = header_value(h, "content-md5");
  if (!v) return std::nullopt;
  auto raw = platform::base64::decode(*v);
  if (!raw || raw->size() != 16) return std::nullopt;
  return platform::crypto::hex_lower(*raw);
}

// The size is passed in because the transport reports the length as its own field. For a ranged
// read it is the length of that range, not of the blob.
ObjectMeta meta_of(const platform::HeaderList& h, std::uint64_t size) {
  ObjectMeta m;
  m.size = size;
  m.etag = header_value(h, "etag");
  m.content_type = header_value(h, "content-type");
  m.md5_hex = md5_hex_of(h);
  return m;
}

std::string iso_time(std::chrono::system_clock::time_point t) {
  auto text = platform::format_rfc3339(platform::UtcTime::from_system(t), platform::Fraction::None);
  return text.value_or("");
}

}  // namespace

// Builds the Shared Key signature: a fixed block of standard headers, then the x-ms- headers, then
// the resource with its query, all under HMAC-SHA256. The service rebuilds the same text from the
// request it receives, so path, query and headers must be those actually sent.
std::string azure_shared_key(std::string_view account, std::string_view key_base64, std::string_view method,
                             std::string_view path, const std::vector<std::pair<std::string, std::string>>& query,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  // Header names are lower-cased for the comparison, so the name asked for must be lower case
  // already. An absent header yields an empty string, and its line in the signed text stays in
  // place.
  auto get = [&](std::string_view name) -> std::string {
    for (const auto& [n, v] : headers)
      if (platform::ascii::lower(n) == name) return v;
    return "";
  };
  // The service expects a zero length to be signed as an empty line, not as "0".
  std::string length = get("content-length");
  if (length == "0") length.clear();
  // Twelve lines in an order fixed by the service. The date line stays empty for this client's
  // requests because the time travels in x-ms-date, which is signed with the x-ms- headers below.
  std::string s = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", method, get("content-encoding"),
                              get("content-language"), length, get("content-md5"), get("content-type"), get("date"),
                              get("if-modified-since"), get("if-match"), get("if-none-match"),
                              get("if-unmodified-since"), get("range"));
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [n, v] : headers)
    if (platform::ascii::lower(n).starts_with("x-ms-")) ms.emplace_back(platform::ascii::lower(n), v);
  // The service sorts these headers by lower-case name, so the order in which a request added them
  // must not show.
  std::sort(ms.begin(), ms.end());
  for (const auto& [n, v] : ms) s += n + ":" + v + "\n";
  // The account is put before the path even when the path already begins with it. Account "acct"
  // with the sent path "/acct/c/b" signs as "/acct/acct/c/b".
  s += "/" + std::string(account) + std::string(path);
  // The map sorts the parameter names, and repeated values are sorted and joined by commas. The
  // query restype=container, comp=list adds "\ncomp:list\nrestype:container". Values go in
  // unencoded, unlike in the URL.
  std::map<std::string, std::vector<std::string>> q;
  for (const auto& [n, v] : query) q[platform::ascii::lower(n)].push_back(v);
  for (auto& [n, vs] : q) {
    std::sort(vs.begin(), vs.end());
    s += "\n" + n + ":";
    for (std::size_t i = 0; i < vs.size(); ++i) s += (i ? "," : "") + vs[i];
  }
  auto key = platform::base64::decode(key_base64).value_or("");
  auto mac = platform::hmac_sha256(key, s);
  return platform::base64::encode(std::span<const unsigned char>(mac.data(), mac.size()));
}

// The connection cap is the HTTP client's own default.
AzureClient::AzureClient(AzureClientConfig config)
    : config_(std::move(config)),
      transport_({config_.connect_timeout, config_.request_timeout, StoreTransportLimits{}.max_connections_per_host,
                  config_.retry},
                 [this](const Call& c) { return authorized_attempts(c); }) {
  // Trailing slashes are removed first, or blob_path would produce a double slash after the base
  // path.
  std::string endpoint = config_.endpoint.value_or(fmt::format("https://{}.blob.core.windows.net", config_.account));
  while (endpoint.ends_with('/')) endpoint.pop_back();
  auto scheme_end = endpoint.find("://");
  std::string rest = scheme_end == std::string::npos ? endpoint : endpoint.substr(scheme_end + 3);
  auto slash = rest.find('/');
  scheme_host_ = endpoint.substr(0, endpoint.size() - (slash == std::string::npos ? 0 : rest.size() - slash));
  base_path_ = slash == std::string::npos ? std::string() : rest.substr(slash);
}

// The encoded path below the host, used for both the URL and the signature so that the two cannot
// differ. An empty path names the container itself, which is what list requests.
std::string AzureClient::blob_path(std::string_view path) const {
  std::string p = base_path_ + "/" + sigv4::uri_encode(config_.container, false);
  if (!path.empty()) p += "/" + sigv4::uri_encode(path, true);
  return p;
}

asio::awaitable<StoreResult<platform::ClientResponse>> AzureClient::send(Call call) {
  co_return co_await transport_.send(std::move(call));
}

asio::awaitable<StoreResult<platform::FetchedResponse>> AzureClient::fetch(Call call, std::size_t limit) {
  co_return co_await transport_.fetch(std::move(call), limit);
}

// Each attempt dated and signed afresh.
BuildAttempt AzureClient::authorized_attempts(const Call& call) const {
  // The length is worked out before the first try because it is part of the signed text. A call
  // without a body keeps 0.
  std::uint64_t length = 0;
  if (auto* s = std::get_if<std::string>(&call.body)) length = s->size();
  else if (auto* f = std::get_if<platform::FileRange>(&call.body)) length = f->length.value_or(0);
  else if (auto* g = std::get_if<std::shared_ptr<GrowingFile>>(&call.body)) length = (*g)->length();
  std::string path = blob_path(call.path);
  std::string query;
  for (const auto& [n, v] : call.query)
    query += (query.empty() ? "?" : "&") + sigv4::uri_encode(n, false) + "=" + sigv4::uri_encode(v, false);
  // The builder holds this client and the call by reference, so both must outlive it. Path and
  // query are the same for all tries and are moved in; date, credentials and signature are made
  // anew on each run, so a late retry does not carry a stale date.
  return [this, &call, length, path = std::move(path),
          query = std::move(query)]() -> asio::awaitable<StoreResult<platform::ClientRequest>> {
    // A copy, so that a retry starts from the call's own headers and does not pile up a second
    // date and version.
    auto headers = call.headers;
    headers.emplace_back(
        "x-ms-date",
        platform::format_http_date(platform::UtcTime::from_system(std::chrono::system_clock::now())).value_or(""));
    headers.emplace_back("x-ms-version", std::string(kVersion));
    if (call.method == "PUT" || call.method == "POST") headers.emplace_back("Content-Length", std::to_string(length));
    platform::ClientRequest req;
    req.method = call.method;
    req.url = scheme_host_ + path + query;
    // Content-Length is in the list for the signature and is not added to the request here.
    for (const auto& [n, v] : headers)
      if (platform::ascii::lower(n) != "content-length") req.headers.add(n, v);
    // An account key takes precedence over a token source. The second half of the condition
    // ensures that the credentials are dereferenced only when they are set.
    if (!config_.access_key.empty() || !config_.credentials) {
      const std::string sig =
          azure_shared_key(config_.account, config_.access_key, call.method, path, call.query, headers);
      req.headers.add("Authorization", fmt::format("SharedKey {}:{}", config_.account, sig));
    } else {
      // The token is asked for on each try, so a retry uses whatever is current by then. Failing
      // to get one is reported as Unauthenticated and no request is built.
      auto token = co_await config_.credentials->current();
      if (!token) co_return std::unexpected(failure(Kind::Unauthenticated, token.error().to_string()));
      req.headers.add("Authorization", "Bearer " + *token);
    }
    attach_call_body(req, call, config_.request_timeout);
    co_return req;
  };
}

asio::awaitable<StoreResult<ObjectMeta>> AzureClient::head(std::string path) {
  Call call{.method = "HEAD", .path = path};
  auto r = co_await send(std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // A HEAD answer has no body, so the error code header is all the detail there is.
  if (r->status >= 300) co_return std::unexpected(status_failure("HEAD", path, r->status, r->headers, ""));
  co_return meta_of(r->headers, r->content_length.value_or(0));
}

asio::awaitable<StoreResult<ObjectGet>> AzureClient::get(std::string path,
                                                         std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
  Call c{.method = "GET", .path = path, .moves_body = true};
  // Both ends are inclusive: {0, 1023} asks for 1024 bytes. As an x-ms- header the range is signed
  // among those, and the standard range line stays empty.
  if (range) c.headers.emplace_back("x-ms-range", fmt::format("bytes={}-{}", range->first, range->second));
  auto r = co_await send(std::move(c));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) {
    auto body = co_await r->body.collect(64 * 1024);
    co_return std::unexpected(status_failure("GET", path, r->status, r->headers, body.value_or("")));
  }
  ObjectMeta m = meta_of(r->headers, r->content_length.value_or(0));
  if (range) m.md5_hex.reset();  // a range's Content-MD5 is not the blob's
  // The body is handed on unread, so the caller pulls the blob as a stream and it is never held
  // whole here.
  ObjectGet g{std::move(m), std::make_unique<ResponseBodyReader>(std::move(r->body))};
  co_return g;
}

asio::awaitable<StoreResult<PutOutcome>> AzureClient::put(std::string path, PutBody body, PutOptions options) {
  Call c{.method = "PUT", .path = path};
  c.headers.emplace_back("x-ms-blob-type", "BlockBlob");
  // The body moves into the call, so this digest handle is what remains for comparing content
  // after the request.
  const PutBodyDigest sent = set_put_body(c, std::move(body));
  if (options.content_type) c.headers.emplace_back("Content-Type", *options.content_type);
  if (options.mode == PutMode::CreateOnly) c.headers.emplace_back("If-None-Match", "*");
  if (options.mode == PutMode::Update) {
    // Refused before sending, because without an ETag the request would carry no condition and
    // overwrite whatever is there.
    if (!options.if_etag) co_return std::unexpected(failure(Kind::PreconditionFailed, "no ETag to match"));
    c.headers.emplace_back("If-Match", *options.if_etag);
  }
  // The counter is shared because the call is moved away by the fetch, yet the number of tries is
  // needed afterwards.
  auto attempts = std::make_shared<unsigned>(0);
  c.attempts = attempts;
  auto r = co_await fetch(std::move(c), kSmallAnswer);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) {
    auto f = status_failure("PUT", path, r->status, r->headers, r->body);
    // A create retried after its first try landed reads as taken: it is ours
    // when the stored blob holds these very bytes (the service keeps their MD5).
    if (options.mode == PutMode::CreateOnly && *attempts > 1 &&
        (f.kind == Kind::PreconditionFailed || f.kind == Kind::AlreadyExists)) {
      // Example: the first try is stored but its answer is lost, and the second gets 409. Equal
      // MD5s turn that into success with the stored blob's ETag. If the blob cannot be read, has
      // no MD5 or differs, the original conflict is returned. With a single try the conflict must
      // come from another writer, so this check is skipped.
      auto h = co_await head(path);
      if (h && h->md5_hex) {
        auto md5 = co_await sent.md5();
        if (md5 && *h->md5_hex == *md5) co_return PutOutcome{h->etag, std::nullopt};
      }
    }
    co_return std::unexpected(std::move(f));
  }
  co_return PutOutcome{header_value(r->headers, "etag"), std::nullopt};
}

asio::awaitable<StoreResult<ObjectListPage>> AzureClient::list(std::optional<std::string> prefix,
                                                               std::optional<std::string> delimiter,
                                                               std::optional<std::string> start_after,
                                                               std::optional<std::string> token) {
  ObjectListPage page;
  std::optional<std::string> marker = std::move(token);
  // No listing starts after a name here: skip up to it, page by page.
  while (true) {
    Call c{.method = "GET"};
    c.query.emplace_back("restype", "container");
    c.query.emplace_back("comp", "list");
    if (prefix && !prefix->empty()) c.query.emplace_back("prefix", *prefix);
    if (delimiter) c.query.emplace_back("delimiter", *delimiter);
    if (marker) c.query.emplace_back("marker", *marker);
    auto r = co_await fetch(std::move(c), kSmallAnswer);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->status >= 300)
      co_return std::unexpected(status_failure("GET", "?comp=list", r->status, r->headers, r->body));
    std::optional<AzureListingPage> listed =
        parse_azure_listing(r->body, start_after, platform::UtcTime::from_system(std::chrono::system_clock::now()));
    if (!listed) co_return std::unexpected(failure(Kind::Generic, "malformed listing answer"));
    for (ListedObject& l : listed->objects) page.objects.push_back(std::move(l));
    std::string next = std::move(listed->next_marker);
    if (next.empty()) break;
    // A page whose names were all skipped is not returned when start_after is set; the loop goes
    // on from its marker. Without start_after even an empty page is returned with its next marker,
    // so callers must continue by that marker and not stop at an empty page.
    if (!page.objects.empty() || !start_after) {
      page.next = next;
      break;
    }
    marker = next;
  }
  co_return page;
}

asio::awaitable<StoreResult<void>> AzureClient::remove(std::string path) {
  Call call{.method = "DELETE", .path = path};
  auto r = co_await fetch(std::move(call), kSmallAnswer);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) co_return std::unexpected(status_failure("DELETE", path, r->status, r->headers, r->body));
  co_return StoreResult<void>();
}

// Deletes one by one. A missing blob is recorded and the loop goes on, while any other failure
// ends it, so the result may be shorter than the input: of five paths with the third denied, three
// entries come back and the last two were not tried. The outer result is a success even then.
asio::awaitable<StoreResult<std::vector<StoreResult<void>>>> AzureClient::remove_many(std::vector<std::string> paths) {
  std::vector<StoreResult<void>> out;
  for (auto& p : paths) {
    auto r = co_await remove(std::move(p));
    const bool stop = !r && r.error().kind != Kind::NotFound;
    out.push_back(std::move(r));
    if (stop) break;
  }
  co_return out;
}

asio::awaitable<StoreResult<std::string>> AzureClient::begin_multipart(std::string, PutOptions options) {
  // Blocks need no request to begin: the id names this upload's blocks and carries the type for the commit.
  std::string nonce = platform::crypto::hex_lower(platform::crypto::sha256(fmt::format(
      "{}-{}", std::chrono::system_clock::now().time_since_epoch().count(), reinterpret_cast<std::uintptr_t>(this))));
  // The layout is a contract with the other multipart methods: exactly 16 hex characters, a bar,
  // then the content type, which may be empty. put_part cuts by length and complete_multipart by
  // the first bar.
  co_return nonce.substr(0, 16) + "|" + options.content_type.value_or("");
}

asio::awaitable<StoreResult<std::string>> AzureClient::put_part(std::string path, std::string upload_id, int part,
                                                                std::string bytes) {
  // Azure requires the block ids of one blob to have equal length, hence the zero padding: part 7
  // ends in "-000007", and up to part 999999 the text is 23 characters before encoding. The
  // upload's own prefix keeps blocks of parallel uploads to the same path apart.
  const std::string id = platform::base64::encode(fmt::format("{}-{:06}", upload_id.substr(0, 16), part));
  Call c{.method = "PUT", .path = path, .moves_body = true};
  c.query.emplace_back("comp", "block");
  c.query.emplace_back("blockid", id);
  // Computed before the bytes are moved into the body. The service checks the block against it and
  // rejects one damaged on the way.
  c.headers.emplace_back("Content-MD5", platform::base64::encode(platform::crypto::md5(bytes)));
  c.body = std::move(bytes);
  auto r = co_await fetch(std::move(c), kSmallAnswer);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) co_return std::unexpected(status_failure("PUT", path, r->status, r->headers, r->body));
  co_return id;
}

asio::awaitable<StoreResult<PutOutcome>> AzureClient::complete_multipart(std::string path, std::string upload_id,
                                                                         std::vector<std::string> ids,
                                                                         bool create_only) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // The order of this list is the order of the content, whatever order the blocks arrived in.
  for (const auto& id : ids) xml += "<Latest>" + xml_escape(id) + "</Latest>";
  xml += "</BlockList>";
  Call c{.method = "PUT", .path = path, .moves_body = true};
  c.query.emplace_back("comp", "blocklist");
  const std::string type = upload_id.substr(upload_id.find('|') + 1);
  // Sent under the blob's own header because a plain Content-Type would describe the XML list of
  // this request.
  if (!type.empty()) c.headers.emplace_back("x-ms-blob-content-type", type);
  // The condition applies at the commit, not to the blocks, so an existing blob is noticed only
  // after all parts were uploaded.
  if (create_only) c.headers.emplace_back("If-None-Match", "*");
  c.body = std::move(xml);
  auto r = co_await fetch(std::move(c), kSmallAnswer);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) co_return std::unexpected(status_failure("PUT", path, r->status, r->headers, r->body));
  co_return PutOutcome{header_value(r->headers, "etag"), std::nullopt};
}

asio::awaitable<StoreResult<void>> AzureClient::abort_multipart(std::string, std::string) {
  // Uncommitted blocks are dropped by the service after a week; nothing to send.
  co_return StoreResult<void>();
}

asio::awaitable<StoreResult<PutOutcome>> AzureClient::copy_if_absent(std::string from, std::string to, std::uint64_t,
                                                                     std::optional<std::string>) {
  Call c{.method = "PUT", .path = to};
  c.headers.emplace_back("x-ms-copy-source", scheme_host_ + blob_path(from));
  c.headers.emplace_back("If-None-Match", "*");
  auto r = co_await fetch(std::move(c), kSmallAnswer);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) co_return std::unexpected(status_failure("PUT", to, r->status, r->headers, r->body));
  // A copy may finish later: wait for it, a bounded number of times.
  std::string status = header_value(r->headers, "x-ms-copy-status").value_or("success");
  // At most 600 polls with 200 ms between them, so about two minutes plus the time of the
  // requests. An answer without the status header counts as finished. A copy still pending after
  // the last poll leaves the loop and is reported as a failure below.
  for (int i = 0; status == "pending" && i < 600; ++i) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
    Call h{.method = "HEAD", .path = to};
    auto p = co_await send(std::move(h));
    if (!p) co_return std::unexpected(std::move(p.error()));
    // A blob gone (or unreadable) while its copy was pending was not copied.
    if (p->status >= 300) co_return std::unexpected(status_failure("HEAD", to, p->status, p->headers, ""));
    status = header_value(p->headers, "x-ms-copy-status").value_or("success");
  }
  if (status != "success") co_return std::unexpected(failure(Kind::Generic, "copy to " + to + " ended " + status));
  co_return PutOutcome{};
}

asio::awaitable<Result<std::optional<std::string>>> AzureClient::presign_get(std::string path,
                                                                             std::chrono::seconds expires) {
  // A service SAS is signed with the account key; a token alone signs none.
  if (config_.access_key.empty()) co_return std::optional<std::string>();
  // This same string is signed and sent as the expiry; formatting the time twice could give two
  // values and an invalid link.
  const std::string expiry = iso_time(std::chrono::system_clock::now() + expires);
  // The signed resource uses the plain names and omits the endpoint's base path, while the URL
  // below uses the encoded path with it.
  const std::string resource = "/blob/" + config_.account + "/" + config_.container + "/" + path;
  // Fields are told apart by position, so unused ones keep their line breaks. The layout depends
  // on the service version: changing kVersion means checking this text as well.
  const std::string to_sign = fmt::format("r\n\n{}\n{}\n\n\n\n{}\nb\n\n\n\n\n\n\n", expiry, resource, kVersion);
  auto key = platform::base64::decode(config_.access_key).value_or("");
  auto mac = platform::hmac_sha256(key, to_sign);
  const std::string sig = platform::base64::encode(std::span<const unsigned char>(mac.data(), mac.size()));
  // Base64 may contain "+", "/" and "=", so the signature must be percent-encoded to survive in a
  // query.
  co_return std::optional<std::string>(fmt::format("{}{}?sv={}&se={}&sr=b&sp=r&sig={}", scheme_host_, blob_path(path),
                                                   kVersion, sigv4::uri_encode(expiry, false),
                                                   sigv4::uri_encode(sig, false)));
}

// The account name stands in as the key id, whether requests are signed by key or by token.
asio::awaitable<Result<std::optional<std::string>>> AzureClient::credential_key_id() {
  co_return std::optional<std::string>(config_.account);
}

}  // namespace marlith::storage
