// admin_api.cpp: probes, metrics, token minting, sync cursors, local index,
// advisory-feed relay and audit report routes.
#include "admin/admin_api.hpp"
#include "app/store_failure.hpp"

#include <fmt/format.h>

#include "admin/stats.hpp"
#include "advisories/feed_loop.hpp"
#include "advisories/snapshot.hpp"
#include "app/read_answers.hpp"
#include "app/responses.hpp"
#include "worker/view_state.hpp"
#include "counters/metrics_text.hpp"
#include "model/control_docs.hpp"
#include "model/digests.hpp"
#include "model/names.hpp"
#include "model/origin.hpp"
#include "pages/pages.hpp"
#include "platform/http_server/shared_body.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "platform/unicode.hpp"
#include "records/layout_store.hpp"
#include "records/origin_store.hpp"
#include "app/peer_buckets.hpp"

namespace marlith::admin {

namespace asio = boost::asio;
namespace json = platform::json;
namespace log = platform::log;

namespace {

// Serves the administration routes from one shared AdminApiServices. The probes and metrics ask
// for no credential; cursors, local index, audit and feed upload need an admin, the feed download
// needs read access, and minting weighs the caller against the role asked for. Storage handlers
// pick a bucket from the current selection and keep that handle across their awaits. A feed upload
// also raises two flags and wakes the worker, in that order. add_admin_api_handlers binds
// everything to a method and path, and fills an empty parser seam before the upload route copies
// it.
constexpr std::string_view kTarget = "marlith::admin";
constexpr std::string_view kCursorsKey = "_sync/cursors.json";
constexpr std::string_view kFeedKey = "_advisories/osv-pypi.zip";
constexpr std::string_view kReportKey = "_advisories/report.json";
constexpr std::string_view kNoSnapshotNote = "no advisory snapshot loaded yet";
// Stands in for a missing view or an unclaimed package, so the caller still gets a well-formed
// index with no files.
constexpr std::string_view kEmptyIndex = R"({"files":[]})";

http::Response text(unsigned status, std::string message) {
  return http::Response(status, "text/plain; charset=utf-8", std::move(message));
}

// Holds a finished refusal when the caller is not an admin and nullopt when the handler may go on.
// Callers return it before they read the body or touch storage.
std::optional<http::Response> admin_gate(const AdminApiServices& state, const http::Headers& headers) {
  if (auto refusal = state.gates->require_admin(headers)) return refusal_response(*refusal);
  return std::nullopt;
}

// Walks the tree recursively, so the depth of the calls follows the nesting of the document. The
// last branch takes whatever the earlier ones did not, which today is only Object; a new
// alternative in JsonValue needs its own branch before it.
void write_value(json::Writer& w, const JsonValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) w.null();
        else if constexpr (std::is_same_v<T, bool>) w.boolean(x);
        else if constexpr (std::is_same_v<T, std::uint64_t>) w.integer(x);
        else if constexpr (std::is_same_v<T, std::string>) w.string(x);
        else if constexpr (std::is_same_v<T, JsonValue::Array>) {
          w.begin_array();
          for (const auto& e : x) write_value(w, e);
          w.end_array();
        } else {
          w.begin_object();
          for (const auto& [k, e] : x) {
            w.key(k);
            write_value(w, e);
          }
          w.end_object();
        }
      },
      v.value);
}

// Decodes one UTF-8 scalar at `i` of valid UTF-8 text.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length: 0xC3 is below 0xE0, so it starts a two-byte scalar. The
  // bytes after it are read without a bounds check, which is why the text must already be valid
  // UTF-8.
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte adds its low six bits. For C3 A9 the lead gives 0x03, and 0x03 << 6 |
  // 0x29 makes 0xE9.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// A field that was not sent stays nullopt. For the role that means Reader; for the other three the
// claim is left out of the token.
struct MintRequest {
  std::optional<std::string> role, repo, commit, user;
};

