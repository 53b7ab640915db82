// outbound.hpp: how the advisory client reaches the network: the outbound guard built
// from the feed URL (its host exempt, every other host only at public addresses) and
// one guarded GET that follows redirects itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/ssrf.hpp"

namespace marlith::advisories {

// The proxy's outbound guard, with the feed URL's host as its exempt host.
using OutboundGuard = platform::SsrfPolicy;

// The guard of a client whose trusted source is `url` (a text that does not parse
// exempts nothing).
[[nodiscard]] Result<std::shared_ptr<const OutboundGuard>> build_outbound_guard(std::string_view url);

// Judges each address before the client connects.
platform::ConnectGuard outbound_connect_guard(std::shared_ptr<const OutboundGuard> guard);

// The guard's send_with_deadline with the caller's headers on every request of the
// chain (the validator, the range): at most 10 redirects, each URL checked first; with
// a deadline, every request gets what remains of it.
[[nodiscard]] boost::asio::awaitable<Result<platform::ClientResponse>> send_guarded(
    const platform::HttpClient& client, std::shared_ptr<const OutboundGuard> guard, std::string url,
    platform::HeaderList headers, std::optional<std::chrono::milliseconds> deadline);

}  // namespace marlith::advisories
