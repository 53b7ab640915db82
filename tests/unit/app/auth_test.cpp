/*
 * Runs tables of Authorization headers through the basic-auth parser, the token check and the
 * access gates, and compares each answer with the one written beside it. The helpers nest: a
 * signed token becomes the password of a basic credential, which becomes a header set, which is
 * put to the four gates. Gate tests start from a full set of credentials and take parts away to
 * show how missing configuration changes the answers. Token times are relative to the start of a
 * manual clock. The last tests cover refusal responses, the challenge layer and the start-up rules
 * for half-configured pairs.
 */
#include "app/auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "platform/time.hpp"
#include "platform/base64.hpp"
#include "support/basic_auth.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::nullopt;
using Opt = std::optional<std::string>;

constexpr std::string_view signing_key = "node-key";
// The manual clock starts at this second, so an expiry of now_secs + 300 means 300 seconds of
// validity left.
constexpr std::int64_t now_secs = 1'700'000'000;

using testing::basic_auth;

// The token counts as issued 10 seconds before the clock's start. Passing another key gives a
// well-formed token that the gates under test cannot verify.
std::string token_for(Role role, std::int64_t exp, std::string_view key = signing_key) {
  return sign_token(key, {.role = role, .iat = now_secs - 10, .exp = exp}).value();
}

// A token travels as the password of a basic credential, normally under the user name "__token__".
// The user parameter lets a case add a client tag or use a name under which tokens do not count.
std::string token_basic(Role role, std::int64_t exp = now_secs + 300, std::string_view user = "__token__") {
  return basic_auth(std::string(user) + ":" + token_for(role, exp));
}

// With nullopt the field is left out altogether, which is a different case from a field with an
// empty value.
http::Headers with_authorization(std::optional<std::string> value) {
  http::Headers h;
  h.add("host", "index.example");
  if (value) h.add("Authorization", *value);
  return h;
}

// The colons in the admin password are deliberate: splitting the credential anywhere but at the
// first colon would break the admin cases. Tests that need less configuration copy this set and
// reset parts of it.
Credentials all_pairs() {
  return {.uploader_user = "ci",
          .uploader_pass = "upload-secret",
          .admin_user = "root",
          .admin_pass = "adm:in:secret",
          .read_user = "reader",
          .read_pass = "read-secret",
          .token_signing_key = std::string(signing_key)};
}

// The gates are given this clock and read the time from it during the test. Each test gets its own
// fixture, so advancing the clock in one does not age tokens in another.
class AuthTest : public ::testing::Test {
 protected:
  platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(now_secs))};
};

// ---- parse_basic_auth and client_tag

TEST(BasicAuth, ParsesOnlyTheCanonicalForm) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<BasicCredential> parsed;
  };
  // The user name ends at the first colon and the rest is the password, so "ci:a:b:" gives "ci"
  // and "a:b:". Nothing is trimmed or repaired: a second space, a trailing space, another case of
  // the scheme or missing padding makes the whole header count as absent. A missing colon is
  // accepted and gives an empty password.
  const Case cases[] = {
      {"absent", nullopt, nullopt},
      {"plain", basic_auth("ci:pw"), BasicCredential{"ci", "pw"}},
      {"colons in the password", basic_auth("ci:a:b:"), BasicCredential{"ci", "a:b:"}},
      {"no colon", basic_auth("ci"), BasicCredential{"ci", ""}},
      {"empty credential", "Basic ", BasicCredential{"", ""}},
      {"UTF-8 text", basic_auth("j\xc3\xb6rg:p\xc3\xa4ss"), BasicCredential{"j\xc3\xb6rg", "p\xc3\xa4ss"}},
      {"lower-case scheme", "basic " + platform::base64::encode("ci:pw"), nullopt},
      {"upper-case scheme", "BASIC " + platform::base64::encode("ci:pw"), nullopt},
      {"two spaces", "Basic  " + platform::base64::encode("ci:pw"), nullopt},
      {"tab instead of space", "Basic\t" + platform::base64::encode("ci:pw"), nullopt},
      {"trailing space", basic_auth("ci:pw") + " ", nullopt},
      {"padding missing", "Basic Y2k6cHc", nullopt},  // "ci:pw" is Y2k6cHc=
      {"URL alphabet", "Basic " + platform::base64::encode_url("\xfb\xff:x"), nullopt},
      {"not UTF-8", basic_auth("\xff\xfe:pw"), nullopt},
      {"scheme alone", "Basic", nullopt},
      {"other scheme", "Bearer abc", nullopt},
      {"not visible ASCII", basic_auth("ci:pw") + "\x7f", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_basic_auth(with_authorization(c.header)), c.parsed);
  }
  // Of two Authorization fields the first counts.
  http::Headers two = with_authorization(basic_auth("first:1"));
  two.add("authorization", basic_auth("second:2"));
  EXPECT_EQ(parse_basic_auth(two), (BasicCredential{"first", "1"}));
}