Result<MintRequest> parse_mint_request(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  // One object: the record reader's array form would let ["admin"] ask for a role.
  if (!doc->root().is_object()) return fail(json::invalid_type(doc->root(), "struct MintRequest"));
  MintRequest out;
  // Unknown fields are passed over, so a client may send more than is read here. A repeated field
  // is refused, so a body with two roles never leaves open which one counts.
  auto decoded = json::Record("MintRequest", json::UnknownFields::Skip, json::DuplicateFields::Refuse)
                     .optional("role", out.role)
                     .optional("repo", out.repo)
                     .optional("commit", out.commit)
                     .optional("user", out.user)
                     .decode(doc->root());
  if (!decoded) return fail(std::move(decoded.error()));
  return out;
}

// Decides whether the caller's own credential covers the role it wants to put in a token. The
// switch has one case per role, and a new role is refused until it gets one.
bool may_mint(const AdminApiServices& state, const http::Headers& headers, Role role) {
  const AccessGates& g = *state.gates;
  switch (role) {
    case Role::Reader: {
      // With no read pair configured, a reader token can be had without a credential. This check
      // also has to come before the dereferences of read_user and read_pass below.
      if (!g.read_pair_configured()) return true;
      const auto& c = g.credentials();
      // An uploader may mint downwards to Reader. The token clause does not decide anything for
      // handle_mint_token, which turns token callers away before it asks here.
      return check_basic_credential(headers, *c.read_user, *c.read_pass).has_value() || g.may_upload(headers) ||
             g.verify_token_credential(headers).has_value();
    }
    case Role::Uploader: return g.may_upload(headers);
    case Role::Admin: return g.is_admin_caller(headers);
  }
  return false;
}

std::int64_t unix_now() { return platform::real_clock().now_utc().seconds; }

asio::awaitable<http::Response> handle_get_cursors(std::shared_ptr<const AdminApiServices> state,
                                                   http::Request& request) {
  if (auto refused = admin_gate(*state, request.headers())) co_return std::move(*refused);
  auto storage = state->buckets->write_selection()->storage;
  auto read = co_await storage->get(kCursorsKey);
  if (!read) {
    if (read.error().is(ErrorKind::NotFound)) co_return http::Response(200, "application/json", "{}");
    co_return text(500, fmt::format("read: {}", store_failure_reason(read.error())));
  }
  co_return http::Response(200, "application/json", std::move(*read));
}

asio::awaitable<http::Response> handle_put_cursors(std::shared_ptr<const AdminApiServices> state,
                                                   http::Request& request) {
  if (auto refused = admin_gate(*state, request.headers())) co_return std::move(*refused);
  auto body = co_await request.body().read_all(kCursorsBodyMax);
  if (!body) co_return text(413, "cursors body too large");
  auto doc = json::parse(*body);
  if (!doc || !doc->root().is_object()) co_return text(400, "cursors body must be a JSON object");
  auto storage = state->buckets->write_selection()->storage;
  auto written = co_await storage->put_bytes(kCursorsKey, std::move(*body), "application/json");
  if (!written) co_return text(500, fmt::format("write: {}", store_failure_reason(written.error())));
  co_return http::Response(204);
}

asio::awaitable<http::Response> handle_local_index(std::shared_ptr<const AdminApiServices> state,
                                                   http::Request& request) {
  if (auto refused = admin_gate(*state, request.headers())) co_return std::move(*refused);
  auto name = validated_project_name(request.param("package").value_or(""));
  if (!name) co_return text(404, "no such package");
  auto storage = state->buckets->write_selection()->storage;
  const std::size_t buckets = state->buckets->buckets().size();
  auto claim = co_await load_origin_claim(*storage, *name);
  if (!claim) co_return text(500, fmt::format("read: {}", store_failure_reason(claim.error())));
  const std::string_view label = *claim ? origin_state_name(**claim) : "unclaimed";
  auto before = co_await read_origin_claim_checked(buckets, *storage, *name);
  if (!before) co_return text(503, std::string(store_failure_reason(before.error())));
  auto answer = [&](std::string body) {
    http::Response r(200);
    r.headers.add("content-type", "application/json");
    r.headers.add("x-marlith-origin", label);
    r.body = std::move(body);
    return r;
  };
  if (buckets >= 2 && (!*before || (*before)->state == OriginState::Unclaimed))
    co_return answer(std::string(kEmptyIndex));
  std::string body;
  const std::string view_key = fmt::format("simple/{}/index.json", name->view());
  auto view = co_await storage->get(view_key);
  if (view) body = std::move(*view);
  else if (view.error().is(ErrorKind::NotFound)) body = std::string(kEmptyIndex);
  else co_return text(500, fmt::format("read: {}", store_failure_reason(view.error())));
  if (buckets >= 2) {
    auto after = co_await read_origin_claim_checked(buckets, *storage, *name);
    if (!after) co_return text(503, std::string(store_failure_reason(after.error())));
    if (*after != *before)
      co_return text(503, fmt::format("package '{}' changed while reading its local index", name->view()));
  }
  co_return answer(std::move(body));
}

