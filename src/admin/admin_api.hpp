// admin_api.hpp: the administration routes: probes, metrics, token minting,
// sync cursors, the local index, the advisory-feed relay, the audit report and
// download statistics. Refusals are a status and a plain-text message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/services.hpp"
#include "app/route_handlers.hpp"
#include "platform/error.hpp"
#include "platform/http_server/message.hpp"

namespace marlith::admin {

namespace http = platform::http;

inline constexpr std::uint64_t kCursorsBodyMax = 1048576;
inline constexpr std::uint64_t kAdvisoryFeedMax = 268435456;
inline constexpr std::uint64_t kMintBodyMax = 65536;
inline constexpr std::int64_t kTokenLifetimeSecs = 300;
inline constexpr std::size_t kClaimTextMax = 256;

// A JSON document tree whose objects keep their members sorted by name.
struct JsonValue {
  using Object = std::map<std::string, JsonValue, std::less<>>;
  using Array = std::vector<JsonValue>;
  std::variant<std::nullptr_t, bool, std::uint64_t, std::string, Array, Object> value = nullptr;
};
std::string write_json(const JsonValue& value);

// 200, application/json, no-store, compact JSON with sorted members.
http::Response json_body_no_store(const JsonValue& value);

// What other subsystems lend these routes; an empty seam takes the real one.
struct AdminSeams {
  // Refuses an OSV archive that does not load, with the reason. Runs on the
  // blocking pool; by default the advisory feed's own parser.
  std::function<Result<void>(const std::string& bytes)> parse_advisory_zip;
};

// Control characters dropped, ends trimmed, at most 256 characters; none when empty.
std::optional<std::string> sanitize_claim_text(const std::optional<std::string>& text);

http::Response handle_health();
boost::asio::awaitable<http::Response> handle_ready(std::shared_ptr<const AdminApiServices> state);
http::Response handle_metrics(const AdminApiServices& state);
boost::asio::awaitable<http::Response> handle_mint_token(std::shared_ptr<const AdminApiServices> state,
                                                         http::Request& request);

// Every route above and the rest of the administration table, by (method, path).
void add_admin_api_handlers(RouteHandlers& handlers, std::shared_ptr<const AdminApiServices> state,
                            AdminSeams seams = {});

}  // namespace marlith::admin
