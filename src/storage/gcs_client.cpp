// gcs_client.cpp: GCS requests and answers. Objects keep their generation as
// the version part of entity-tag tokens; every condition is a generation match.
#include "storage/gcs_client.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/gcs_v4.hpp"
#include "platform/sigv4.hpp"
#include "storage/request_retry.hpp"
#include "storage/server_copy.hpp"

namespace marlith::storage {
namespace {

using Kind = StoreClientFailure::Kind;
namespace sigv4 = platform::sigv4;

// 16 MiB, the limit given to fetch for answers held whole in memory. Object downloads do not use
// it: get() hands the body over as a stream.
constexpr std::size_t kSmallAnswer = 16u << 20;
// Cloud Storage accepts at most 100 calls in one batch request.
constexpr std::size_t kBatchLimit = 100;

StoreClientFailure failure(Kind kind, std::string display, std::optional<std::string> cause = std::nullopt) {
  return StoreClientFailure{kind, std::move(display), std::move(cause)};
}

// Statuses without a kind of their own, such as 400, 429 or 503, become Generic, with the number
// kept in the message. Call it only for a status that is already known to be a failure: a 200
// would come out as Generic too.
StoreClientFailure status_failure(std::string_view method, std::string_view path, long status,
                                  const std::string& body) {
  const std::string display = fmt::format("HTTP status {} for {} {}", status, method, path);
  std::optional<std::string> cause;
  // The answer's text is kept apart from the message and cut at 4096 bytes. With no body, as after
  // a HEAD, there is no cause at all, which differs from an empty one.
  if (!body.empty()) cause = body.substr(0, 4096);
  if (status == 404) return failure(Kind::NotFound, display, cause);
  if (status == 412) return failure(Kind::PreconditionFailed, display, cause);
  if (status == 409) return failure(Kind::AlreadyExists, display, cause);
  if (status == 304) return failure(Kind::NotModified, display, cause);
  if (status == 401) return failure(Kind::Unauthenticated, display, cause);
  if (status == 403) return failure(Kind::PermissionDenied, display, cause);
  return failure(Kind::Generic, display, cause);
}

// "crc32c=...,md5=..." over one or several x-goog-hash fields.
std::optional<std::string> md5_of(const platform::HeaderList& h) {
  // Each pass cuts one item off the front of the field. For "crc32c=X,md5=Y" the first pass skips
  // the checksum and leaves "md5=Y" for the second. Composite objects carry no MD5, so callers
  // must expect none.
  for (auto field : h.find_all("x-goog-hash")) {
    while (!field.empty()) {
      auto comma = field.find(',');
      std::string_view item = field.substr(0, comma);
      field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      if (!item.starts_with("md5=")) continue;
      auto raw = platform::base64::decode(item.substr(4));
      // The header holds base64, while md5_hex is lower-case hex. A value that does not decode to
      // the 16 bytes of an MD5 is passed over and the search goes on.
      if (raw && raw->size() == 16) return platform::crypto::hex_lower(*raw);
    }
  }
  return std::nullopt;
}

// The whole text must be a decimal number: "12x", "+5", " 5", "-1" and values above 64 bits all
// give none, not a partial result.
std::optional<std::uint64_t> parse_u64(std::string_view t) {
  std::uint64_t v = 0;
  if (t.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

ObjectMeta meta_of(const platform::HeaderList& h, std::optional<std::uint64_t> length) {
  ObjectMeta m;
  // A stored gzip object is served decoded; its stored length is the object's size.
  auto stored = header_value(h, "x-goog-stored-content-length");
  // An unreadable stored length falls back to the answer's content length, and then to 0, so a
  // size of 0 can also mean that no length was given.
  m.size = stored ? parse_u64(*stored).value_or(length.value_or(0)) : length.value_or(0);
  m.etag = header_value(h, "etag");
  // The generation is what put() later accepts as if_version.
  m.version = header_value(h, "x-goog-generation");
  m.content_type = header_value(h, "content-type");
  m.md5_hex = md5_of(h);
  return m;
}

// One answer of a multipart/mixed batch reply: its Content-ID and the inner status and body.
struct BatchAnswer {
  // Kept as sent, for example "<response-item-7>"; remove_many takes the number out of it.
  std::string id;
  long status = 0;
  std::string body;
};

// `multipart/mixed; boundary="abc"; x=y` gives abc: the text after "boundary=" is cut at the
// semicolon and then loses its quotes. The parameter name is matched in lower case only. An empty
// boundary counts as none, since the delimiter would then be a bare "--".
std::optional<std::string> boundary_of(std::string_view content_type) {
  auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view b = content_type.substr(at + 9);
  b = b.substr(0, b.find(';'));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  if (b.empty()) return std::nullopt;
  return std::string(b);
}

// Returns the headers and sets body_at to where the body begins, past the blank line. Without a
// blank line everything is header and body_at is the text's length, which is still a valid start
// for substr and yields an empty body.
std::string_view header_block_end(std::string_view text, std::size_t& body_at) {
  auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    body_at = text.size();
    return text;
  }
  body_at = end + 4;
  return text.substr(0, end);
}

// `name` must be given in lower case, because only the line's letters are lowered before
// comparing. The first match wins, and lines without a colon, such as a status line, are skipped.
std::optional<std::string> find_header_line(std::string_view block, std::string_view name) {
  std::size_t at = 0;
  while (at < block.size()) {
    auto eol = block.find("\r\n", at);
    std::string_view line = block.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    at = eol == std::string_view::npos ? block.size() : eol + 2;
    auto colon = line.find(':');
    // Comparing lengths first also keeps name[i] in range in the loop below.
    if (colon == std::string_view::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) same = same && std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    if (!same) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return std::string(v);
  }
  return std::nullopt;
}

// All or nothing: a missing delimiter, a reply cut off before its closing delimiter, or a part
// without an HTTP status line gives none, so a caller never acts on half a reply. Text before the
// first delimiter is ignored.
std::optional<std::vector<BatchAnswer>> parse_batch_reply(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  std::vector<BatchAnswer> out;
  auto at = body.find(delim);
  if (at == std::string_view::npos) return std::nullopt;
  while (true) {
    at += delim.size();
    // The delimiter followed by "--" closes the reply; followed by a line break it opens another
    // part.
    if (body.substr(at).starts_with("--")) break;
    auto next = body.find(delim, at);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view part = body.substr(at, next - at);
    if (part.starts_with("\r\n")) part.remove_prefix(2);
    std::size_t inner_at = 0;
    // Each part nests two header blocks. The outer one carries the Content-ID; after its blank
    // line comes a complete HTTP response with its own status line, headers and body.
    auto outer = header_block_end(part, inner_at);
    BatchAnswer a;
    a.id = find_header_line(outer, "content-id").value_or("");
    std::string_view inner = part.substr(inner_at);
    // "HTTP/1.1 204 No Content"
    auto sp = inner.find(' ');
    if (!inner.starts_with("HTTP/") || sp == std::string_view::npos) return std::nullopt;
    // In "HTTP/1.1 204 No Content" the first space is at 8, so the three characters from 9 on are
    // "204". The copy into a string gives strtol the terminating zero that a view lacks.
    a.status = std::strtol(std::string(inner.substr(sp + 1, 3)).c_str(), nullptr, 10);
    std::size_t inner_body = 0;
    (void)header_block_end(inner, inner_body);
    // The line break before the next delimiter is part of the multipart framing, not of the
    // answer, so the loop below trims it from the body.
    a.body = std::string(inner.substr(inner_body));
    while (a.body.ends_with("\r\n")) a.body.resize(a.body.size() - 2);
    out.push_back(std::move(a));
    // Stays on the delimiter just found; the top of the loop steps over it.
    at = next;
  }
  return out;
}

}  // namespace

// The transport's callback and the functions in xml_api_ capture `this`, so the client must stay
// at one address while they can be called. The callback reads base_ only when a call is made, so
// it does not matter that base_ is filled in after the transport is built.
GcsClient::GcsClient(GcsClientConfig config)
    : config_(std::move(config)),
      transport_({config_.connect_timeout, config_.request_timeout, config_.max_connections_per_host, config_.retry},
                 [this](const Call& c) { return authorized_attempts(c); }) {
  // Trailing slashes go because each call path starts with one. If "host:4443/gcs/" follows the
  // scheme, host_ becomes "host:4443" and base_path_ "/gcs"; without a path, base_path_ is empty.
  // presign_get and the inner batch requests need these pieces because they do not go through
  // base_.
  base_ = config_.endpoint.value_or(std::string(kGcsPublicEndpoint));
  while (base_.ends_with('/')) base_.pop_back();
  auto scheme_end = base_.find("://");
  std::string rest = scheme_end == std::string::npos ? base_ : base_.substr(scheme_end + 3);
  auto slash = rest.find('/');
  host_ = rest.substr(0, slash);
  base_path_ = slash == std::string::npos ? std::string() : rest.substr(slash);
  if (!config_.clock) config_.clock = [] { return std::chrono::system_clock::now(); };
  // Describes this store's XML API to code shared with other stores. A generation match of 0 holds
  // only while no live object has the name, which makes a write create-only.
  xml_api_ = XmlApiDialect{
      .send = [this](Call c) { return send(std::move(c)); },
      .fetch = [this](Call c) { return fetch(std::move(c), kSmallAnswer); },
      .object_path = [this](std::string_view p) { return object_url_path(p); },
      .status_failure = status_failure,
      .create_only_header = {"x-goog-if-generation-match", "0"},
      .version_header = "x-goog-generation",
      // GCS's completion answer may name no ETag; its header does.
      .etag_from_header = true,
  };
}

// An empty path gives the bucket's own URL path.
std::string GcsClient::object_url_path(std::string_view path) const {
  std::string p = "/" + sigv4::uri_encode(config_.bucket, false);
  if (!path.empty()) p += "/" + sigv4::uri_encode(path, true);
  return p;
}

// The JSON API takes the object name as a single path segment, so its slashes must be escaped: a/b
// is sent as a%2Fb. The XML path above keeps them.
std::string GcsClient::json_object_path(std::string_view path) const {
  return "/storage/v1/b/" + sigv4::uri_encode(config_.bucket, false) + "/o/" + sigv4::uri_encode(path, false);
}

// An answer that arrived may still carry an error status, so callers test the result first and
// then the status.
asio::awaitable<StoreResult<platform::ClientResponse>> GcsClient::send(Call call) {
  co_return co_await transport_.send(std::move(call));
}

asio::awaitable<StoreResult<platform::FetchedResponse>> GcsClient::fetch(Call call, std::size_t limit) {
  co_return co_await transport_.fetch(std::move(call), limit);
}

// Returns a function that builds one request per call, so a retry gets a fresh request and asks
// for the current token again. The URL is the same for all attempts and is built once. A parameter
// without a value is written as its bare name, without "=".
BuildAttempt GcsClient::authorized_attempts(const Call& call) const {
  std::string query;
  for (const auto& [n, v] : call.query)
    query += (query.empty() ? "?" : "&") + sigv4::uri_encode(n, false) +
             (v.empty() ? "" : "=" + sigv4::uri_encode(v, false));
  // `call` is held by reference and must outlive the returned function. The function object itself
  // must outlive the coroutine it starts, because a coroutine lambda reads its captures from that
  // object, not from its own frame.
  return [this, &call, url = base_ + call.path + query]() -> asio::awaitable<StoreResult<platform::ClientRequest>> {
    platform::ClientRequest req;
    req.method = call.method;
    req.url = url;
    for (const auto& [n, v] : call.headers) req.headers.add(n, v);
    // Without credentials the request goes out with no Authorization header. A token that cannot
    // be obtained ends the attempt as Unauthenticated before anything is sent.
    if (config_.credentials) {
      auto token = co_await config_.credentials->current();
      if (!token) co_return std::unexpected(failure(Kind::Unauthenticated, token.error().to_string()));
      req.headers.add("Authorization", "Bearer " + *token);
    }
    attach_call_body(req, call, config_.request_timeout);
    co_return req;
  };
}

asio::awaitable<StoreResult<ObjectMeta>> GcsClient::head(std::string path) {
  Call call{.method = "HEAD", .path = object_url_path(path)};
  auto r = co_await send(std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) {
    // A HEAD answer has no body, so a 404 alone cannot tell an absent object from an absent
    // bucket; that is why the probe below is consulted for this status.
    auto f = status_failure("HEAD", path, r->status, "");
    if (r->status == 404) co_await bucket_probe_.after_404(xml_api_, config_.bucket, f);
    co_return std::unexpected(std::move(f));
  }
  co_return meta_of(r->headers, r->content_length);
}

asio::awaitable<StoreResult<ObjectGet>> GcsClient::get(std::string path,
                                                       std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
  // Both ends of the range are inclusive, as in HTTP: the pair (0, 99) asks for 100 bytes.
  Call c{.method = "GET", .path = object_url_path(path), .moves_body = true};
  if (range) c.headers.emplace_back("Range", fmt::format("bytes={}-{}", range->first, range->second));
  auto r = co_await send(std::move(c));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) {
    // The explanation is read up to 64 KiB. If even that fails, the status is reported without a
    // cause.
    auto body = co_await r->body.collect(64 * 1024);
    co_return std::unexpected(status_failure("GET", path, r->status, body.value_or("")));
  }
  ObjectMeta m = meta_of(r->headers, r->content_length);
  // meta_of prefers the stored length, which is that of the whole object. For bytes 0-99 of a
  // 5000-byte object it gives 5000, and this sets the size to the 100 that are coming.
  if (range) {
    m.size = r->content_length.value_or(0);
    m.md5_hex.reset();  // the object's hash, not the range's
  }
  // The body moves into the reader, so the caller streams it after this function has returned. The
  // headers had to be read before this point.
  ObjectGet g{std::move(m), std::make_unique<ResponseBodyReader>(std::move(r->body))};
  co_return g;
}

asio::awaitable<StoreResult<PutOutcome>> GcsClient::put(std::string path, PutBody body, PutOptions options) {
  Call c{.method = "PUT", .path = object_url_path(path)};
  // The body is moved into the call here; `sent` remains as the way to get its MD5 later, should
  // the answer need checking.
  const PutBodyDigest sent = set_put_body(c, std::move(body));
  if (options.content_type) c.headers.emplace_back("Content-Type", *options.content_type);
  if (options.mode == PutMode::CreateOnly) c.headers.emplace_back("x-goog-if-generation-match", "0");
  if (options.mode == PutMode::Update) {
    // An update with nothing to compare against is refused, as it would otherwise overwrite
    // whatever is there.
    if (!options.if_etag && !options.if_version)
      co_return std::unexpected(failure(Kind::Generic, "conditional put without a condition"));
    std::optional<std::string> generation = options.if_version;
    if (options.if_etag) {
      // The XML API conditions writes on generations only: the ETag must be
      // the current one, and the write is pinned to the generation that has it.
      auto h = co_await head(path);
      if (!h) co_return std::unexpected(std::move(h.error()));
      if (h->etag != options.if_etag || !h->version || (generation && generation != h->version))
        co_return std::unexpected(failure(Kind::PreconditionFailed, "ETag " + *options.if_etag + " is not current"));
      // The pin closes the gap between the HEAD and the PUT: if the ETag belonged to generation 7
      // and another writer then creates 8, the PUT still asks for 7 and is answered 412.
      generation = h->version;
    }
    c.headers.emplace_back("x-goog-if-generation-match", *generation);
  }
  // Shared ownership keeps the counter readable here after the call itself has been moved into
  // fetch.
  auto attempts = std::make_shared<unsigned>(0);
  c.attempts = attempts;
  auto r = co_await fetch(std::move(c), kSmallAnswer);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) {
    auto f = status_failure("PUT", path, r->status, r->body);
    // A create retried after its first try landed reads as taken: it is ours
    // when the stored object holds these very bytes.
    if (options.mode == PutMode::CreateOnly && *attempts > 1 &&
        (f.kind == Kind::PreconditionFailed || f.kind == Kind::AlreadyExists)) {
      auto h = co_await head(path);
      // Without a stored MD5 nothing proves whose bytes these are, so the conflict is reported.
      // The MD5 of the sent body is asked for only on this path.
      if (h && h->md5_hex) {
        auto md5 = co_await sent.md5();
        // The failed answer describes no new object, so the ETag and generation come from the
        // HEAD.
        if (md5 && *h->md5_hex == *md5) co_return PutOutcome{h->etag, h->version};
      }
    }
    co_return std::unexpected(std::move(f));
  }
  co_return PutOutcome{header_value(r->headers, "etag"), header_value(r->headers, "x-goog-generation")};
}