// Chooses between 304 and 200 from If-None-Match. The etag must come with its quotes, because it
// is searched for as a substring: with "ab" in quotes, both a list that contains it and the weak
// form W/"ab" match.
http::Response advisory_feed_response(std::string_view method, const http::Headers& headers, std::string_view etag,
                                      std::string archive) {
  if (auto inm = headers.get("if-none-match")) {
    bool visible = true;
    // A header with a byte outside tab and printable ASCII is treated as if it had not been sent,
    // so the full answer follows.
    for (unsigned char c : *inm)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) visible = false;
    if (visible && (platform::trim_unicode_white_space(*inm) == "*" || inm->find(etag) != std::string_view::npos)) {
      http::Response r(304);
      r.headers.add("etag", etag);
      return r;
    }
  }
  http::Response r(200);
  r.headers.add("etag", etag);
  r.headers.add("content-type", "application/zip");
  r.headers.add("content-length", std::to_string(archive.size()));
  // Kept for HEAD too: the server sends the length and drops the body.
  (void)method;
  r.body = std::move(archive);
  return r;
}

// Storage is asked first, even when a snapshot is live in memory, so a feed that storage no longer
// lists is answered with 404. A live snapshot that matches the listing is sent from memory;
// otherwise the archive is fetched and hashed.
asio::awaitable<http::Response> handle_get_advisory_feed(std::shared_ptr<const AdminApiServices> state,
                                                         http::Request& request) {
  if (!state->gates->may_read(request.headers())) co_return unauthorized_response();
  auto storage = state->buckets->write_selection()->storage;
  auto listed = co_await advisories::read_stored_snapshot(storage);
  if (!listed) co_return read_error_response(listed.error());
  if (!*listed) co_return not_found_response("no advisory snapshot");
  // The live snapshot answers when it was loaded from exactly what storage lists now.
  if (auto live = state->advisories->read();
      live->stored_tag == **listed && live->feed_sha256 && !live->feed_sha256->empty() && live->snapshot_bytes) {
    const std::string etag = fmt::format("\"{}\"", *live->feed_sha256);
    // The empty archive is there only to get the 304 or 200 decision and the headers. On a 200 the
    // helper has put down a length of 0, so the length and the body must both be replaced below;
    // set overwrites the header where add would leave two.
    auto r = advisory_feed_response(request.method(), request.headers(), etag, std::string());
    if (r.status == 200) {
      r.headers.set("content-length", std::to_string(live->snapshot_bytes->size()));
      r.body = http::shared_body(live->snapshot_bytes);  // sent without a copy
    }
    co_return r;
  }
  auto body = co_await storage->get(kFeedKey);
  if (!body) {
    // The archive can disappear between the listing and this read, so a missing object gets the
    // same 404 as an empty listing.
    if (body.error().is(ErrorKind::NotFound)) co_return not_found_response("no advisory snapshot");
    co_return read_error_response(body.error());
  }
  // Hashing the bytes just read ties the ETag to the body being sent, even if the stored feed
  // changed after the listing.
  const std::string etag = fmt::format("\"{}\"", sha256_hex(*body));
  co_return advisory_feed_response(request.method(), request.headers(), etag, std::move(*body));
}

