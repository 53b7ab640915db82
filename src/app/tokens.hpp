// tokens.hpp: short-lived signed tokens: "marlith-", the base64url JSON claims, ".",
// the base64url HMAC-SHA256 of that payload text under the signing key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace marlith {

// Ordered by what each may do; a role's text form is its lower-case word.
enum class Role : std::uint8_t { Reader = 0, Uploader = 1, Admin = 2 };

// "reader", "uploader", "admin".
std::string_view role_name(Role role);
// Exactly one of the three words; letter case counts.
std::optional<Role> parse_role(std::string_view text);

// What a token grants. `repo`, `commit` and `user` are carried for the record;
// no check reads them. `exp` is the first second at which the token is void.
struct Claims {
  Role role = Role::Reader;
  std::optional<std::string> repo{};
  std::optional<std::string> commit{};
  std::optional<std::string> user{};
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  bool operator==(const Claims&) const = default;
};

// The compact JSON of `claims`: role, repo, commit, user, iat, exp in that
// order, absent texts left out.
std::string claims_json(const Claims& claims);

// The token text for `claims` under `key`.
[[nodiscard]] Result<std::string> sign_token(std::string_view key, const Claims& claims);

// The claims of `token` when it is well formed, carries the canonical signature
// under `key` and `now` (Unix seconds) is before its `exp`; otherwise none,
// without saying why. The signature is checked before the payload is decoded.
std::optional<Claims> verify_token(std::string_view key, std::string_view token, std::int64_t now);

}  // namespace marlith
