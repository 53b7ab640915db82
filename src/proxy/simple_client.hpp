// simple_client.hpp: reading another index's project pages through its PEP 691 JSON
// simple API, one bounded GET per page; never HTML. Used by the proxy and by sync.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/upstream_page.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace marlith::proxy {

inline constexpr std::size_t kMaxIndexPageBytes = 67'108'864;

struct Fetched {
  ProjectIndex index;
  std::optional<std::string> etag;      // the ETag when it is visible ASCII
  std::optional<std::uint64_t> serial;  // x-pypi-last-serial
};
struct NotModified {};
struct Absent {};

using ProjectFetch = std::variant<Fetched, NotModified, Absent>;

struct SourceCredentials {
  std::string user;
  std::optional<std::string> password;
};

// The root under which project pages live: the base without trailing "/" when its
// last segment is "simple" or "+simple", else that followed by "/simple".
std::string simple_root_url(std::string_view base);

// 304: NotModified; 404: Absent; another 4xx/5xx: the client's status error; another
// 3xx: "GET {url} answered {status} with a redirect to {location}, ..."; a page
// over 64 MiB: "upstream index exceeds {} bytes[ (Content-Length)]"; a body that does
// not decode: check_pep691_content_type's explanation.
[[nodiscard]] boost::asio::awaitable<Result<ProjectFetch>> fetch_project_json(
    const platform::HttpClient& client, std::string base, std::string project,
    std::optional<std::chrono::milliseconds> time_limit, std::optional<std::string> etag,
    std::optional<SourceCredentials> credentials);

// Why a body is not the JSON page: an HTML page; a JSON page (by its type or its
// first byte) that does not decode, as `decode_error` with context; or another
// non-JSON answer.
Error check_pep691_content_type(std::string_view content_type, std::string_view body,
                                std::optional<Error> decode_error = std::nullopt);

// "+123" and "123" read; anything else none.
std::optional<std::uint64_t> parse_serial(std::string_view text);

}  // namespace marlith::proxy
