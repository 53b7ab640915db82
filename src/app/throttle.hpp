// throttle.hpp: the failed-login throttle: an address with five failures, each
// within one cooldown window of the previous, is refused for one window.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/time.hpp"
#include "platform/http_server/message.hpp"
#include "platform/http_server/router.hpp"

namespace marlith {

namespace http = platform::http;

// One process's table of addresses with recent failed logins, behind one
// mutex held for a lookup, an update or a prune, never across a wait.
//
// Per address: absent -> counting (1..4 failures, each within a window of
// the last) -> locked (the fifth; one window from it) -> expired (removed by
// the next check or prune). A failure a window or more after the previous one
// starts the run again at 1.
class LoginThrottle {
 public:
  static constexpr std::size_t max_entries = 32768;
  static constexpr std::uint32_t failures_to_lock = 5;

  // `cooldown_secs` is the window; 0 switches the throttle off. The clock
  // must outlive the throttle.
  explicit LoginThrottle(std::uint64_t cooldown_secs, const platform::Clock& clock = platform::real_clock());

  std::uint64_t window_ms() const { return window_ms_; }

  // Whole seconds left in the address's lockout, rounded up; none when it is
  // not locked out. Drops the address's entry once its last failure is a
  // window old.
  std::optional<std::uint64_t> login_cooldown_remaining(const boost::asio::ip::address& address);

  // Counts one failed login. When the table is full, entries whose lock and
  // window are both over go first, then entries that are not locked out;
  // running lockouts are kept as long as anything else can give way.
  void record_login_failure(const boost::asio::ip::address& address);

  // Addresses held, for the table's bound.
  std::size_t size() const;

 private:
  struct Attempts {
    std::uint64_t last_failure_ms = 0;
    std::uint64_t locked_until_ms = 0;
    std::uint32_t failures = 0;
  };
  // An IPv6 or IPv4 address as 16 bytes; IPv4 is kept in its mapped form.
  struct Key {
    std::array<unsigned char, 16> bytes;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const Key& key) const;
  };

  static Key key_of(const boost::asio::ip::address& address);
  std::uint64_t now_ms() const;
  void make_room(std::uint64_t now);

  std::uint64_t window_ms_;
  const platform::Clock* clock_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Attempts, KeyHash> table_;
};

// 429 with `Retry-After` in seconds, `cache-control: no-store` and the body
// "Too many failed logins; wait out the cooldown" (no content type).
http::Response too_many_logins_response(std::uint64_t seconds);

// Inner step of the access log: with a cooldown the request is refused unread
// and `next` never runs; otherwise a 401 from `next` counts as a failed login
// of `address` when one is given.
boost::asio::awaitable<http::Response> throttle_logins(std::optional<std::uint64_t> cooldown,
                                                       std::optional<boost::asio::ip::address> address,
                                                       LoginThrottle& throttle, http::Request& request,
                                                       http::Next next);

}  // namespace marlith
