// throttle.cpp: the failed-login table and the 429 answer.
#include "app/throttle.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <string>

#include "app/responses.hpp"
#include "platform/log.hpp"

namespace marlith {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > max_u64 - a ? max_u64 : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > max_u64 / a) return max_u64;
  return a * b;
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t random_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace

std::size_t LoginThrottle::KeyHash::operator()(const Key& key) const {
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | key.bytes[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | key.bytes[i];
  // Keyed per process, so that nobody can pick addresses that share a bucket.
  return static_cast<std::size_t>(mix(mix(hi ^ seed) ^ lo));
}

LoginThrottle::LoginThrottle(std::uint64_t cooldown_secs, const platform::Clock& clock)
    : window_ms_(saturating_mul(cooldown_secs, 1000)), clock_(&clock), table_(0, KeyHash{random_seed()}) {}

LoginThrottle::Key LoginThrottle::key_of(const boost::asio::ip::address& address) {
  // Both forms of an IPv4 client, plain and IPv4-mapped IPv6, share one entry.
  if (address.is_v4())
    return Key{boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes()};
  return Key{address.to_v6().to_bytes()};
}

std::uint64_t LoginThrottle::now_ms() const {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(clock_->now_system().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

std::optional<std::uint64_t> LoginThrottle::login_cooldown_remaining(const boost::asio::ip::address& address) {
  if (window_ms_ == 0) return std::nullopt;
  Key key = key_of(address);
  std::uint64_t now = now_ms();
  std::lock_guard lock(mutex_);
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  const Attempts& a = it->second;
  if (now < a.locked_until_ms) {
    std::uint64_t left = a.locked_until_ms - now;
    return left / 1000 + (left % 1000 != 0 ? 1 : 0);
  }
  if (since(now, a.last_failure_ms) >= window_ms_) table_.erase(it);
  return std::nullopt;
}

void LoginThrottle::make_room(std::uint64_t now) {
  auto locked = [now](const Attempts& a) { return now < a.locked_until_ms; };
  std::erase_if(table_, [&](const auto& entry) {
    return !locked(entry.second) && since(now, entry.second.last_failure_ms) >= window_ms_;
  });
  if (table_.size() < max_entries) return;
  // Emptying the table here would lift every running lockout at once, which
  // is exactly what a flood of failures from many addresses would aim for.
  // Addresses still counting give way instead.
  std::erase_if(table_, [&](const auto& entry) { return !locked(entry.second); });
  if (table_.size() < max_entries) return;
  // Every entry is a running lockout: the one that ends soonest gives way.
  auto soonest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
    return a.second.locked_until_ms < b.second.locked_until_ms;
  });
  table_.erase(soonest);
}

void LoginThrottle::record_login_failure(const boost::asio::ip::address& address) {
  if (window_ms_ == 0) return;
  Key key = key_of(address);
  std::uint64_t now = now_ms();
  bool locked_now = false;
  {
    std::lock_guard lock(mutex_);
    if (table_.size() >= max_entries && !table_.contains(key)) make_room(now);
    Attempts& a = table_[key];
    if (since(now, a.last_failure_ms) < window_ms_) {
      a.failures += 1;
      a.last_failure_ms = now;
      if (a.failures >= failures_to_lock) {
        locked_now = now >= a.locked_until_ms;
        a.locked_until_ms = saturating_add(now, window_ms_);
        a.failures = 0;
      }
    } else {
      // A fresh entry lands here too: its last failure is at 0.
      a.failures = 1;
      a.last_failure_ms = now;
    }
  }
  // Once per lock, outside the table's mutex: the operator learns who is guessing.
  if (locked_now)
    platform::log::warn(
        "marlith::app", "login locked out",
        {{"address", address.to_string()}, {"failures", failures_to_lock}, {"cooldown_secs", window_ms_ / 1000}});
}

http::Response too_many_logins_response(std::uint64_t seconds) {
  std::string retry_after = std::to_string(seconds);
  return response_or_not_found(assemble_response(429, {{"Retry-After", retry_after}, {"cache-control", "no-store"}},
                                                 std::string_view("Too many failed logins; wait out the cooldown")));
}

boost::asio::awaitable<http::Response> throttle_logins(std::optional<std::uint64_t> cooldown,
                                                       std::optional<boost::asio::ip::address> address,
                                                       LoginThrottle& throttle, http::Request& request,
                                                       http::Next next) {
  if (cooldown) co_return too_many_logins_response(*cooldown);
  http::Response response = co_await next(request);
  if (response.status == 401 && address) throttle.record_login_failure(*address);
  co_return response;
}

}  // namespace marlith
