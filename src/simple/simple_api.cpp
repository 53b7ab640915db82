// simple_api.cpp: the simple-API handlers over the index cache and the storage layer.
#include "simple/simple_api.hpp"

#include "model/digests.hpp"
#include "model/layout.hpp"
#include "simple/render.hpp"
#include "app/read_answers.hpp"
#include "app/responses.hpp"
#include "platform/http_server/shared_body.hpp"
#include "platform/log.hpp"

namespace marlith {
namespace {

// Lets a client keep the page but makes it ask again before each use; the entity tag then allows a
// short 304.
constexpr std::string_view kNoCache = "no-cache";
// Ends the error text of ensure_origin_unchanged, as in "package 'demo' changed while serving its
// index".
constexpr std::string_view kServingActivity = "serving its index";

http::Response unauthorized() {
  http::Response r(401);
  r.body = std::string("Unauthorized");
  return r;
}

// A route that picks HTML or JSON by Accept says so to shared caches, so one never hands
// JSON to an HTML client.
http::Response vary_on_accept(http::Response r) {
  // Other statuses, such as redirects and errors, go out as they came.
  if (r.status != 200 && r.status != 304) return r;
  auto vary = r.headers.get("vary");
  if (!vary) {
    r.headers.add("vary", "Accept");
  } else {
    // A value already present is kept behind the new one: "Accept-Encoding" becomes "Accept,
    // Accept-Encoding". The text is joined before set() replaces the header it was read from.
    std::string value = "Accept, ";
    value += *vary;
    r.headers.set("vary", value);
  }
  return r;
}

bool names_known_project(const std::optional<OriginClaim>& claim) {
  // No claim and an Unclaimed record are the same to the pages: the project is not known on that
  // bucket.
  return claim && claim->state != OriginState::Unclaimed;
}

}  // namespace

asio::awaitable<Result<std::optional<OriginClaim>>> read_origin_claim_checked(const SimpleApiContext& ctx,
                                                                              storage::Storage& storage,
                                                                              const ValidatedProjectName& name) {
  auto got = co_await read_origin_claim_checked(ctx.bucket_count, storage, name);
  co_return got;
}

asio::awaitable<std::optional<http::Response>> ensure_origin_unchanged(const SimpleApiContext& ctx,
                                                                       storage::Storage& storage,
                                                                       const ValidatedProjectName& name,
                                                                       const std::optional<OriginClaim>& before,
                                                                       std::string_view activity) {
  std::optional<http::Response> unchanged;
  auto now = co_await read_origin_claim_checked(ctx, storage, name);
  // An empty result lets the caller send the page it has built; a response means that page must be
  // dropped for this one. A claim that cannot be read again counts as a failure, since nothing
  // then shows that the page still belongs to the claim.
  if (!now) co_return read_error_response(now.error());
  // Whole optionals are compared, so a claim that appeared or vanished is a change just as an
  // edited one is.
  if (*now == before) co_return unchanged;
  const Error changed = Error::msg("package '{}' changed while {}", name.view(), activity);
  co_return read_error_response(changed);
}

asio::awaitable<http::Response> cached_index_lookup(storage::Storage& storage, std::string_view view_key,
                                                    std::string_view content_type, std::string_view cache_control,
                                                    const http::Headers& headers) {
  // Goes to the store directly and builds the document anew on each call, without the index cache.
  auto got = co_await storage.get(view_key);
  if (!got) {
    // Just a missing key becomes a 404. Other errors keep their own answer, so an outage does not
    // tell clients that the project has no page.
    if (got.error().is(ErrorKind::NotFound)) co_return not_found_response("no such index", {.key = view_key});
    co_return read_error_response(got.error());
  }
  auto doc = build_cached_index(std::move(*got));
  co_return index_response(doc, content_type, cache_control, headers);
}

// Every co_await below takes named locals only: g++ 12 may destroy a temporary made
// inside a co_await expression twice.
asio::awaitable<http::Response> serve_cached_index(const SimpleApiContext& ctx, const SelectionRef& read,
                                                   const SelectionRef& write, bool same_bucket,
                                                   const ValidatedProjectName& name, std::string_view view_key,
                                                   std::string_view content_type, const http::Headers& headers,
                                                   const std::optional<OriginClaim>& claim) {
  const std::string_view cache_control = kNoCache;
  const std::string_view activity = kServingActivity;
  http::Response answer = co_await index_cache_fetch(*ctx.cache, view_key, read, content_type, cache_control, headers);
  // Nothing but a 404 leads to the write bucket; a 200, a 304 or an error answer from the cache
  // stands.
  if (answer.status == 404 && !same_bucket) {
    // The read bucket may lag behind the write bucket: answer from the write bucket.
    auto write_claim = co_await read_origin_claim_checked(ctx, *write.storage, name);
    if (!write_claim) co_return read_error_response(write_claim.error());
    // The write bucket gets its own pair of readings around the lookup. The caller's `claim` may
    // come from the read bucket and proves nothing about this page, so it is not used on this
    // path.
    const std::optional<OriginClaim> before = std::move(*write_claim);
    http::Response direct =
        co_await cached_index_lookup(*write.storage, view_key, content_type, cache_control, headers);
    std::optional<http::Response> changed =
        co_await ensure_origin_unchanged(ctx, *write.storage, name, before, activity);
    if (changed) co_return std::move(*changed);
    co_return direct;
  }
  // With one bucket the caller has read no claim and passes an empty one, so there is nothing to
  // compare.
  if (ctx.bucket_count < 2) co_return answer;
  // `claim` was read before the fetch, so a change made during the fetch is caught. It may be
  // empty when just the write bucket knows the project; then it must still be empty now.
  std::optional<http::Response> changed = co_await ensure_origin_unchanged(ctx, *read.storage, name, claim, activity);
  if (changed) co_return std::move(*changed);
  co_return answer;
}

asio::awaitable<http::Response> handle_simple_root_body(const SimpleApiContext& ctx, const http::Headers& headers,
                                                        bool json) {
  // A context without a gate lets every request through.
  if (ctx.read_gate && !ctx.read_gate(headers)) co_return unauthorized();
  // The root page is looked up through the write selection alone, with no second bucket to fall
  // back on and no claim check.
  const SelectionRef write = ctx.write_selection();
  std::string_view key = kRootHtmlKey;
  std::string_view content_type = kHtmlContentType;
  if (json) {
    key = kRootJsonKey;
    content_type = kJsonContentType;
  }
  const std::string_view cache_control = kNoCache;
  http::Response answer = co_await index_cache_fetch(*ctx.cache, key, write, content_type, cache_control, headers);
  co_return answer;
}

namespace {

// The worker writes a project's two views one after the other, so a crash between them
// leaves one without the other until its next rebuild. Such a project exists: its missing
// view is answered 503 (come back soon), never 404; so is one whose other view cannot be
// read (a slow or failing store cannot tell). Any other 404 stands. The check goes
// through the index cache, so a burst of misses for absent names costs no storage call
// once the cache knows, and logs nothing of its own (the miss was logged already).
asio::awaitable<http::Response> unless_other_view_stands(IndexCache& cache, const SelectionRef& write,
                                                         const ValidatedProjectName& name, bool json,
                                                         http::Response answer) {
  if (answer.status != 404) co_return answer;
  // The opposite format is the one probed: a missing JSON page asks for the HTML key, and the
  // other way round.
  const std::string other = json ? project_html_key(name) : project_json_key(name);
  // The write bucket is probed because serve_cached_index has already turned to it before giving a
  // 404 when the two buckets differ.
  auto stands = co_await index_cache_probe(cache, other, write);
  if (!stands) co_return read_error_response(stands.error());
  // Neither view exists, so the original 404 goes out unchanged.
  if (!*stands) co_return answer;
  platform::log::warn("marlith::simple",
                      "project view missing beside its other format; answered 503 until the worker rewrites it",
                      {{"name", name.view()}});
  http::Response r(503);
  r.headers.add("retry-after", std::to_string(kStoreRetryAfterSecs));
  co_return r;
}

}  // namespace

asio::awaitable<http::Response> serve_simple_project(const SimpleApiContext& ctx, const http::Headers& headers,
                                                     std::string_view raw_name, bool json_route) {
  // The gate comes before the name is looked at, so a refused caller gets the same 401 for valid,
  // invalid and unknown names.
  if (ctx.read_gate && !ctx.read_gate(headers)) co_return unauthorized();
  auto name = validated_project_name(raw_name);
  if (!name) co_return not_found_response("invalid package name", {.name = raw_name});
  // A spelling that differs from the validated name is sent to that name, so the lookups below
  // deal with one spelling per project. The target keeps the route's format; a client that chose
  // JSON by Accept lands on the "/" form and negotiates again there.
  if (name->view() != raw_name) {
    std::string target = "/simple/";
    target += name->view();
    target += json_route ? "/index.json" : "/";
    co_return redirect_permanent(target);
  }

  // Both selections are taken once and handed down, so a switch of buckets during the request
  // cannot mix two choices in one answer.
  const SelectionRef read = ctx.read_selection();
  const SelectionRef write = ctx.write_selection();
  const bool same_bucket = read.bucket == write.bucket;
  // The JSON route settles the format by itself; Accept is consulted just on the other route.
  const bool json = json_route || negotiate_simple_format(headers);
  std::string_view content_type = kHtmlContentType;
  // The key is owned by this frame. The coroutines below receive a view of it, which holds because
  // each is awaited before this one ends.
  std::string view_key = project_html_key(*name);
  if (json) {
    content_type = kJsonContentType;
    view_key = project_json_key(*name);
  }

  // The proxy hook runs before any claim is read here. An answer from it is final and passes by
  // both the bucket fallback and the check for the other view; an empty one leaves the request to
  // the stored pages.
  if (ctx.proxy) {
    const ProxyPageRequest req{*name, json, headers, write};
    std::optional<http::Response> proxied = co_await ctx.proxy(req);
    if (proxied) co_return std::move(*proxied);
  }

  if (ctx.bucket_count < 2) {
    const std::optional<OriginClaim> no_claim;
    http::Response answer =
        co_await serve_cached_index(ctx, read, write, same_bucket, *name, view_key, content_type, headers, no_claim);
    http::Response checked = co_await unless_other_view_stands(*ctx.cache, write, *name, json, std::move(answer));
    co_return checked;
  }
  auto read_claim = co_await read_origin_claim_checked(ctx, *read.storage, *name);
  if (!read_claim) co_return read_error_response(read_claim.error());
  const std::optional<OriginClaim> claim = std::move(*read_claim);
  // Example: the read bucket has no claim yet while the write bucket says Private. The request
  // goes on with an empty `claim`, and serve_cached_index turns to the write bucket if the page is
  // missing on the read side.
  if (!names_known_project(claim)) {
    // With one bucket on both sides a second reading would ask the same place, so the 404 is given
    // at once.
    if (same_bucket) co_return not_found_response("no such package", {.name = name->view()});
    auto write_claim = co_await read_origin_claim_checked(ctx, *write.storage, *name);
    if (!write_claim) co_return read_error_response(write_claim.error());
    // Known on neither bucket: the 404 comes before any page lookup, so a page left behind without
    // a claim is not served.
    if (!names_known_project(*write_claim)) co_return not_found_response("no such package", {.name = name->view()});
  }
  // The write bucket's claim only tells that the project is known; the read bucket's
  // reading is the one compared afterwards.
  http::Response answer =
      co_await serve_cached_index(ctx, read, write, same_bucket, *name, view_key, content_type, headers, claim);
  http::Response checked = co_await unless_other_view_stands(*ctx.cache, write, *name, json, std::move(answer));
  co_return checked;
}

bool is_hidden_file_name(std::string_view file_name, const std::set<std::string, std::less<>>& stored_names) {
  // The marker names are built from the bare file name and sought in the listing already at hand,
  // without a storage call. The set must therefore hold names with the prefix removed, as
  // stored_names_from makes them.
  return stored_names.contains(tombstone_key(file_name)) || stored_names.contains(frozen_key(file_name)) ||
         stored_names.contains(mirror_quarantined_key(file_name));
}

std::set<std::string, std::less<>> stored_names_from(std::span<const storage::ListEntry> entries,
                                                     std::string_view prefix) {
  std::set<std::string, std::less<>> names;
  for (const auto& e : entries) {
    // With prefix "demo/" the key "demo/a.whl" gives "a.whl". The strict size test drops an entry
    // equal to the prefix itself, which would give an empty name.
    if (e.key.size() > prefix.size() && e.key.starts_with(prefix)) names.emplace(e.key.substr(prefix.size()));
  }
  return names;
}

http::Response proxied_page_response(std::shared_ptr<const std::string> page, std::string_view etag,
                                     std::string_view content_type, const http::Headers& headers) {
  std::string_view tags[] = {etag};
  // A match is answered with the tag and the cache rule alone, leaving out the content type and
  // the body.
  if (if_none_match_hits(headers, tags)) {
    http::Response r(304);
    r.headers.add("etag", etag);
    r.headers.add("cache-control", kNoCache);
    return r;
  }
  http::Response r(200);
  r.headers.add("etag", etag);
  r.headers.add("cache-control", kNoCache);
  r.headers.add("content-type", content_type);
  // The shared pointer is handed on, not a copy of the page text made here.
  r.body = http::shared_body(std::move(page));
  return r;
}

asio::awaitable<http::Response> handle_simple_root(const SimpleApiContext& ctx, http::Request& req) {
  const bool json = negotiate_simple_format(req.headers());
  http::Response r = co_await handle_simple_root_body(ctx, req.headers(), json);
  // This route chooses by Accept, so its answer needs the Vary header; the JSON route below has
  // one fixed format and goes without.
  co_return vary_on_accept(std::move(r));
}

asio::awaitable<http::Response> handle_simple_root_json(const SimpleApiContext& ctx, http::Request& req) {
  const bool json = true;
  http::Response r = co_await handle_simple_root_body(ctx, req.headers(), json);
  co_return r;
}

asio::awaitable<http::Response> handle_simple_project(const SimpleApiContext& ctx, http::Request& req) {
  // Copied into this frame because serve_simple_project takes a view and may suspend many times. A
  // missing parameter becomes an empty name and goes through the same validation as any other.
  const std::string raw(req.param("package").value_or(""));
  const bool json_route = false;
  http::Response r = co_await serve_simple_project(ctx, req.headers(), raw, json_route);
  co_return vary_on_accept(std::move(r));
}

asio::awaitable<http::Response> handle_simple_project_json(const SimpleApiContext& ctx, http::Request& req) {
  const std::string raw(req.param("package").value_or(""));
  const bool json_route = true;
  http::Response r = co_await serve_simple_project(ctx, req.headers(), raw, json_route);
  co_return r;
}

std::vector<std::pair<std::string_view, http::Handler>> simple_api_handlers(
    std::shared_ptr<const SimpleApiContext> ctx) {
  using RouteFn = asio::awaitable<http::Response> (*)(const SimpleApiContext&, http::Request&);
  struct Route {
    std::string_view path;
    RouteFn fn;
  };
  // Static storage keeps the path views in the returned vector valid after this function ends.
  // Paths with and without the final slash share a handler, so neither form needs a redirect.
  static constexpr Route routes[] = {
      {"/simple", &handle_simple_root},
      {"/simple/", &handle_simple_root},
      {"/simple/index.json", &handle_simple_root_json},
      {"/simple/:package", &handle_simple_project},
      {"/simple/:package/", &handle_simple_project},
      {"/simple/:package/index.json", &handle_simple_project_json},
  };
  std::vector<std::pair<std::string_view, http::Handler>> out;
  for (const auto& r : routes) {
    // Each handler holds a share of the context. The coroutine it starts has just a reference to
    // it, so a handler must outlive the requests it is serving.
    http::Handler handler = [ctx, fn = r.fn](http::Request& req) { return fn(*ctx, req); };
    out.emplace_back(r.path, std::move(handler));
  }
  return out;
}

}  // namespace marlith