asio::awaitable<http::Response> handle_put_advisory_feed(std::shared_ptr<const AdminApiServices> state,
                                                         AdminSeams seams, http::Request& request) {
  if (auto refused = admin_gate(*state, request.headers())) co_return std::move(*refused);
  auto body = co_await request.body().read_all(kAdvisoryFeedMax);
  if (!body) co_return text(413, fmt::format("advisory feed exceeds {} bytes", kAdvisoryFeedMax));
  // The parse only proves the archive loads; what it builds is dropped.
  auto job = [check = seams.parse_advisory_zip, copy = *body]() -> Result<void> { return check(copy); };
  std::optional<Result<void>> parsed;
  try {
    auto done = co_await platform::run_blocking(std::move(job));
    parsed = std::move(done);
  } catch (const std::exception&) {
  }
  if (!parsed) co_return text(500, "advisory parse task failed");
  if (!*parsed) co_return text(400, fmt::format("not a valid advisory feed: {}", parsed->error().message()));
  auto selection = state->buckets->write_selection();
  std::vector<SingletonPeer> peers;
  for (auto& p : peer_buckets(*state->buckets, *state->write_fence, selection->index, state->bucket_health.get()))
    peers.push_back(SingletonPeer{p.storage, p.identity});
  auto written = co_await write_through_control_singleton(std::move(*body), *selection->storage, peers, kFeedKey,
                                                          "application/zip");
  if (!written) co_return text(500, fmt::format("write: {}", store_failure_reason(written.error())));
  state->advisory_relayed->store(true, std::memory_order_release);
  state->advisory_refresh_requested->store(true);
  state->worker_wake->notify_one();
  co_return http::Response(204);
}

// Keeps three outcomes apart: an error, no report yet (an empty optional) and the report's text.
// The storage is taken by reference, so the caller must hold it until the await ends; both audit
// routes keep the handle in their own frame.
asio::awaitable<Result<std::optional<std::string>>> read_advisory_report(storage::Storage& storage) {
  auto read = co_await storage.get(kReportKey);
  if (!read) {
    if (read.error().is(ErrorKind::NotFound)) co_return std::optional<std::string>();
    co_return fail(std::move(read.error()));
  }
  co_return std::optional<std::string>(std::move(*read));
}

asio::awaitable<http::Response> handle_audit_json(std::shared_ptr<const AdminApiServices> state,
                                                  http::Request& request) {
  if (auto refused = admin_gate(*state, request.headers())) co_return std::move(*refused);
  auto storage = state->buckets->write_selection()->storage;
  auto report = co_await read_advisory_report(*storage);
  if (!report) co_return text(500, fmt::format("reading audit report: {}", store_failure_reason(report.error())));
  if (*report) co_return json_no_store_response(200, std::move(**report));
  JsonValue::Object o;
  o["feed_sha256"] = JsonValue{std::string()};
  o["generated_unix"] = JsonValue{std::uint64_t{0}};
  o["note"] = JsonValue{std::string(kNoSnapshotNote)};
  o["rows"] = JsonValue{JsonValue::Array{}};
  co_return json_body_no_store(JsonValue{std::move(o)});
}

asio::awaitable<http::Response> handle_audit_page(std::shared_ptr<const AdminApiServices> state,
                                                  http::Request& request) {
  if (auto refused = admin_gate(*state, request.headers())) co_return std::move(*refused);
  auto storage = state->buckets->write_selection()->storage;
  auto read = co_await read_advisory_report(*storage);
  if (!read) co_return read_error_response(read.error());
  std::optional<Report> report;
  if (*read) {
    auto parsed = parse_advisory_report(**read);
    if (!parsed) co_return read_error_response(parsed.error().context("parsing advisory report"));
    report = std::move(*parsed);
  }
  auto site = pages::site_info(state->pages, request.headers());
  auto record = state->advisories ? state->advisories->read() : std::make_shared<const advisories::AdvisoryState>();
  const auto now = unix_now();
  // A relayed snapshot loads as a configured feed's would.
  const bool relayed = state->advisory_relayed->load(std::memory_order_acquire);
  const auto standing =
      pages::advisory_standing(*record, state->advisory_feed.has_value(), state->advisories_await_relay && !relayed,
                               state->advisories && state->advisories->feed_unreachable.load(std::memory_order_relaxed),
                               state->malware_gate, now > 0 ? static_cast<std::uint64_t>(now) : 0);
  co_return pages::html_page(pages::render_audit_page(site, report ? &*report : nullptr, kNoSnapshotNote, standing),
                             request.headers(), state->pages);
}

}  // namespace

// take is called on a moved writer, which gives up its buffer and is not used again.
std::string write_json(const JsonValue& value) {
  json::Writer w(std::string{});
  write_value(w, value);
  return std::move(w).take();
}