TEST(BasicAuth, ClientTagIsTheSubAddressOfTheUserName) {
  struct Case {
    std::string user;
    std::optional<std::string> tag;
  };
  // The tag is what follows the plus sign, or the whole user name when there is none. A second
  // plus, an empty tag, a space or a non-ASCII byte gives no tag at all. The limit of 64
  // characters applies to the tag: "x+" with 64 letters passes although the user name has 66.
  const Case cases[] = {
      {"reader", "reader"},
      {"reader+billing-api", "billing-api"},
      {"__token__", "__token__"},
      {"__token__+ci.nightly_1", "ci.nightly_1"},
      {"reader+a+b", nullopt},
      {"reader+", nullopt},
      {"", nullopt},
      {"re ader", nullopt},
      {"reader+t\xc3\xa9", nullopt},
      {"x+" + std::string(64, 'a'), std::string(64, 'a')},
      {"x+" + std::string(65, 'a'), nullopt},
      {std::string(65, 'a'), nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // The password is wrong in each case and the tag is still returned. It labels a client and
    // proves nothing about who is calling.
    EXPECT_EQ(client_tag(with_authorization(basic_auth(c.user + ":wrong"))), c.tag);
  }
  EXPECT_EQ(client_tag(with_authorization(nullopt)), nullopt);
}

TEST(BasicAuth, CheckComparesUserPlainlyAndPasswordWhole) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> error;
  };
  // A sub-address is cut off before the user names are compared, so "ci+nightly" and even "ci+"
  // match "ci". An absent and a malformed header share one message, and a wrong user and a wrong
  // password share another, so the error does not tell which half was wrong.
  const Case cases[] = {
      {"match", basic_auth("ci:s3cret"), nullopt},
      {"sub-addressed user", basic_auth("ci+nightly:s3cret"), nullopt},
      {"empty sub-address", basic_auth("ci+:s3cret"), nullopt},
      {"no credential", nullopt, "missing basic auth"},
      {"malformed", "Basic !!!!", "missing basic auth"},
      {"other user", basic_auth("cj:s3cret"), "bad credentials"},
      {"user prefix", basic_auth("c:s3cret"), "bad credentials"},
      {"user in other case", basic_auth("CI:s3cret"), "bad credentials"},
      {"password one short", basic_auth("ci:s3cre"), "bad credentials"},
      {"password one long", basic_auth("ci:s3crett"), "bad credentials"},
      {"password one byte off", basic_auth("ci:s3creT"), "bad credentials"},
      {"empty password", basic_auth("ci:"), "bad credentials"},
      {"no password", basic_auth("ci"), "bad credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_basic_credential(with_authorization(c.header), "ci", "s3cret");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

// ---- the gates

struct Expect {
  bool read;
  bool upload;
  bool admin;
  // Here nullopt means that administration is allowed; otherwise it holds the exact refusal
  // expected.
  std::optional<Refusal> require_admin;
};

// The two statuses separate callers: 401 goes to one without a valid credential, 403 to one whose
// credential is valid but of a lower role. The ability to read does not decide it, since with open
// reads an unknown caller still gets 401.
const Refusal admin_401{401, "Admin credential required"};
const Refusal admin_403{403, "Admin credential required"};
// Without a configured admin pair this answer replaces both of the above, whoever is calling.
const Refusal admin_disabled{403, "This operation is disabled (no admin credential configured)"};

// The four levels form a ladder in which each one keeps the rights of the level before it. Tests
// with less configuration write out their own combinations where the ladder does not fit.
constexpr Expect nobody{false, false, false, admin_401};
constexpr Expect reader{true, false, false, admin_403};
constexpr Expect uploader{true, true, false, admin_403};
constexpr Expect admin{true, true, true, nullopt};

struct GateCase {
  const char* name;
  std::optional<std::string> authorization;
  Expect expect;
};

// The same headers go to all four gates, so a case also shows that their answers agree with one
// another.
void check_gates(const AccessGates& gates, std::span<const GateCase> requests) {
  for (const auto& r : requests) {
    SCOPED_TRACE(r.name);
    auto h = with_authorization(r.authorization);
    EXPECT_EQ(gates.may_read(h), r.expect.read);
    EXPECT_EQ(gates.may_upload(h), r.expect.upload);
    EXPECT_EQ(gates.is_admin_caller(h), r.expect.admin);
    EXPECT_EQ(gates.require_admin(h), r.expect.require_admin);
  }
}

TEST_F(AuthTest, GatesWithEveryPairAndAKey) {
  AccessGates gates(all_pairs(), clock);
  std::string admin_token = token_for(Role::Admin, now_secs + 300);
  std::string tampered = admin_token;
  // The conditional makes sure that the character really changes: a fixed 'A' would leave the
  // token valid whenever an 'A' already stood there.
  tampered[12] = tampered[12] == 'A' ? 'B' : 'A';
  // A token is valid while the clock is below its expiry: now_secs + 1 still passes and now_secs
  // itself does not. For the missing padding, "ci:upload-secret" has 16 bytes and encodes to 24
  // characters ending in "==", so keeping 23 drops one "=". A rejected credential leaves the
  // caller with no rights at all, as if none had been sent.
  const GateCase requests[] = {
      {"no credential", nullopt, nobody},
      {"wrong admin password", basic_auth("root:adm:in:secreT"), nobody},
      {"admin password cut at a colon", basic_auth("root:adm"), nobody},
      {"unknown user", basic_auth("mallory:read-secret"), nobody},
      {"read password under the admin name", basic_auth("root:read-secret"), nobody},
      {"lower-case scheme", "basic " + platform::base64::encode("root:adm:in:secret"), nobody},
      {"two spaces", "Basic  " + platform::base64::encode("root:adm:in:secret"), nobody},
      {"padding missing", "Basic " + platform::base64::encode("ci:upload-secret").substr(0, 23), nobody},
      {"bearer scheme", "Bearer " + admin_token, nobody},
      {"read credential", basic_auth("reader:read-secret"), reader},
      {"read credential with a tag", basic_auth("reader+billing-api:read-secret"), reader},
      {"uploader credential", basic_auth("ci:upload-secret"), uploader},
      {"admin credential, password with colons", basic_auth("root:adm:in:secret"), admin},
      {"reader token", token_basic(Role::Reader), reader},
      {"uploader token", token_basic(Role::Uploader), uploader},
      {"admin token", token_basic(Role::Admin), admin},
      {"admin token with a client tag", token_basic(Role::Admin, now_secs + 300, "__token__+deploy"), admin},
      {"admin token in its last second", token_basic(Role::Admin, now_secs + 1), admin},
      {"admin token expired this second", token_basic(Role::Admin, now_secs), nobody},
      {"reader token expired", token_basic(Role::Reader, now_secs - 60), nobody},
      {"token under another user name", token_basic(Role::Admin, now_secs + 300, "ci"), nobody},
      {"tampered token", basic_auth("__token__:" + tampered), nobody},
      {"token of another key", basic_auth("__token__:" + token_for(Role::Admin, now_secs + 300, "other")), nobody},
      {"not a token", basic_auth("__token__:read-secret"), nobody},
  };
  check_gates(gates, requests);
  EXPECT_FALSE(gates.is_read_only());
}

TEST_F(AuthTest, GatesWithoutAReadPairLeaveReadsOpen) {
  Credentials c = all_pairs();
  // Both halves go, which opens reads to everyone. A wrong or expired credential then does no harm
  // to reading, but it earns no further rights either.
  c.read_user.reset();
  c.read_pass.reset();
  AccessGates gates(c, clock);
  const GateCase requests[] = {
      {"no credential", nullopt, {true, false, false, admin_401}},
      {"wrong password", basic_auth("ci:nope"), {true, false, false, admin_401}},
      {"former read credential", basic_auth("reader:read-secret"), {true, false, false, admin_401}},
      {"expired token", token_basic(Role::Admin, now_secs - 1), {true, false, false, admin_401}},
      {"uploader credential", basic_auth("ci:upload-secret"), uploader},
      {"admin token", token_basic(Role::Admin), admin},
  };
  check_gates(gates, requests);
}

TEST_F(AuthTest, GatesWithoutAnAdminPairRefuseAdministration) {
  Credentials c = all_pairs();
  // Removing the pair also limits admin tokens: they keep the rights of an uploader and lose
  // administration, although their signature and expiry are still good.
  c.admin_user.reset();
  c.admin_pass.reset();
  AccessGates gates(c, clock);
  const GateCase requests[] = {
      {"no credential", nullopt, {false, false, false, admin_disabled}},
      {"uploader credential", basic_auth("ci:upload-secret"), {true, true, false, admin_disabled}},
      // An admin token still reads and uploads, but administers nothing here.
      {"admin token", token_basic(Role::Admin), {true, true, false, admin_disabled}},
      {"reader token", token_basic(Role::Reader), {true, false, false, admin_disabled}},
  };
  check_gates(gates, requests);
  EXPECT_FALSE(gates.is_read_only());
}

TEST_F(AuthTest, GatesWithoutWriteCredentialsIgnoreTokensForWrites) {
  Credentials c = all_pairs();
  // Neither write pair is whole here: the admin pair has no user and an empty password, the
  // uploader pair has a user but no password. Both count as not configured, which makes the gates
  // read-only and leaves even valid uploader and admin tokens with reading alone.
  c.admin_user.reset();
  c.admin_pass = "";
  c.uploader_user = "ci";
  c.uploader_pass.reset();
  AccessGates gates(c, clock);
  const GateCase requests[] = {
      {"uploader token", token_basic(Role::Uploader), {true, false, false, admin_disabled}},
      {"admin token", token_basic(Role::Admin), {true, false, false, admin_disabled}},
      {"read credential", basic_auth("reader:read-secret"), {true, false, false, admin_disabled}},
      {"no credential", nullopt, {false, false, false, admin_disabled}},
  };
  check_gates(gates, requests);
  EXPECT_TRUE(gates.is_read_only());
}

TEST_F(AuthTest, GatesWithoutASigningKeyTreatTokensAsPasswords) {
  // An absent key and an empty one must behave alike. If the empty key were used for checking,
  // tokens would be judged against a key that nobody configured.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Credentials c = all_pairs();
    c.token_signing_key = key;
    AccessGates gates(c, clock);
    Credentials as_user = all_pairs();
    as_user.token_signing_key = key;
    // The second set of gates gives the uploader the name that tokens normally use, to show that
    // the name has no special meaning without a key.
    as_user.uploader_user = "__token__";
    AccessGates token_user_gates(as_user, clock);
    const GateCase requests[] = {
        {"admin token", token_basic(Role::Admin), nobody},
        {"reader token", token_basic(Role::Reader), nobody},
    };
    check_gates(gates, requests);
    EXPECT_EQ(gates.verify_token_credential(with_authorization(token_basic(Role::Admin))), nullopt);
    // "__token__" is then an ordinary user name.
    const GateCase ordinary[] = {{"user __token__", basic_auth("__token__:upload-secret"), uploader}};
    check_gates(token_user_gates, ordinary);
  }
}

TEST_F(AuthTest, TokenExpiryFollowsTheClock) {
  AccessGates gates(all_pairs(), clock);
  auto h = with_authorization(token_basic(Role::Uploader, now_secs + 300));
  EXPECT_EQ(gates.verify_token_credential(h), Role::Uploader);
  // The clock now stands at 299.999 seconds, just below the expiry at 300. The next millisecond
  // reaches it exactly, and the same headers stop counting.
  clock.advance(299s + 999ms);
  EXPECT_EQ(gates.verify_token_credential(h), Role::Uploader);
  clock.advance(1ms);
  EXPECT_EQ(gates.verify_token_credential(h), nullopt);
  // Reads are closed because all_pairs has a read pair and the expired token was the only
  // credential sent.
  EXPECT_FALSE(gates.may_read(h));
}

TEST(AuthResponses, RefusalsAndTheChallenge) {
  http::Response unauthorized = unauthorized_response();
  EXPECT_EQ(unauthorized.status, 401u);
  // The response carries no challenge of its own; the challenge_basic_auth layer, tested below,
  // adds one to a 401.
  EXPECT_TRUE(unauthorized.headers.empty());
  // std::get throws when the variant holds another alternative, so this line also pins the fixed
  // text as a view, while the refusal below owns its string.
  EXPECT_EQ(std::get<std::string_view>(unauthorized.body), "Unauthorized");

  http::Response refused = refusal_response(admin_403);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(std::get<std::string>(refused.body), "Admin credential required");

  struct Case {
    const char* name;
    unsigned status;
    std::optional<std::string> handler_challenge;
    std::optional<std::string> challenge;
  };
  const Case cases[] = {
      {"401 gets the challenge", 401, nullopt, "Basic realm=\"Marlith\""},
      {"a handler's challenge is kept", 401, "Bearer realm=\"x\"", "Bearer realm=\"x\""},
      {"403 gets none", 403, nullopt, nullopt},
      {"200 gets none", 200, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The layer acts on what the handler returns, so the handler sets the status and perhaps a
    // challenge of its own first. Capturing the case by reference works because io.run finishes
    // the request within the same loop pass.
    http::Handler app = http::layered({challenge_basic_auth}, [&c](http::Request&) -> asio::awaitable<http::Response> {
      http::Response r(c.status);
      if (c.handler_challenge) r.headers.add("WWW-Authenticate", *c.handler_challenge);
      co_return r;
    });
    // The handler takes the request by reference, so it must stay alive until io.run returns.
    http::Request request;
    request.reset("GET", "/simple/", http::Version::Http11);
    asio::io_context io;
    std::optional<http::Response> out;
    asio::co_spawn(io, app(request), [&](std::exception_ptr e, http::Response r) {
      // Rethrowing here carries a handler's exception out of io.run and into the test, where it
      // would otherwise be lost.
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(r));
    });
    io.run();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, c.status);
    EXPECT_EQ(out->headers.get("www-authenticate"), c.challenge);
    if (c.challenge) {
      // Looking up the name alone would not reveal a second challenge. The count shows that the
      // layer did not add its own beside the handler's.
      EXPECT_EQ(out->headers.size(), 1u);
    }
  }
}

