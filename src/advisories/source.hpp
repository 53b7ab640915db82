// source.hpp: the advisory feed's source (a URL or a local file), the guarded HTTP
// client that reaches a feed URL, and the capped, conditional fetch of the archive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "advisories/outbound.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace marlith::advisories {

inline constexpr std::uint64_t kFeedByteCap = 268435456;
inline constexpr std::string_view kAdvisoryUserAgent = "marlith-advisory/0.1 (+https://github.com/marlith/marlith)";

struct AdvisoryClient {
  platform::HttpClient http;
  std::shared_ptr<const OutboundGuard> policy;
};

struct AdvisorySource {
  std::string location;
  std::optional<AdvisoryClient> client;  // present exactly for an http(s) URL
};

struct NotModified {};
struct Downloaded {
  std::string body;
  std::optional<std::string> etag;
};
using FeedFetch = std::variant<NotModified, Downloaded>;

// The setting when one was given, else the public OSV PyPI export.
std::string default_advisory_feed(const std::optional<std::string>& setting);

[[nodiscard]] Result<AdvisoryClient> build_advisory_client(boost::asio::any_io_executor executor, std::string_view url);
// "http://" and "https://" (lower case only) make a URL source; anything else is a path.
[[nodiscard]] Result<AdvisorySource> advisory_source_from_setting(boost::asio::any_io_executor executor,
                                                                  std::string_view setting);

// A deadline bounds the whole exchange, body included; none leaves only the client's
// own time-outs (10 s to connect, 60 s between reads).
[[nodiscard]] boost::asio::awaitable<Result<FeedFetch>> fetch_advisory_source(
    const AdvisorySource& source, std::optional<std::string> validator,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// The whole body, failing with "{label} exceeds {cap} bytes" as soon as more arrived.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> read_capped_body(platform::ClientResponse& answer,
                                                                           std::string_view label, std::uint64_t cap);

// A header value of visible ASCII and tabs only.
bool is_visible_header_text(std::string_view value);

// Reads a local feed file of at most `cap` bytes, never holding more than cap + 1.
[[nodiscard]] Result<std::string> read_local_feed(const std::string& location, std::uint64_t cap = kFeedByteCap);

}  // namespace marlith::advisories
