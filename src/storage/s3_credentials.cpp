// s3_credentials.cpp: the credential chain. Temporary credentials are cached
// and fetched again five minutes before they expire.
#include "storage/s3_credentials.hpp"

#include <boost/asio/this_coro.hpp>
#include <pugixml.hpp>

#include "platform/file_read.hpp"
#include "platform/json.hpp"
#include "platform/sigv4.hpp"
#include "platform/time.hpp"
#include "storage/bearer_token.hpp"

namespace marlith::storage {
namespace {

using Clock = std::chrono::system_clock;

// Supplies the keys that S3 requests are signed with, either fixed ones or ones looked up through
// a chain of sources. The chain reads its environment in the constructor; after that, current()
// answers from fixed keys, then from the cache, and otherwise from fetch(), which picks one source
// and turns its XML or JSON answer into a Temporary. One mutex guards the cached credentials and
// the HTTP client, both filled on first need. A result of current() is a copy that does not renew
// itself, so ask again for new work rather than keep it.
class StaticProvider final : public S3CredentialProvider {
 public:
  explicit StaticProvider(S3Credentials c) : creds_(std::move(c)) {}
  asio::awaitable<Result<S3Credentials>> current() override { co_return creds_; }

 private:
  S3Credentials creds_;
};

// "2026-12-19T06:00:00Z" and the like; none when it does not parse.
std::optional<Clock::time_point> parse_iso_time(std::string_view t) {
  int y, mo, d, h, mi, s;
  // sscanf needs a terminated string, which a string_view does not promise, hence the copy.
  // Reading stops after the seconds, so a fraction or the final Z is ignored and the time is taken
  // as UTC.
  if (std::sscanf(std::string(t).c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  // The clock's range ends in 2262: a later expiry is as good as none.
  if (y < 1970 || y > 2200) return std::nullopt;
  auto days = platform::days_from_civil({y, static_cast<unsigned>(mo), static_cast<unsigned>(d)});
  // Seconds since 1970: "1970-01-02T00:00:01Z" is day 1, so 1 * 86400 + 1 = 86401.
  return Clock::time_point(std::chrono::seconds(days * 86400 + h * 3600 + mi * 60 + s));
}

// A flat JSON object's string members; none when the text is not one.
std::optional<std::map<std::string, std::string>> json_strings(std::string_view text) {
  auto doc = platform::json::parse(text);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Members of other types are dropped, so a numeric AccessKeyId later counts as absent. Keys and
  // values are copied because the parsed document ends with this function.
  for (auto m : doc->root().members())
    if (m.value().is_string()) out[std::string(m.key())] = std::string(m.value().as_string());
  return out;
}

// Credentials with their expiry. Without an expiry, current() goes on using them for as long as
// the provider lives.
struct Temporary {
  S3Credentials creds;
  std::optional<Clock::time_point> expires;
};

// What the constructor takes from the environment does not change afterwards and is read without
// the lock; mutex_ covers cached_ and client_.
class ChainProvider final : public S3CredentialProvider {
 public:
  ChainProvider(const EnvLookup& env, CredentialUrls urls) : urls_(std::move(urls)) {
    auto key = env_nonempty("AWS_ACCESS_KEY_ID", env), secret = env_nonempty("AWS_SECRET_ACCESS_KEY", env);
    // Half a pair does not count: with only one of the two variables set, the chain goes on to the
    // other sources.
    if (key && secret) fixed_ = S3Credentials{*key, *secret, env_nonempty("AWS_SESSION_TOKEN", env)};
    token_file_ = env_nonempty("AWS_WEB_IDENTITY_TOKEN_FILE", env);
    role_arn_ = env_nonempty("AWS_ROLE_ARN", env);
    session_name_ = env_nonempty("AWS_ROLE_SESSION_NAME", env).value_or("marlith");
    full_uri_ = env_nonempty("AWS_CONTAINER_CREDENTIALS_FULL_URI", env);
    relative_uri_ = env_nonempty("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", env);
    auth_token_ = env_nonempty("AWS_CONTAINER_AUTHORIZATION_TOKEN", env);
    imds_disabled_ = env_nonempty("AWS_EC2_METADATA_DISABLED", env).value_or("") == "true";
  }

  asio::awaitable<Result<S3Credentials>> current() override {
    if (fixed_) co_return *fixed_;
    {
      std::lock_guard lock(mutex_);
      // Expiry 06:00:00 means reuse at 05:54:59 and a new fetch from 05:55:00 on, so a request
      // signed now does not run into the expiry on its way.
      if (cached_ && (!cached_->expires || Clock::now() + std::chrono::minutes(5) < *cached_->expires))
        co_return cached_->creds;
    }
    // The lock is released before this wait, since a coroutine may resume on another thread and a
    // std::mutex must be unlocked by the thread that locked it. Two callers may therefore both
    // fetch; the last to finish sets the cache.
    auto fresh = co_await fetch();
    if (!fresh) co_return fail(std::move(fresh.error()));
    std::lock_guard lock(mutex_);
    cached_ = *fresh;
    co_return fresh->creds;
  }

 private:
  // Builds the client on first use and hands out copies of it. A failed build leaves client_
  // empty, so the next call tries again.
  asio::awaitable<Result<platform::HttpClient>> http() {
    std::lock_guard lock(mutex_);
    if (!client_) {
      auto c = platform::HttpClient::create(co_await asio::this_coro::executor,
                                            credential_endpoint_options(platform::ProxyMode::None));
      if (!c) co_return fail(std::move(c.error()));
      client_ = std::move(*c);
    }
    co_return *client_;
  }

  // The first source that is configured decides: its failure is returned and the later ones are
  // not tried. Instance metadata needs no setting and so comes last, unless it is disabled.
  asio::awaitable<Result<Temporary>> fetch() {
    auto client = co_await http();
    if (!client) co_return fail(std::move(client.error()));
    if (token_file_ && role_arn_) co_return co_await web_identity(*client);
    if (full_uri_ || relative_uri_) co_return co_await container(*client);
    if (!imds_disabled_) {
      auto r = co_await instance(*client);
      if (r) co_return r;
      // Nothing was configured when control gets here, so the advice on how to provide keys is put
      // on top of the metadata error.
      co_return fail(std::move(r.error()).context(
          "no AWS credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or run where web identity, "
          "container or instance credentials are provided"));
    }
    co_return fail(
        "no AWS credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or run where web identity, "
        "container or instance credentials are provided");
  }

  asio::awaitable<Result<Temporary>> web_identity(platform::HttpClient& client) {
    // A directory or a failed read is the system's error, never an empty token sent on.
    auto read = platform::read_whole_file(*token_file_);
    if (!read) co_return fail(std::move(read.error()).contextf("read web identity token file {}", *token_file_));
    // The file is read anew on each fetch, so a token replaced on disk is picked up. Line ends at
    // its end are cut, as they would otherwise be encoded into the query as part of the token.
    std::string token = std::move(*read);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    platform::ClientRequest req;
    req.url = urls_.sts + "?" +
              platform::sigv4::canonical_query({{"Action", "AssumeRoleWithWebIdentity"},
                                                {"Version", "2011-06-15"},
                                                {"RoleArn", *role_arn_},
                                                {"RoleSessionName", session_name_},
                                                {"WebIdentityToken", token}});
    auto r = co_await client.fetch(std::move(req), 1 << 20);
    if (!r) co_return fail(std::move(r.error()).context("assume role with web identity"));
    // The error names the bare endpoint, because the full URL carries the token in its query.
    if (r->status != 200) co_return fail(platform::status_error("GET", urls_.sts, r->status));
    pugi::xml_document doc;
    if (!doc.load_buffer(r->body.data(), r->body.size())) co_return fail("assume role with web identity: bad XML");
    // pugixml gives an empty node for an absent child and "" for its value, so an answer of
    // another shape passes through here without a crash and is caught by the check for empty keys
    // below.
    auto c =
        doc.child("AssumeRoleWithWebIdentityResponse").child("AssumeRoleWithWebIdentityResult").child("Credentials");
    Temporary t{
        {c.child_value("AccessKeyId"), c.child_value("SecretAccessKey"), std::string(c.child_value("SessionToken"))},
        parse_iso_time(c.child_value("Expiration"))};
    if (t.creds.key_id.empty() || t.creds.secret.empty())
      co_return fail("assume role with web identity: no credentials in the answer");
    co_return t;
  }

  // Shared by the container and instance sources, whose answers use the same member names; what
  // names the source in the error.
  static Result<Temporary> from_json(std::string_view body, std::string_view what) {
    auto m = json_strings(body);
    if (!m || !m->contains("AccessKeyId") || !m->contains("SecretAccessKey"))
      return fail("{}: no credentials in the answer", what);
    Temporary t{{(*m)["AccessKeyId"], (*m)["SecretAccessKey"], std::nullopt}, std::nullopt};
    if (m->contains("Token")) t.creds.session_token = (*m)["Token"];
    if (m->contains("Expiration")) t.expires = parse_iso_time((*m)["Expiration"]);
    return t;
  }

  asio::awaitable<Result<Temporary>> container(platform::HttpClient& client) {
    platform::ClientRequest req;
    // The full URI wins when both are set. The relative one is appended as it stands, so it has to
    // begin with '/'.
    req.url = full_uri_ ? *full_uri_ : urls_.container_host + *relative_uri_;
    if (auth_token_) req.headers.add("Authorization", *auth_token_);
    auto r = co_await client.fetch(std::move(req), 1 << 16);
    if (!r) co_return fail(std::move(r.error()).context("container credentials"));
    if (r->status != 200) co_return fail(platform::status_error("GET", "container credentials", r->status));
    co_return from_json(r->body, "container credentials");
  }

  // Three requests in order: a PUT for a session token, a GET for the role name, and a GET for
  // that role's keys. Both GETs carry the token from the first answer.
  asio::awaitable<Result<Temporary>> instance(platform::HttpClient& client) {
    platform::ClientRequest tok;
    tok.method = "PUT";
    tok.url = urls_.imds + "/latest/api/token";
    tok.headers.add("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    // Away from an EC2 instance this address may never answer, so the first request gives up after
    // one second instead of holding up the caller.
    tok.timeout = std::chrono::seconds(1);
    auto t = co_await client.fetch(std::move(tok), 4096);
    if (!t) co_return fail(std::move(t.error()).context("instance metadata token"));
    if (t->status != 200) co_return fail(platform::status_error("PUT", tok.url, t->status));
    const std::string base = urls_.imds + "/latest/meta-data/iam/security-credentials/";
    platform::ClientRequest role;
    role.url = base;
    role.headers.add("X-aws-ec2-metadata-token", t->body);
    auto rn = co_await client.fetch(role, 4096);
    if (!rn) co_return fail(std::move(rn.error()).context("instance role"));
    if (rn->status != 200) co_return fail(platform::status_error("GET", base, rn->status));
    // Only the first line is the role: "app\nother" gives "app". Without a line end, find returns
    // npos and substr keeps the whole body.
    std::string name = rn->body.substr(0, rn->body.find('\n'));
    platform::ClientRequest creds;
    creds.url = base + name;
    creds.headers.add("X-aws-ec2-metadata-token", t->body);
    auto cr = co_await client.fetch(std::move(creds), 1 << 16);
    if (!cr) co_return fail(std::move(cr.error()).context("instance credentials"));
    if (cr->status != 200) co_return fail(platform::status_error("GET", base, cr->status));
    co_return from_json(cr->body, "instance credentials");
  }

  CredentialUrls urls_;
  std::optional<S3Credentials> fixed_;
  std::optional<std::string> token_file_, role_arn_, full_uri_, relative_uri_, auth_token_;
  std::string session_name_;
  bool imds_disabled_ = false;
  std::mutex mutex_;
  std::optional<Temporary> cached_;
  std::optional<platform::HttpClient> client_;
};

}  // namespace

std::shared_ptr<S3CredentialProvider> static_s3_credentials(S3Credentials creds) {
  return std::make_shared<StaticProvider>(std::move(creds));
}

// env is used only during construction and need not outlive this call.
std::shared_ptr<S3CredentialProvider> default_s3_credentials(const EnvLookup& env, CredentialUrls urls) {
  return std::make_shared<ChainProvider>(env, std::move(urls));
}

}  // namespace marlith::storage