// ---- start-up rules

TEST(CredentialStartup, AdminUserDefaultsOnlyWithAPassword) {
  struct Case {
    Opt user, pass, resolved;
  };
  // The default name "admin" is filled in when the user is absent or empty and the password is not
  // empty. In all other cases the user comes back as given, so an empty one stays empty and an
  // absent one stays absent.
  const Case cases[] = {
      {nullopt, "pw", "admin"}, {"", "pw", "admin"}, {"boss", "pw", "boss"}, {"boss", nullopt, "boss"},
      {"", nullopt, ""},        {"", "", ""},        {nullopt, "", nullopt}, {nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_credential_user(c.user, c.pass), c.resolved);
}

TEST(CredentialStartup, HalfConfiguredPairsAreNamed) {
  struct Case {
    Opt user, pass, message;
  };
  // An empty half counts the same as an absent one. A pair is in order when both halves have text
  // or neither has.
  const Case cases[] = {
      {"u", "p", nullopt},
      {nullopt, nullopt, nullopt},
      {"", "", nullopt},
      {"u", nullopt, "L username is set but its password is empty/unset"},
      {"u", "", "L username is set but its password is empty/unset"},
      {nullopt, "p", "L password is set but its username is empty/unset"},
      {"", "p", "L password is set but its username is empty/unset"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_credential_pair("L", c.user, c.pass), c.message);
}

TEST(CredentialStartup, SettleRefusesTheFirstHalfPair) {
  const std::string advice =
      ". Configure both halves or neither: a half-configured credential cannot authenticate, and a "
      "half-configured read credential would serve every package without authentication.";
  struct Case {
    const char* name;
    Credentials given;
    std::optional<std::string> error;
    Opt admin_user;
  };
  // The admin name is filled in before the pairs are checked, which is why an admin password alone
  // passes while a read password alone is refused. When several pairs are half set, the first one
  // found is reported: the uploader comes before read.
  const Case cases[] = {
      {"nothing configured", {}, nullopt, nullopt},
      {"admin password alone", {.admin_pass = "pw"}, nullopt, "admin"},
      {"admin with an empty name", {.admin_user = "", .admin_pass = "pw"}, nullopt, "admin"},
      {"admin user alone",
       {.admin_user = "boss"},
       "admin (--admin-user/--admin-pass) username is set but its password is empty/unset" + advice,
       "boss"},
      {"read password alone",
       {.read_pass = "pw"},
       "read (--read-user/--read-pass) password is set but its username is empty/unset" + advice,
       nullopt},
      {"uploader user alone",
       {.uploader_user = "ci", .uploader_pass = ""},
       "uploader (--uploader-user/--uploader-pass) username is set but its password is empty/unset" + advice,
       nullopt},
      {"uploader reported before read",
       {.uploader_pass = "pw", .read_user = "r"},
       "uploader (--uploader-user/--uploader-pass) password is set but its username is empty/unset" + advice,
       nullopt},
      {"whole pairs", all_pairs(), nullopt, "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // settle_credentials may write the default admin name into its argument, so each case works on
    // a copy of the constant table.
    Credentials creds = c.given;
    auto r = settle_credentials(creds);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
    // Checked after a refusal too: a given admin name is kept, and none is made up when no admin
    // password was set.
    EXPECT_EQ(creds.admin_user, c.admin_user);
  }
}

}  // namespace
}  // namespace marlith
