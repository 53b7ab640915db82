// azure_credentials.cpp: one token request per refresh; the answer's
// lifetime comes from expires_in, or from expires_on where only that is given.
#include "storage/azure_credentials.hpp"

#include <charconv>

#include "platform/json.hpp"
#include "platform/sigv4.hpp"

namespace marlith::storage {
namespace {

// Added to transport failures and to non-200 answers only. A 200 answer that cannot be parsed
// keeps its own error, since an identity service did reply.
constexpr std::string_view kNoCredentials =
    "no Azure credentials found: set --azure-access-key, or run where a managed identity is assigned";

// Supplies only the token request; the base class decides in current() when to call it and keeps
// the result.
class ManagedIdentity final : public CachedBearerToken {
 public:
  // The base is initialized first and gets a copy of the clock, so moving from now afterwards is
  // fine and both read the same clock. The base's own clock is private, hence the second one.
  ManagedIdentity(AzureIdentityUrls urls, WallClock now)
      : CachedBearerToken(now),
        urls_(std::move(urls)),
        now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

 private:
  asio::awaitable<Result<FetchedToken>> fetch() override {
    const std::string resource = platform::sigv4::uri_encode(kAzureStorageResource, false);
    platform::ClientRequest req;
    // Both values are needed: with only one of them set, the request goes to the metadata service.
    if (urls_.identity_endpoint && urls_.identity_header) {
      req.url = *urls_.identity_endpoint + "?api-version=2019-08-01&resource=" + resource;
      req.headers.add("X-IDENTITY-HEADER", *urls_.identity_header);
    } else {
      // A trailing slash would give "//metadata" once the path is appended.
      std::string base = urls_.imds;
      while (base.ends_with('/')) base.pop_back();
      req.url = base + "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" + resource;
      // The metadata service rejects requests that lack this header.
      req.headers.add("Metadata", "true");
    }
    // Both URLs already have a query, so "&" is the right separator in either case.
    if (urls_.client_id) req.url += "&client_id=" + platform::sigv4::uri_encode(*urls_.client_id, false);
    req.timeout = std::chrono::seconds(5);
    // Taken now because req is moved into the fetch below, while the status error still needs the
    // URL.
    const std::string shown = platform::redact_url(req.url);
    // The metadata address is link-local and answers only from the machine itself, so a proxy
    // could not reach it on the host's behalf.
    auto client = co_await http(platform::ProxyMode::None);
    if (!client) co_return fail(std::move(client.error()));
    auto r = co_await client->fetch(std::move(req), 1 << 16);
    if (!r) co_return fail(std::move(r.error()).context(std::string(kNoCredentials)));
    if (r->status != 200)
      co_return fail(platform::status_error("GET", shown, r->status).context(std::string(kNoCredentials)));
    auto token = parse_token_answer(r->body, "Azure managed identity token");
    if (!token) co_return fail(std::move(token.error()));
    // Also reached when expires_in was present but unusable, as parse_token_answer then leaves the
    // lifetime empty.
    if (!token->lifetime) {
      // "expires_on": Unix seconds as text.
      auto doc = platform::json::parse(r->body);
      auto on = doc ? doc->root().find("expires_on") : std::nullopt;
      std::int64_t at = 0;
      if (on && on->is_string()) {
        auto t = on->as_string();
        // The whole text must be digits. "1700003600" read at 1700000000 leaves 3600 seconds; a
        // date text stops early and is ignored. A number too large for the type leaves at at 0, so
        // the remainder is negative and is dropped.
        if (std::from_chars(t.data(), t.data() + t.size(), at).ptr == t.data() + t.size()) {
          const auto left = at - std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
          if (left > 0) token->lifetime = std::chrono::seconds(left);
        }
      }
    }
    co_return token;
  }

  AzureIdentityUrls urls_;
  WallClock now_;
};

}  // namespace

// No variable sets imds, which keeps its default.
AzureIdentityUrls azure_identity_from_env(const EnvLookup& env) {
  AzureIdentityUrls urls;
  urls.identity_endpoint = env_nonempty("IDENTITY_ENDPOINT", env);
  urls.identity_header = env_nonempty("IDENTITY_HEADER", env);
  urls.client_id = env_nonempty("AZURE_CLIENT_ID", env);
  return urls;
}

std::shared_ptr<BearerTokenProvider> azure_managed_identity(AzureIdentityUrls urls, WallClock now) {
  return std::make_shared<ManagedIdentity>(std::move(urls), std::move(now));
}

}  // namespace marlith::storage
