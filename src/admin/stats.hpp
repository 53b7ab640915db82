// stats.hpp: GET /stats/:metric and /stats/:metric/:package over the download
// counters, with the node's 60-second caches.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "admin/services.hpp"
#include "counters/download_counters.hpp"
#include "platform/http_server/message.hpp"

namespace marlith::admin {

inline constexpr std::size_t kStatsTop = 20;

// The whole-index and per-project answers from the readers' results.
std::string stats_body(const counters::DayMap& days);
std::string package_stats_body(std::string_view package, const counters::PackageDays& days);

boost::asio::awaitable<platform::http::Response> handle_stats(std::shared_ptr<const AdminApiServices> state,
                                                              platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_package_stats(std::shared_ptr<const AdminApiServices> state,
                                                                      platform::http::Request& request);

}  // namespace marlith::admin
