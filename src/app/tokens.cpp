// tokens.cpp: signing and verification of tokens.
#include "app/tokens.hpp"

#include <array>
#include <span>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/hmac.hpp"
#include "platform/json.hpp"

namespace marlith {
namespace {

namespace base64 = platform::base64;
namespace json = platform::json;

// Both ends of a token's life rest on this text: sign_token puts it in front, verify_token demands
// it and strips it before looking for the dot. The signature does not cover it, since signature_of
// is given the payload text alone.
constexpr std::string_view token_prefix = "marlith-";
// Positions match the values of Role, and the casts in both directions rely on it: index 2 is
// "admin" and Role::Admin is 2. Reordering either list alone would give tokens another role.
constexpr std::array<std::string_view, 3> role_names = {"reader", "uploader", "admin"};

// Payloads are a few hundred bytes; the cap only bounds what a signed but
// oversized token could make the reader do.
constexpr json::Limits claims_limits{.max_bytes = 64 * 1024, .depth_limit = 32, .max_values = 4096};

std::string signature_of(std::string_view key, std::string_view payload) {
  platform::Mac256 mac = platform::hmac_sha256(key, payload);
  return base64::encode_url(std::span<const unsigned char>(mac.data(), mac.size()));
}

// Runs on text whose signature has already matched, yet still rejects anything that is not a JSON
// object with the expected fields. Every failure becomes none, so the caller cannot tell a bad
// role from a missing time.
std::optional<Claims> decode_claims(std::string_view text) {
  auto doc = json::parse(text, claims_limits);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  Claims claims;
  auto read_role = [&claims](json::Value v) -> Result<void> {
    auto index = json::read_variant(v, role_names);
    if (!index) return fail(std::move(index.error()));
    claims.role = static_cast<Role>(*index);
    return {};
  };
  // The required fields are the ones claims_json writes unconditionally; the optional ones may be
  // left out there, so their absence must not fail the decode.
  auto decoded = json::Record("Claims")
                     .required("role", read_role)
                     .optional("repo", claims.repo)
                     .optional("commit", claims.commit)
                     .optional("user", claims.user)
                     .required("iat", claims.iat)
                     .required("exp", claims.exp)
                     .decode(doc->root());
  if (!decoded) return std::nullopt;
  return claims;
}

}  // namespace

// Indexes the table directly, so `role` must be one of the three enumerators.
std::string_view role_name(Role role) { return role_names[static_cast<std::size_t>(role)]; }

std::optional<Role> parse_role(std::string_view text) {
  for (std::size_t i = 0; i < role_names.size(); ++i)
    if (role_names[i] == text) return static_cast<Role>(i);
  return std::nullopt;
}

std::string claims_json(const Claims& claims) {
  json::Writer w;
  w.begin_object().key("role").string(role_name(claims.role));
  if (claims.repo) w.key("repo").string(*claims.repo);
  if (claims.commit) w.key("commit").string(*claims.commit);
  if (claims.user) w.key("user").string(*claims.user);
  w.key("iat").integer(claims.iat).key("exp").integer(claims.exp).end_object();
  return std::move(w).take();
}

Result<std::string> sign_token(std::string_view key, const Claims& claims) {
  // The signature is taken over the encoded text rather than the JSON, so verification can hash
  // exactly what it received without decoding it or writing the JSON again.
  std::string payload = base64::encode_url(claims_json(claims));
  std::string signature = signature_of(key, payload);
  std::string token;
  // The 1 is for the dot: an 8-character prefix, a 120-character payload and a 43-character
  // signature reserve 172.
  token.reserve(token_prefix.size() + payload.size() + 1 + signature.size());
  token.append(token_prefix).append(payload).append(".").append(signature);
  return token;
}

std::optional<Claims> verify_token(std::string_view key, std::string_view token, std::int64_t now) {
  if (!token.starts_with(token_prefix)) return std::nullopt;
  std::string_view rest = token.substr(token_prefix.size());
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = rest.substr(0, dot);
  std::string_view signature = rest.substr(dot + 1);

  // The expected signature has a fixed length, so comparing lengths first
  // tells nothing about the key; the bytes are compared in constant time.
  std::string expected = signature_of(key, payload);
  if (!platform::crypto::constant_time_equal(signature, expected)) return std::nullopt;

  auto text = base64::decode_url(payload);
  if (!text) return std::nullopt;
  auto claims = decode_claims(*text);
  if (!claims) return std::nullopt;
  if (now >= claims->exp) return std::nullopt;
  return claims;
}

}  // namespace marlith
