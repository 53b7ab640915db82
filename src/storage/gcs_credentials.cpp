// gcs_credentials.cpp: the OAuth JWT bearer grant and the metadata server's
// token, both cached by CachedBearerToken.
#include "storage/gcs_credentials.hpp"

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/file_read.hpp"
#include "platform/gcs_v4.hpp"
#include "platform/json.hpp"
#include "platform/sigv4.hpp"

namespace marlith::storage {
namespace {

// Turns either a service-account key or the instance metadata server into bearer tokens. A key's
// JSON text becomes a checked account struct, gcs_jwt_assertion signs claims built from it, and
// the key provider posts that assertion to a token endpoint. The metadata provider holds no key
// and asks with a plain GET. Both providers supply just the fetch() step to their shared base
// class and pass the answer's body to parse_token_answer. The two factories at the end are how
// callers get a provider.
std::string json_text(std::string_view s) {
  std::string out;
  platform::json::write_json_string(out, s);
  return out;
}

class KeyFileProvider final : public CachedBearerToken {
 public:
  // The base class is initialised first and takes a copy of the clock; now_ then takes the
  // original. An empty clock is replaced here by the system clock because fetch() calls now_
  // directly.
  KeyFileProvider(GcsServiceAccount account, GcsTokenUrls urls, WallClock now)
      : CachedBearerToken(now),
        account_(std::move(account)),
        urls_(std::move(urls)),
        now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

 private:
  asio::awaitable<Result<FetchedToken>> fetch() override {
    const std::string url = urls_.token.value_or(account_.token_uri);
    // The audience stays the key's own token_uri even when urls_.token redirects the POST, so a
    // loopback endpoint receives the same claims as the real one.
    auto jwt = gcs_jwt_assertion(account_, account_.token_uri, now_());
    if (!jwt) co_return fail(std::move(jwt.error()).context("GCS service-account token"));
    auto client = co_await http(platform::ProxyMode::Environment);
    if (!client) co_return fail(std::move(client.error()));
    platform::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    // The grant type holds colons and is percent-encoded. The assertion goes in as it is, since
    // base64url characters and the joining dots need no escaping in a form body.
    req.body = "grant_type=" + platform::sigv4::uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
               "&assertion=" + *jwt;
    auto r = co_await client->fetch(std::move(req), 1 << 20);
    if (!r) co_return fail(std::move(r.error()).context("GCS service-account token"));
    if (r->status != 200)
      co_return fail(platform::status_error("POST", url, r->status).context("GCS service-account token"));
    co_return parse_token_answer(r->body, "GCS service-account token");
  }

  GcsServiceAccount account_;
  GcsTokenUrls urls_;
  WallClock now_;
};

class MetadataProvider final : public CachedBearerToken {
 public:
  // The clock goes to the base class alone; fetch() signs nothing and needs no time of its own.
  MetadataProvider(GcsTokenUrls urls, WallClock now) : CachedBearerToken(std::move(now)), urls_(std::move(urls)) {}

 private:
  asio::awaitable<Result<FetchedToken>> fetch() override {
    // Trailing slashes are dropped so that a base written with or without one yields the same URL,
    // with a single slash before the path.
    std::string base = urls_.metadata;
    while (base.ends_with('/')) base.pop_back();
    const std::string url = base + "/computeMetadata/v1/instance/service-accounts/default/token";
    // The metadata server answers for the machine that asks, so the request must leave from this
    // instance and not through a proxy.
    auto client = co_await http(platform::ProxyMode::None);
    if (!client) co_return fail(std::move(client.error()));
    platform::ClientRequest req;
    req.url = url;
    req.headers.add("Metadata-Flavor", "Google");
    // Away from Google Cloud the host may not answer at all; two seconds bound the wait before the
    // caller learns that there are no credentials.
    req.timeout = std::chrono::seconds(2);
    auto r = co_await client->fetch(std::move(req), 1 << 16);
    // Put on both an unreachable server and a refusing one, since either way the user's remedy is
    // to supply a key file or run elsewhere.
    constexpr std::string_view kNone =
        "no GCS credentials found: set --gcs-service-account-path, or run where the metadata server gives a token";
    if (!r) co_return fail(std::move(r.error()).context(std::string(kNone)));
    if (r->status != 200) co_return fail(platform::status_error("GET", url, r->status).context(std::string(kNone)));
    co_return parse_token_answer(r->body, "GCS metadata server token");
  }

