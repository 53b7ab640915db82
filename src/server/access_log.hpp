// access_log.hpp: the access-log layer with the write fence and the login
// throttle, the client address rule, and the Combined Log Format line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "platform/http_server/message.hpp"
#include "platform/http_server/router.hpp"

namespace marlith {

namespace http = platform::http;

inline constexpr std::string_view kAccessTarget = "marlith::access";

// While `write_fence` is raised, every method but GET and HEAD is refused
// with 503 and neither throttled nor logged. A credential-bearing request
// from an IP address goes through the login throttle. Writes are always
// logged; reads only with `access_log`; /health, /ready and /metrics only when
// debug is enabled for marlith::access. The record is a structured event, or
// with `access_log` and the clf format a line on standard output.
boost::asio::awaitable<http::Response> log_access(std::shared_ptr<const AppState> state, http::Request& request,
                                                  http::Next next);

// The canonical text of the address that `text` names, alone or with a port
// ("192.0.2.1:80", "[2001:db8::1]:443"); surrounding white space is ignored.
std::optional<std::string> canonical_client_ip(std::string_view text);

// The client's address. Behind a trusted proxy: the rightmost address of the
// `x-forwarded-for` chain that is not the proxy itself (the peer); the
// entries left of it were written by whoever sent the request and prove
// nothing. A chain whose rightmost candidate is no address falls through to
// `x-real-ip`. Otherwise, or when the headers name nothing, the peer; "-"
// without one.
std::string client_address(const http::Headers& headers, const std::optional<boost::asio::ip::address>& peer,
                           bool trusted_proxy);

struct ClfFields {
  std::string client;
  std::optional<std::string> user;
  std::string time;
  std::string method;
  std::string target;
  std::string version;
  unsigned status = 0;
  std::optional<std::uint64_t> size;
  std::optional<std::string> referer;
  std::optional<std::string> user_agent;
};

// One Combined Log Format line without its line end.
std::string format_clf_line(const ClfFields& fields);

// "18/Dec/2026:14:05:37 +0000"; empty when the time cannot be formatted.
std::string clf_time(std::chrono::system_clock::time_point when);

// A content-length value as a byte count: decimal digits, a leading "+"
// accepted; none for anything else or an overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace marlith
