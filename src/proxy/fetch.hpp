// fetch.hpp: the proxy's upstream downloads: a distribution file into a spool (byte cap,
// size-dependent deadline, SHA-256 check, three tries) and its PEP 658 / PEP 740
// companions read whole under a 16 MiB cap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "model/upstream_page.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "proxy/state.hpp"
#include "publish/spool.hpp"

namespace marlith::proxy {

inline constexpr std::uint64_t kUnsizedArtifactCap = 1'073'741'824;
inline constexpr std::chrono::seconds kMaxDownloadDeadline{3600};
inline constexpr std::uint64_t kProgressStep = 65'536;
inline constexpr unsigned kDownloadAttempts = 3;
inline constexpr std::size_t kCompanionCap = 16'777'216;
inline constexpr std::chrono::seconds kCompanionDeadline{30};

// grace + one second per started 64 KiB, saturating, at most an hour; an hour unsized.
std::chrono::seconds download_deadline(std::optional<std::uint64_t> declared_size, std::chrono::seconds grace);

// Equal length and equal ignoring ASCII case.
bool digest_matches(std::string_view expected, std::string_view computed);

// The download step of a fill. A refusal of the outbound guard is not retried; every
// other failure is, after 2 s and 4 s. With `progress`, the spool path, the bytes
// written (after each flush) and failed attempts are published on it.
[[nodiscard]] boost::asio::awaitable<Result<FinishedSpool>> fetch_upstream_artifact(
    const ProxyState& proxy, std::string spool_dir, const SimpleFile& entry, std::string url, std::string expected,
    FillProgressSender* progress);

// The whole body, or none (logged) when it is over `cap` or breaks.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> read_upstream_capped(
    platform::ClientResponse& response, std::string_view url, std::size_t cap);

// The PEP 658 metadata of a listed file, checked against its listed digest; none on
// any failure (logged).
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> fetch_upstream_metadata(const ProxyState& proxy,
                                                                                         std::string_view project,
                                                                                         const SimpleFile& entry);
// The PEP 740 provenance at the listed URL, unchecked; none on any failure (logged).
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> fetch_upstream_provenance(const ProxyState& proxy,
                                                                                           std::string_view project,
                                                                                           std::string_view url);

}  // namespace marlith::proxy
