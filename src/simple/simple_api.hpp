// simple_api.hpp: the simple repository API's request handlers: the root list and each
// project's page, HTML or JSON, answered from the stored views through the index cache
// (or from the upstream listing when a proxy answer is wired in).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/index_cache.hpp"
#include "model/names.hpp"
#include "model/origin.hpp"
#include "records/origin_store.hpp"
#include "platform/http_server/message.hpp"
#include "platform/http_server/router.hpp"
#include "storage/storage.hpp"
#include "model/upstream_page.hpp"

namespace marlith {

// What the proxy answer is asked for one project page.
struct ProxyPageRequest {
  const ValidatedProjectName& name;
  bool json = false;
  const http::Headers& headers;
  const SelectionRef& write;
};

// The page rendered from the upstream listing, or none to fall back to the stored view.
using ProxyPageAnswer = std::function<asio::awaitable<std::optional<http::Response>>(const ProxyPageRequest&)>;

// What the handlers need of the server, built once at start-up.
struct SimpleApiContext {
  // The read credential decision: a request passes when it returns true. Empty: no
  // read credential is configured and every request passes.
  std::function<bool(const http::Headers&)> read_gate;
  // The current read and write selections; each request takes both once.
  std::function<SelectionRef()> read_selection;
  std::function<SelectionRef()> write_selection;
  // Configured buckets: two or more turn on the claim reads and the write-bucket fallback.
  std::size_t bucket_count = 1;
  std::shared_ptr<IndexCache> cache;
  // Empty: the proxy is off.
  ProxyPageAnswer proxy;
};

// The route handlers. Those that choose the format by Accept name Accept in Vary.
[[nodiscard]] asio::awaitable<http::Response> handle_simple_root(const SimpleApiContext& ctx, http::Request& req);
[[nodiscard]] asio::awaitable<http::Response> handle_simple_root_json(const SimpleApiContext& ctx, http::Request& req);
[[nodiscard]] asio::awaitable<http::Response> handle_simple_project(const SimpleApiContext& ctx, http::Request& req);
[[nodiscard]] asio::awaitable<http::Response> handle_simple_project_json(const SimpleApiContext& ctx,
                                                                         http::Request& req);

// GET /simple and /simple/ (format by Accept) and /simple/index.json (JSON always).
[[nodiscard]] asio::awaitable<http::Response> handle_simple_root_body(const SimpleApiContext& ctx,
                                                                      const http::Headers& headers, bool json);
// GET /simple/:package[/] (format by Accept) and /simple/:package/index.json.
[[nodiscard]] asio::awaitable<http::Response> serve_simple_project(const SimpleApiContext& ctx,
                                                                   const http::Headers& headers,
                                                                   std::string_view raw_name, bool json_route);

// The stored view through the read bucket, falling back to the write bucket when the
// read bucket has none; with several buckets the claim is compared again afterwards.
[[nodiscard]] asio::awaitable<http::Response> serve_cached_index(
    const SimpleApiContext& ctx, const SelectionRef& read, const SelectionRef& write, bool same_bucket,
    const ValidatedProjectName& name, std::string_view view_key, std::string_view content_type,
    const http::Headers& headers, const std::optional<OriginClaim>& claim);

// The view read straight from storage and answered as a cached one is (entity tag, gzip),
// but neither looked up in nor stored into the index cache.
[[nodiscard]] asio::awaitable<http::Response> cached_index_lookup(storage::Storage& storage, std::string_view view_key,
                                                                  std::string_view content_type,
                                                                  std::string_view cache_control,
                                                                  const http::Headers& headers);

// The claim through `storage` (read_origin_claim); with fewer than two buckets none,
// without reading. Two readings are equal when both are absent or both hold the same
// state and entity tag.
[[nodiscard]] asio::awaitable<Result<std::optional<OriginClaim>>> read_origin_claim_checked(
    const SimpleApiContext& ctx, storage::Storage& storage, const ValidatedProjectName& name);

// None when the claim reads as before; else the answer that replaces the page (503 for
// a changed claim, read_error_response for a failed re-read).
[[nodiscard]] asio::awaitable<std::optional<http::Response>> ensure_origin_unchanged(
    const SimpleApiContext& ctx, storage::Storage& storage, const ValidatedProjectName& name,
    const std::optional<OriginClaim>& before, std::string_view activity);

// True when `stored_names` (key remainders under the project's directory) hold the file
// name followed by ".tombstone", ".frozen" or ".mirror-quarantined".
bool is_hidden_file_name(std::string_view file_name, const std::set<std::string, std::less<>>& stored_names);

// The key remainders after `prefix` ("packages/<name>/") of a directory listing.
std::set<std::string, std::less<>> stored_names_from(std::span<const storage::ListEntry> entries,
                                                     std::string_view prefix);

// A page rendered from an upstream listing: 304 (ETag, Cache-Control) when If-None-Match
// names its tag, else 200 with the page. No gzip copy.
http::Response proxied_page_response(std::shared_ptr<const std::string> page, std::string_view etag,
                                     std::string_view content_type, const http::Headers& headers);

// The six simple-API GET routes by path pattern; each handler holds the context.
std::vector<std::pair<std::string_view, http::Handler>> simple_api_handlers(
    std::shared_ptr<const SimpleApiContext> ctx);

}  // namespace marlith
