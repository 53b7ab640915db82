// auth.hpp: Basic credentials and the role gates. The server holds a few fixed
// credential pairs and a token signing key; every gate reads the request's
// Authorization header again and remembers nothing between requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time.hpp"
#include "platform/error.hpp"
#include "platform/http_server/message.hpp"
#include "platform/http_server/router.hpp"
#include "app/tokens.hpp"

namespace marlith {

namespace http = platform::http;

// The configured secrets, given only on the command line or in the
// environment. A pair counts only when both halves are present and non-empty.
struct Credentials {
  std::optional<std::string> uploader_user{};
  std::optional<std::string> uploader_pass{};
  std::optional<std::string> admin_user{};
  std::optional<std::string> admin_pass{};
  std::optional<std::string> read_user{};
  std::optional<std::string> read_pass{};
  std::optional<std::string> token_signing_key{};
};

bool pair_configured(const std::optional<std::string>& user, const std::optional<std::string>& pass);

struct BasicCredential {
  std::string user;
  std::string password;
  bool operator==(const BasicCredential&) const = default;
};

// The first Authorization value when it is visible ASCII (tab allowed), starts
// with exactly "Basic " and the rest is canonical padded base64 of UTF-8 text.
// Split at the first ':'; without one the password is empty.
std::optional<BasicCredential> parse_basic_auth(const http::Headers& headers);

// Success when the request's Basic user name is `user` (or `user` followed by
// '+' and anything) and its password is `password`. The passwords are compared
// as SHA-256 digests in constant time, so neither the configured password's
// length nor its bytes show in the timing. Errors: "missing basic auth",
// "bad credentials"; callers use only success or failure.
[[nodiscard]] Result<void> check_basic_credential(const http::Headers& headers, std::string_view user,
                                                  std::string_view password);

// The sub-address of the Basic user name: the text after its first '+', or the
// whole name; 1 to 64 of ASCII letters, digits, '-', '.', '_'. The credential
// itself is not checked.
std::optional<std::string> client_tag(const http::Headers& headers);

// The admin user name at start-up: "admin" when a password is set and the name
// is absent or empty; otherwise the name unchanged.
std::optional<std::string> resolve_credential_user(const std::optional<std::string>& user,
                                                   const std::optional<std::string>& pass);

// The refusal of a half-configured pair: "{label} username is set but its
// password is empty/unset" or "{label} password is set but its username is
// empty/unset"; none for a whole or an empty pair.
std::optional<std::string> check_credential_pair(std::string_view label, const std::optional<std::string>& user,
                                                 const std::optional<std::string>& pass);

// Start-up: fills the default admin user name, then refuses the first
// half-configured pair (admin, uploader, read) with its message and the advice
// to configure both halves or neither.
[[nodiscard]] Result<void> settle_credentials(Credentials& credentials);

// A gate's refusal: the status and the text the caller answers with.
struct Refusal {
  unsigned status;
  std::string_view message;
  bool operator==(const Refusal&) const = default;
};

// The gates over one fixed set of credentials. Thread-safe: everything is
// read-only after construction. The clock decides token expiry and must
// outlive the gates.
class AccessGates {
 public:
  explicit AccessGates(Credentials credentials, const platform::Clock& clock = platform::real_clock());

  const Credentials& credentials() const { return credentials_; }
  bool read_pair_configured() const;
  bool uploader_pair_configured() const;
  bool admin_pair_configured() const;

  // The role of a valid token presented as the password of the user name
  // "__token__" (optionally "__token__+tag"); none without a signing key.
  std::optional<Role> verify_token_credential(const http::Headers& headers) const;

  // Reads are public unless the read pair is configured; then the read,
  // uploader and admin credentials and every valid token read.
  bool may_read(const http::Headers& headers) const;
  // The uploader or admin credential, or an uploader or admin token; false on
  // a server with neither pair configured, whatever the request carries.
  bool may_upload(const http::Headers& headers) const;
  // The admin credential or an admin token; false without an admin pair.
  bool is_admin_caller(const http::Headers& headers) const;
  // None: proceed. 403 "This operation is disabled (no admin credential
  // configured)" without an admin pair; 403 "Admin credential required" to a
  // valid credential or token without admin rights; 401 "Admin credential
  // required" to anything else.
  std::optional<Refusal> require_admin(const http::Headers& headers) const;
  // The request proves who it is: it matches a configured pair (read, uploader or
  // admin) or carries a valid token. A gate that refuses such a caller answers 403,
  // not 401, so that it never counts as a failed login.
  bool presents_valid_credential(const http::Headers& headers) const;
  // True when neither the uploader nor the admin pair is configured.
  bool is_read_only() const;

 private:
  Credentials credentials_;
  const platform::Clock* clock_;
};

// The read gate's refusal: 401, the body "Unauthorized", no header of its own.
http::Response unauthorized_response();
// A refusal as an answer: its status, "text/plain; charset=utf-8", the message.
http::Response refusal_response(const Refusal& refusal);

// Layer: a 401 without `www-authenticate` leaves with the Basic challenge of
// realm "Marlith"; a challenge set by the handler is kept.
boost::asio::awaitable<http::Response> challenge_basic_auth(http::Request& request, http::Next next);

}  // namespace marlith