  GcsTokenUrls urls_;
};

}  // namespace

Result<GcsServiceAccount> parse_gcs_service_account(std::string_view text) {
  auto doc = platform::json::parse(text);
  // The parser's own error is replaced by a fixed message, so nothing it might quote from the key
  // file is passed on.
  if (!doc || !doc->root().is_object()) return fail("the GCS service-account key file is not a JSON object");
  // An absent member and one that is not a string both read as empty, so a numeric client_email is
  // reported as missing.
  auto member = [&](std::string_view name) -> std::string {
    auto v = doc->root().find(name);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  if (member("type") != "service_account")
    return fail("the GCS key file is of type '{}', not 'service_account'", member("type"));
  // Filled by position: all three fields are strings, so reordering the struct would still compile
  // and swap them silently.
  GcsServiceAccount a{member("client_email"), member("private_key"), member("token_uri")};
  if (a.client_email.empty()) return fail("the GCS service-account key file has no client_email");
  if (a.private_key.empty()) return fail("the GCS service-account key file has no private_key");
  if (a.token_uri.empty()) a.token_uri = "https://oauth2.googleapis.com/token";
  if (!a.token_uri.starts_with("https://") && !a.token_uri.starts_with("http://"))
    return fail("the GCS service-account key file's token_uri is not an http(s) URL");
  return a;
}

Result<GcsServiceAccount> read_gcs_service_account(const std::string& path) {
  auto text = platform::read_whole_file(path);
  if (!text) return fail(std::move(text.error()).contextf("read GCS service-account key file {}", path));
  auto a = parse_gcs_service_account(*text);
  if (!a) return fail(std::move(a.error()).contextf("read GCS service-account key file {}", path));
  return a;
}

Result<std::string> gcs_jwt_assertion(const GcsServiceAccount& account, std::string_view audience,
                                      std::chrono::system_clock::time_point now) {
  // JWT times are whole seconds since the epoch; a clock at 1000.9 s gives iat 1000 and exp 4600.
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string header = R"({"alg":"RS256","typ":"JWT"})";
  // json_text adds the quotes and escapes itself, which is why the string placeholders stand
  // unquoted; doubled braces are literal ones.
  const std::string claims =
      fmt::format(R"({{"iss":{},"scope":{},"aud":{},"iat":{},"exp":{}}})", json_text(account.client_email),
                  json_text(kGcsScope), json_text(audience), iat, iat + 3600);
  // The signature covers exactly these encoded bytes, so the same string is reused below as the
  // token's first two parts.
  const std::string signing_input = platform::base64::encode_url(header) + "." + platform::base64::encode_url(claims);
  auto sig = platform::gcs_v4::rsa_sha256_sign(account.private_key, signing_input);
  if (!sig) return fail(std::move(sig.error()));
  return signing_input + "." + platform::base64::encode_url(*sig);
}

std::shared_ptr<BearerTokenProvider> gcs_key_file_credentials(GcsServiceAccount account, GcsTokenUrls urls,
                                                              WallClock now) {
  return std::make_shared<KeyFileProvider>(std::move(account), std::move(urls), std::move(now));
}

std::shared_ptr<BearerTokenProvider> gcs_metadata_credentials(GcsTokenUrls urls, WallClock now) {
  return std::make_shared<MetadataProvider>(std::move(urls), std::move(now));
}

}  // namespace marlith::storage
