// bearer_token.cpp: one cached token per provider; a failed refresh is
// reported to the caller and tried again on the next call.
#include "storage/bearer_token.hpp"

#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "platform/json.hpp"

namespace marlith::storage {

CachedBearerToken::CachedBearerToken(WallClock now)
    : now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

// Callers that arrive while the token is stale each fetch one; the last to finish sets the cache.
asio::awaitable<Result<std::string>> CachedBearerToken::current() {
  {
    // The lock ends with this block, before fetch is awaited. fetch may call http(), which takes
    // the same non-recursive mutex, so holding it longer would deadlock.
    std::lock_guard lock(mutex_);
    if (token_ && (!refresh_at_ || now_() < *refresh_at_)) co_return *token_;
  }
  auto fresh = co_await fetch();
  // The cached token and its refresh time stay as they were, so the next call comes here again.
  if (!fresh) co_return fail(std::move(fresh.error()));
  std::lock_guard lock(mutex_);
  token_ = fresh->token;
  // Without this, a token that has no lifetime would be judged by its predecessor's refresh time.
  refresh_at_.reset();
  if (fresh->lifetime) {
    // A lifetime of 3600 s gives a margin of 300 s and a refresh after 3300 s; one of 120 s gives
    // 60 s and a refresh after 60 s.
    const auto margin = std::min<std::chrono::seconds>(std::chrono::minutes(5), *fresh->lifetime / 2);
    refresh_at_ = now_() + *fresh->lifetime - margin;
  }
  co_return fresh->token;
}

platform::HttpClientOptions credential_endpoint_options(platform::ProxyMode proxy) {
  platform::HttpClientOptions o;
  o.user_agent = "marlith";
  o.connect_timeout = std::chrono::seconds(2);
  o.total_timeout = std::chrono::seconds(10);
  o.proxy = proxy;
  return o;
}

asio::awaitable<Result<platform::HttpClient>> CachedBearerToken::http(platform::ProxyMode proxy) {
  // Awaiting the executor does not suspend, so the lock is not held across a suspension. The proxy
  // mode counts only on the call that creates the client; later calls get that same one.
  std::lock_guard lock(mutex_);
  if (!client_) {
    auto c = platform::HttpClient::create(co_await asio::this_coro::executor, credential_endpoint_options(proxy));
    // client_ stays empty here, so the next call tries to create it again.
    if (!c) co_return fail(std::move(c.error()));
    client_ = std::move(*c);
  }
  co_return *client_;
}

Result<FetchedToken> parse_token_answer(std::string_view body, std::string_view what) {
  auto doc = platform::json::parse(body);
  if (!doc) return fail(std::move(doc.error()).contextf("{}: the token answer is not JSON", what));
  if (!doc->root().is_object()) return fail("{}: the token answer is not a JSON object", what);
  auto token = doc->root().find("access_token");
  if (!token || !token->is_string() || token->as_string().empty())
    return fail("{}: the token answer has no access_token", what);
  FetchedToken out{std::string(token->as_string()), std::nullopt};
  if (auto e = doc->root().find("expires_in")) {
    std::uint64_t secs = 0;
    bool ok = false;
    // An expires_in of another kind, such as a negative number, is no error: the token is returned
    // without a lifetime.
    if (e->kind() == platform::json::Kind::Uint64) {
      secs = e->as_uint64();
      ok = true;
    } else if (e->is_string()) {
      auto t = e->as_string();
      // "3600" is accepted, "3600s" is not, because parsing must reach the end of the text.
      ok = !t.empty() && std::from_chars(t.data(), t.data() + t.size(), secs).ptr == t.data() + t.size();
    }
    // The cap of 366 days, 31622400 s, also keeps huge values from overflowing the signed duration
    // and the later sum with the clock.
    if (ok && secs <= 366ull * 86400) out.lifetime = std::chrono::seconds(secs);
  }
  return out;
}

}  // namespace marlith::storage