http::Response json_body_no_store(const JsonValue& value) {
  std::string buffer;
  // 128 bytes are only a starting size that spares small answers a few reallocations; longer ones
  // grow past it.
  buffer.reserve(128);
  json::Writer w(std::move(buffer));
  write_value(w, value);
  return json_no_store_response(200, std::move(w).take());
}

// Trims first, then walks scalar by scalar and copies the ones it keeps. The limit counts
// characters, not bytes: 256 times "é" passes whole, as 512 bytes.
std::optional<std::string> sanitize_claim_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = platform::trim_unicode_white_space(*text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < t.size() && kept < kClaimTextMax;) {
    const std::size_t start = i;
    char32_t c = next_scalar(t, i);
    // Skips the C0 controls, DEL and the C1 controls. They do not count towards the limit, since
    // kept only grows after an append.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    // Copies the original bytes of the scalar, so nothing has to be encoded again and a multi-byte
    // character is never cut in half.
    out.append(t.substr(start, i - start));
    ++kept;
  }
  // Text made up of nothing but dropped characters yields no claim rather than an empty one.
  if (out.empty()) return std::nullopt;
  return out;
}

// Reads no state and no storage, so it tells only that the process answers requests.
http::Response handle_health() { return json_no_cache_response(200, R"({"status":"ok"})"); }

// Draining is checked before storage, so a node on its way out answers 503 at once, whatever the
// state of its bucket.
asio::awaitable<http::Response> handle_ready(std::shared_ptr<const AdminApiServices> state) {
  if (state->draining->load(std::memory_order_acquire))
    co_return json_no_cache_response(503, R"({"status":"draining"})");
  auto storage = state->buckets->read_selection()->storage;
  // Only the success of the call counts. Whether the object exists is ignored, so a new store
  // without an index is ready too.
  auto probed = co_await storage->exists("simple/index.json");
  if (!probed) {
    log::warn(kTarget, "ready: storage probe failed", {{"error", probed.error().message()}});
    auto degraded = json_no_cache_response(503, R"({"status":"degraded"})");
    mark_store_unavailable(degraded, probed.error());
    co_return degraded;
  }
  co_return json_no_cache_response(200, R"({"status":"ready"})");
}

// Dereferences both the metrics and the page views, so the services must carry them before this
// route is served.
http::Response handle_metrics(const AdminApiServices& state) {
  http::Response r(200, "text/plain; version=0.0.4",
                   counters::render_metrics(*state.metrics, &state.pages.views->counters));
  r.headers.add("cache-control", "no-cache");
  return r;
}

namespace {

// The reader counts columns from 0 before a line's first character; a person
// reading the answer counts from 1, so "column 0" reads as no position at all.
std::string columns_from_one(std::string message) {
  constexpr std::string_view kTail = " column 0";
  if (message.ends_with(kTail)) message.replace(message.size() - 1, 1, "1");
  return message;
}

}  // namespace