// An absent object is reported as NotFound, not as success; the caller decides whether that
// matters.
asio::awaitable<StoreResult<void>> GcsClient::remove(std::string path) {
  Call call{.method = "DELETE", .path = object_url_path(path)};
  auto r = co_await fetch(std::move(call), kSmallAnswer);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->status >= 300) co_return std::unexpected(status_failure("DELETE", path, r->status, r->body));
  co_return StoreResult<void>();
}

// Results follow the order of `paths`, and the list can be shorter than `paths`: after a batch
// with a serious failure the remaining ones are not sent. If a whole batch request fails, only
// that error is returned, and the results of earlier batches are dropped although their deletes
// took place.
asio::awaitable<StoreResult<std::vector<StoreResult<void>>>> GcsClient::remove_many(std::vector<std::string> paths) {
  std::vector<StoreResult<void>> out;
  // 250 paths go out as batches of 100, 100 and 50.
  for (std::size_t start = 0; start < paths.size(); start += kBatchLimit) {
    const std::size_t end = std::min(paths.size(), start + kBatchLimit);
    std::array<std::uint8_t, 8> nonce{};
    (void)platform::crypto::random_bytes(nonce);
    const std::string boundary = "marlith-batch-" + platform::crypto::hex_lower(std::string_view(
                                                        reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    std::string body;
    // The Content-ID carries the index into `paths`, not the position within the batch, so the
    // second batch starts at item-100 and its answers map straight back. The inner request lines
    // need base_path_ because only the outer URL gets base_.
    for (std::size_t i = start; i < end; ++i)
      body += fmt::format(
          "--{}\r\nContent-Type: application/http\r\nContent-ID: <item-{}>\r\n\r\nDELETE {}{} HTTP/1.1\r\n\r\n",
          boundary, i, base_path_, json_object_path(paths[i]));
    body += "--" + boundary + "--\r\n";
    Call c{.method = "POST", .path = "/batch/storage/v1"};
    c.headers.emplace_back("Content-Type", "multipart/mixed; boundary=" + boundary);
    c.body = std::move(body);
    auto r = co_await fetch(std::move(c), kSmallAnswer);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->status >= 300) co_return std::unexpected(status_failure("POST", "batch delete", r->status, r->body));
    // The server picks its own boundary for the reply, so ours cannot be used to split it.
    auto reply_boundary = boundary_of(header_value(r->headers, "content-type").value_or(""));
    auto answers = reply_boundary ? parse_batch_reply(r->body, *reply_boundary) : std::nullopt;
    if (!answers) co_return std::unexpected(failure(Kind::Generic, "malformed batch answer", r->body.substr(0, 4096)));
    // Answers are matched by ID, not by position. The pointers refer into `answers`, which lives
    // until the end of this round.
    std::map<std::size_t, const BatchAnswer*> by_item;
    for (const auto& a : *answers) {
      // "<response-item-N>"
      auto dash = a.id.rfind('-');
      if (dash == std::string::npos) continue;
      // For "<response-item-7>" the digits start after the last dash and strtoull stops at ">",
      // giving 7.
      by_item[std::strtoull(a.id.c_str() + dash + 1, nullptr, 10)] = &a;
    }
    bool stop = false;
    for (std::size_t i = start; i < end; ++i) {
      auto it = by_item.find(i);
      // The outcome of this delete is unknown, so it counts as a failure. The loop goes on so that
      // each path in the batch still gets its entry.
      if (it == by_item.end()) {
        out.push_back(std::unexpected(failure(Kind::Generic, "delete " + paths[i], "no answer in the batch reply")));
        stop = true;
        continue;
      }
      const auto& a = *it->second;
      if (a.status < 300) {
        out.emplace_back();
        continue;
      }
      auto f = status_failure("DELETE", paths[i], a.status, a.body);
      // Puts the JSON API's wording into the form of the XML error code, so that the cause names a
      // missing bucket the same way for both APIs.
      if (a.status == 404 && a.body.find("bucket does not exist") != std::string::npos)
        f.cause = "<Code>NoSuchBucket</Code> " + a.body.substr(0, 4096);
      // NotFound does not stop later batches, since an object that is already gone is no obstacle
      // to deleting the others.
      stop = stop || f.kind != Kind::NotFound;
      out.push_back(std::unexpected(std::move(f)));
    }
    if (stop) break;
  }
  co_return out;
}

// The server copies within the bucket through the JSON rewrite call, which may need several
// rounds: each unfinished answer gives a token that the next call sends back. The size and the
// last argument are not used.
asio::awaitable<StoreResult<PutOutcome>> GcsClient::copy_if_absent(std::string from, std::string to, std::uint64_t,
                                                                   std::optional<std::string>) {
  const std::string path = json_object_path(from) + "/rewriteTo/b/" + sigv4::uri_encode(config_.bucket, false) + "/o/" +
                           sigv4::uri_encode(to, false);
  std::optional<std::string> rewrite_token;
  for (int calls = 0; calls < kGcsRewriteBound; ++calls) {
    // The condition applies to the destination and is sent on each round, so an existing object is
    // not overwritten.
    Call c{.method = "POST", .path = path, .query = {{"ifGenerationMatch", "0"}}, .moves_body = true};
    if (rewrite_token) c.query.emplace_back("rewriteToken", *rewrite_token);
    auto r = co_await fetch(std::move(c), kSmallAnswer);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Tested before the general status check, which would keep the text but not add the code that
    // marks a missing bucket.
    if (r->status == 404 && r->body.find("bucket does not exist") != std::string::npos)
      co_return std::unexpected(failure(Kind::NotFound, "rewrite " + to, "<Code>NoSuchBucket</Code> " + r->body));
    if (r->status >= 300) {
      auto f = status_failure("POST", to, r->status, r->body);
      // The only condition sent is that the destination must not exist, so a failed precondition
      // means that it does.
      if (f.kind == Kind::PreconditionFailed) f.kind = Kind::AlreadyExists;
      co_return std::unexpected(std::move(f));
    }
    auto answer = parse_gcs_rewrite_response(r->body);
    if (!answer) co_return std::unexpected(failure(Kind::Generic, "malformed rewrite answer", r->body.substr(0, 4096)));
    // The outcome is empty: a caller that needs the new object's ETag or generation must ask for
    // it.
    if (answer->done) co_return PutOutcome{};
    // Going on without a token would start the copy again from the beginning.
    if (!answer->rewrite_token || answer->rewrite_token->empty())
      co_return std::unexpected(failure(Kind::Generic, "rewrite to " + to + " is not done but gave no token"));
    rewrite_token = std::move(answer->rewrite_token);
  }
  // The bound keeps a server that keeps answering "not done" from holding the caller in this loop
  // forever.
  co_return std::unexpected(
      failure(Kind::Generic, "rewrite to " + to + " did not complete within the continuation bound"));
}

// The URL is signed locally with the configured key. Without a signer the answer is a success
// holding no URL, which callers must tell apart from a failure.
asio::awaitable<Result<std::optional<std::string>>> GcsClient::presign_get(std::string path,
                                                                           std::chrono::seconds expires) {
  if (!config_.url_signer) co_return std::optional<std::string>();
  sigv4::Request r;
  r.method = "GET";
  r.host = host_;
  // The signature covers the path, so it must include the endpoint's own prefix exactly as the
  // request will carry it.
  r.path = base_path_ + object_url_path(path);
  // V4 signatures last at most seven days, 604800 seconds. A request for 30 days is cut to that,
  // and zero or a negative time becomes one second.
  const auto secs = std::clamp<std::chrono::seconds>(expires, std::chrono::seconds(1), std::chrono::seconds(604800));
  const std::string scheme = base_.substr(0, base_.find("://"));
  auto url = platform::gcs_v4::sign_url(scheme, std::move(r), config_.url_signer->client_email,
                                        config_.url_signer->private_key, config_.clock(), secs);
  if (!url) co_return fail(std::move(url.error()));
  co_return std::optional<std::string>(std::move(url->url));
}

// Answers success with no value: this client has no key ID to report.
asio::awaitable<Result<std::optional<std::string>>> GcsClient::credential_key_id() {
  co_return std::optional<std::string>();
}

}  // namespace marlith::storage
