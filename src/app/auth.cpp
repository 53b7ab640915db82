// auth.cpp: Basic credentials, client tags, the start-up pair rules and the gates.
#include "app/auth.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/unicode.hpp"

namespace marlith {
namespace {

constexpr std::string_view token_user = "__token__";
constexpr std::string_view disabled_message = "This operation is disabled (no admin credential configured)";
constexpr std::string_view admin_required_message = "Admin credential required";
constexpr std::string_view challenge_value = "Basic realm=\"Marlith\"";

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::string_view before_plus(std::string_view user) { return user.substr(0, user.find('+')); }

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

bool pair_configured(const std::optional<std::string>& user, const std::optional<std::string>& pass) {
  return non_empty(user) && non_empty(pass);
}

std::optional<BasicCredential> parse_basic_auth(const http::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  constexpr std::string_view scheme = "Basic ";
  if (!value->starts_with(scheme)) return std::nullopt;
  auto decoded = platform::base64::decode(value->substr(scheme.size()));
  if (!decoded || !platform::is_valid_utf8(*decoded)) return std::nullopt;
  std::string_view text = *decoded;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return BasicCredential{std::string(text), std::string()};
  return BasicCredential{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

Result<void> check_basic_credential(const http::Headers& headers, std::string_view user, std::string_view password) {
  auto supplied = parse_basic_auth(headers);
  if (!supplied) return fail("missing basic auth");
  bool user_matches = supplied->user == user || before_plus(supplied->user) == user;
  // Digests have one length whatever the passwords are, and the comparison
  // visits every byte: the time taken says nothing about the password.
  const auto given = platform::crypto::sha256(supplied->password);
  const auto wanted = platform::crypto::sha256(password);
  const auto bytes = [](const platform::crypto::Sha256Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  bool password_matches = platform::crypto::constant_time_equal(bytes(given), bytes(wanted));
  if (!user_matches || !password_matches) return fail("bad credentials");
  return {};
}

std::optional<std::string> client_tag(const http::Headers& headers) {
  auto credential = parse_basic_auth(headers);
  if (!credential) return std::nullopt;
  std::string_view user = credential->user;
  std::size_t plus = user.find('+');
  std::string_view candidate = plus == std::string_view::npos ? user : user.substr(plus + 1);
  if (candidate.empty() || candidate.size() > 64 || !std::all_of(candidate.begin(), candidate.end(), tag_char))
    return std::nullopt;
  return std::string(candidate);
}

std::optional<std::string> resolve_credential_user(const std::optional<std::string>& user,
                                                   const std::optional<std::string>& pass) {
  if (non_empty(pass)) return non_empty(user) ? user : std::optional<std::string>("admin");
  return user;
}

std::optional<std::string> check_credential_pair(std::string_view label, const std::optional<std::string>& user,
                                                 const std::optional<std::string>& pass) {
  if (non_empty(user) && !non_empty(pass))
    return fmt::format("{} username is set but its password is empty/unset", label);
  if (!non_empty(user) && non_empty(pass))
    return fmt::format("{} password is set but its username is empty/unset", label);
  return std::nullopt;
}

Result<void> settle_credentials(Credentials& c) {
  c.admin_user = resolve_credential_user(c.admin_user, c.admin_pass);
  struct Pair {
    std::string_view label;
    const std::optional<std::string>& user;
    const std::optional<std::string>& pass;
  };
  const Pair pairs[] = {
      {"admin (--admin-user/--admin-pass)", c.admin_user, c.admin_pass},
      {"uploader (--uploader-user/--uploader-pass)", c.uploader_user, c.uploader_pass},
      {"read (--read-user/--read-pass)", c.read_user, c.read_pass},
  };
  for (const Pair& p : pairs) {
    if (auto message = check_credential_pair(p.label, p.user, p.pass))
      return fail(ErrorKind::InvalidInput,
                  "{}. Configure both halves or neither: a half-configured credential cannot authenticate, and a "
                  "half-configured read credential would serve every package without authentication.",
                  *message);
  }
  return {};
}

AccessGates::AccessGates(Credentials credentials, const platform::Clock& clock)
    : credentials_(std::move(credentials)), clock_(&clock) {}

bool AccessGates::read_pair_configured() const {
  return pair_configured(credentials_.read_user, credentials_.read_pass);
}
bool AccessGates::uploader_pair_configured() const {
  return pair_configured(credentials_.uploader_user, credentials_.uploader_pass);
}
bool AccessGates::admin_pair_configured() const {
  return pair_configured(credentials_.admin_user, credentials_.admin_pass);
}

std::optional<Role> AccessGates::verify_token_credential(const http::Headers& headers) const {
  if (!non_empty(credentials_.token_signing_key)) return std::nullopt;
  auto credential = parse_basic_auth(headers);
  if (!credential || before_plus(credential->user) != token_user) return std::nullopt;
  auto now = std::chrono::floor<std::chrono::seconds>(clock_->now_system().time_since_epoch()).count();
  auto claims = verify_token(*credentials_.token_signing_key, credential->password, static_cast<std::int64_t>(now));
  if (!claims) return std::nullopt;
  return claims->role;
}

bool AccessGates::may_upload(const http::Headers& headers) const {
  bool admin = admin_pair_configured();
  bool uploader = uploader_pair_configured();
  // A token alone must not open uploads on a server configured read-only.
  if (!admin && !uploader) return false;
  if (admin && check_basic_credential(headers, *credentials_.admin_user, *credentials_.admin_pass)) return true;
  auto role = verify_token_credential(headers);
  if (admin && role == Role::Admin) return true;
  if (uploader && check_basic_credential(headers, *credentials_.uploader_user, *credentials_.uploader_pass))
    return true;
  return role == Role::Uploader || role == Role::Admin;
}

bool AccessGates::is_admin_caller(const http::Headers& headers) const {
  if (!admin_pair_configured()) return false;
  if (check_basic_credential(headers, *credentials_.admin_user, *credentials_.admin_pass)) return true;
  return verify_token_credential(headers) == Role::Admin;
}

bool AccessGates::may_read(const http::Headers& headers) const {
  if (!read_pair_configured()) return true;
  if (check_basic_credential(headers, *credentials_.read_user, *credentials_.read_pass)) return true;
  if (may_upload(headers)) return true;
  return verify_token_credential(headers).has_value();
}

std::optional<Refusal> AccessGates::require_admin(const http::Headers& headers) const {
  if (!admin_pair_configured()) return Refusal{403, disabled_message};
  if (check_basic_credential(headers, *credentials_.admin_user, *credentials_.admin_pass)) return std::nullopt;
  auto role = verify_token_credential(headers);
  if (role == Role::Admin) return std::nullopt;
  if (may_upload(headers) || role) return Refusal{403, admin_required_message};
  if (read_pair_configured() && check_basic_credential(headers, *credentials_.read_user, *credentials_.read_pass))
    return Refusal{403, admin_required_message};
  return Refusal{401, admin_required_message};
}

bool AccessGates::presents_valid_credential(const http::Headers& headers) const {
  const Credentials& c = credentials_;
  if (admin_pair_configured() && check_basic_credential(headers, *c.admin_user, *c.admin_pass)) return true;
  if (uploader_pair_configured() && check_basic_credential(headers, *c.uploader_user, *c.uploader_pass)) return true;
  if (read_pair_configured() && check_basic_credential(headers, *c.read_user, *c.read_pass)) return true;
  return verify_token_credential(headers).has_value();
}

bool AccessGates::is_read_only() const { return !uploader_pair_configured() && !admin_pair_configured(); }

http::Response unauthorized_response() {
  http::Response response(401);
  response.body = std::string_view("Unauthorized");
  return response;
}

http::Response refusal_response(const Refusal& refusal) {
  return http::Response(refusal.status, "text/plain; charset=utf-8", std::string(refusal.message));
}

boost::asio::awaitable<http::Response> challenge_basic_auth(http::Request& request, http::Next next) {
  http::Response response = co_await next(request);
  if (response.status == 401 && !response.headers.contains("www-authenticate"))
    response.headers.add("www-authenticate", challenge_value);
  co_return response;
}

}  // namespace marlith