// Checks run from the cheapest to the most specific: key present, caller not a token, body
// readable, role known, role allowed. Only then are the claims built and signed.
asio::awaitable<http::Response> handle_mint_token(std::shared_ptr<const AdminApiServices> state,
                                                  http::Request& request) {
  const auto& key = state->gates->credentials().token_signing_key;
  // A missing key and an empty one both switch minting off, so a token is never signed with an
  // empty key.
  if (!key || key->empty()) co_return text(403, "token minting is disabled (no --token-signing-key configured)");
  const auto& headers = request.headers();
  // Without this a token could mint its successor again and again and outlive its 300 seconds.
  if (state->gates->verify_token_credential(headers))
    co_return text(403, "a token cannot mint tokens; authenticate with a configured credential");
  auto body = co_await request.body().read_all(kMintBodyMax);
  if (!body) co_return text(413, "token request body too large");
  // sanitize_claim_text steps through the text by lead bytes and depends on valid UTF-8.
  if (!platform::is_valid_utf8(*body)) co_return text(400, "body must be valid UTF-8");
  MintRequest req;
  // A blank body is a valid request: it asks for a reader token without further claims.
  if (!platform::is_blank(*body)) {
    auto parsed = parse_mint_request(*body);
    if (!parsed) co_return text(400, fmt::format("invalid JSON body: {}", columns_from_one(parsed.error().message())));
    req = std::move(*parsed);
  }
  Role role = Role::Reader;
  if (req.role) {
    auto r = parse_role(*req.role);
    if (!r) co_return text(400, fmt::format("unknown role: {}", *req.role));
    role = *r;
  }
  // A valid credential asking above its role is refused with 403: no failed login.
  if (!may_mint(*state, headers, role))
    co_return text(state->gates->presents_valid_credential(headers) ? 403 : 401,
                   fmt::format("the supplied credential does not grant {} (cannot mint {} {} token)", role_name(role),
                               role == Role::Reader ? "a" : "an", role_name(role)));
  Claims claims{.role = role,
                .repo = sanitize_claim_text(req.repo),
                .commit = sanitize_claim_text(req.commit),
                .user = sanitize_claim_text(req.user)};
  claims.iat = unix_now();
  // With an issue time of 1000 the token expires at 1300. The answer's expires_in and expires_at
  // come from the same constant and claim, so they agree with what was signed.
  claims.exp = claims.iat + kTokenLifetimeSecs;
  auto token = sign_token(*key, claims);
  if (!token) co_return text(500, fmt::format("minting token: {}", token.error().message()));
  auto expires = platform::format_rfc3339(platform::UtcTime{claims.exp, 0}, platform::Fraction::None);
  json::Writer w;
  w.begin_object()
      .key("token")
      .string(*token)
      .key("username")
      .string("__token__")
      .key("role")
      .string(role_name(role))
      .key("expires_in")
      .integer(kTokenLifetimeSecs)
      .key("expires_at")
      .string(expires.value_or(""))
      .end_object();
  co_return http::Response(200, "application/json", std::move(w).take());
}

void add_admin_api_handlers(RouteHandlers& handlers, std::shared_ptr<const AdminApiServices> state, AdminSeams seams) {
  using Fn = asio::awaitable<http::Response> (*)(std::shared_ptr<const AdminApiServices>, http::Request&);
  // Holds the handlers that share one signature. Those that need the seams, or take no request,
  // are bound one by one below.
  const std::pair<std::pair<const char*, const char*>, Fn> table[] = {
      {{"GET", "/sync/cursors"}, &handle_get_cursors},
      {{"PUT", "/sync/cursors"}, &handle_put_cursors},
      {{"GET", "/advisories/feed"}, &handle_get_advisory_feed},
      {{"GET", "/audit"}, &handle_audit_page},
      {{"GET", "/audit/"}, &handle_audit_page},
      {{"GET", "/audit.json"}, &handle_audit_json},
      {{"GET", "/sync/local-index/:package"}, &handle_local_index},
      {{"GET", "/stats/:metric"}, &handle_stats},
      {{"GET", "/stats/:metric/:package"}, &handle_package_stats},
      {{"POST", "/tokens"}, &handle_mint_token},
  };
  // Each closure copies the shared pointer and passes it by value, so the services stay alive
  // while a request is suspended.
  for (const auto& [route, fn] : table)
    handlers[{route.first, route.second}] = [state, fn](http::Request& request) { return fn(state, request); };
  // Has to run before the upload route copies seams below, or that route would keep an empty
  // function.
  if (!seams.parse_advisory_zip)
    seams.parse_advisory_zip = [](const std::string& bytes) -> Result<void> {
      auto parsed = advisories::parse_advisory_zip(bytes);
      if (!parsed) return fail(std::move(parsed.error()));
      return {};
    };
  handlers[{"PUT", "/advisories/feed"}] = [state, seams](http::Request& request) {
    return handle_put_advisory_feed(state, seams, request);
  };
  handlers[{"GET", "/health"}] = [](http::Request&) -> asio::awaitable<http::Response> { co_return handle_health(); };
  handlers[{"GET", "/ready"}] = [state](http::Request&) { return handle_ready(state); };
  // The captured state belongs to the closure, not to the coroutine's frame. That is enough here
  // because the body never suspends; a body with an await should hand the pointer on by value, as
  // /ready does.
  handlers[{"GET", "/metrics"}] = [state](http::Request&) -> asio::awaitable<http::Response> {
    co_return handle_metrics(*state);
  };
}

}  // namespace marlith::admin
