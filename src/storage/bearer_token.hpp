// bearer_token.hpp: OAuth bearer tokens for object stores (GCS, Azure managed
// identity), kept until shortly before they expire and then fetched again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace marlith::storage {

namespace asio = boost::asio;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class BearerTokenProvider {
 public:
  virtual ~BearerTokenProvider() = default;
  // The token to send as "Authorization: Bearer {}"; fails when none can be had.
  [[nodiscard]] virtual asio::awaitable<Result<std::string>> current() = 0;
};

struct FetchedToken {
  std::string token;
  std::optional<std::chrono::seconds> lifetime;  // none: good until refused
};

// The client of a credential endpoint (instance metadata, token service): a short
// connect and total limit, so a missing endpoint fails fast.
platform::HttpClientOptions credential_endpoint_options(platform::ProxyMode proxy);

// Caches what `fetch` gives and fetches again once the token is within five
// minutes (or half its lifetime, when shorter) of its end.
class CachedBearerToken : public BearerTokenProvider {
 public:
  explicit CachedBearerToken(WallClock now = {});
  asio::awaitable<Result<std::string>> current() final;

 protected:
  [[nodiscard]] virtual asio::awaitable<Result<FetchedToken>> fetch() = 0;
  // A client for token requests, built on first use.
  asio::awaitable<Result<platform::HttpClient>> http(platform::ProxyMode proxy);

 private:
  WallClock now_;
  std::mutex mutex_;
  std::optional<std::string> token_;
  std::optional<std::chrono::system_clock::time_point> refresh_at_;
  std::optional<platform::HttpClient> client_;
};

// The access token member of an OAuth token answer and its lifetime
// ("expires_in", a number or a decimal text).
[[nodiscard]] Result<FetchedToken> parse_token_answer(std::string_view body, std::string_view what);

}  // namespace marlith::storage
