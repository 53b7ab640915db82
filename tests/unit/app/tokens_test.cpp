/*
 * Checks that claims signed into a token come back unchanged, and that verify_token refuses tokens
 * wrong in form, signature, expiry or content. A token is the prefix marlith-, the claims as
 * base64url JSON, a dot and an HMAC-SHA256 over the encoded payload text. Where sign_token would
 * not write the JSON a test needs, signed_payload builds the same shape by hand, so that a valid
 * signature can carry it.
 */
#include "app/tokens.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/base64.hpp"
#include "platform/hmac.hpp"

namespace marlith {
namespace {

namespace base64 = platform::base64;

constexpr std::string_view key = "signing-key";

// A failed signing is reported here and yields an empty token, so the caller goes on to its own
// checks instead of reading an empty optional.
std::string sign(const Claims& c, std::string_view k = key) {
  auto t = sign_token(k, c);
  EXPECT_TRUE(t.has_value());
  return t.value_or("");
}

// A token over an arbitrary payload text, correctly signed: what a holder of
// the key could mint, used to reach the payload reader.
std::string signed_payload(std::string_view json, std::string_view k = key) {
  // The MAC covers the encoded text, not the JSON bytes, so the signature matches whatever the
  // payload decodes to.
  std::string payload = base64::encode_url(json);
  auto mac = platform::hmac_sha256(k, payload);
  return "marlith-" + payload + "." + base64::encode_url(std::span<const unsigned char>(mac.data(), mac.size()));
}

TEST(Tokens, RoleNames) {
  for (Role r : {Role::Reader, Role::Uploader, Role::Admin}) EXPECT_EQ(parse_role(role_name(r)), r);
  EXPECT_EQ(role_name(Role::Uploader), "uploader");
  // Role names match exactly: no case folding, no trimming.
  for (const char* text : {"Reader", "ADMIN", "", "admin "}) EXPECT_EQ(parse_role(text), std::nullopt) << text;
}

TEST(Tokens, ClaimsJsonKeepsOrderAndOmitsAbsentTexts) {
  struct Case {
    Claims claims;
    std::string json;
  };
  // Absent texts leave out their key rather than writing null, and iat and exp may be negative or
  // zero. The last case fixes the escaping: quote, backslash and control characters are escaped,
  // while é stays as UTF-8.
  const Case cases[] = {
      {{.role = Role::Reader, .iat = 100, .exp = 400}, R"({"role":"reader","iat":100,"exp":400})"},
      {{.role = Role::Uploader, .repo = "org/app", .iat = 1, .exp = 301},
       R"({"role":"uploader","repo":"org/app","iat":1,"exp":301})"},
      {{.role = Role::Admin, .repo = "r", .commit = "c", .user = "u", .iat = -5, .exp = 0},
       R"({"role":"admin","repo":"r","commit":"c","user":"u","iat":-5,"exp":0})"},
      {{.role = Role::Reader, .user = "a\"b\\c\n\x01é", .iat = 0, .exp = 1},
       "{\"role\":\"reader\",\"user\":\"a\\\"b\\\\c\\n\\u0001é\",\"iat\":0,\"exp\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claims_json(c.claims), c.json);
    std::string token = sign(c.claims);
    // The payload is exactly that JSON, and the signature 43 characters.
    std::string_view rest = std::string_view(token).substr(8);
    // The prefix is eight characters long, and base64url has no dot, so the first dot ends the
    // payload.
    auto dot = rest.find('.');
    EXPECT_EQ(base64::decode_url(rest.substr(0, dot)), c.json);
    EXPECT_EQ(rest.size() - dot - 1, 43u);
  }
}

TEST(Tokens, RoundTripAndExpiry) {
  const Claims claims{.role = Role::Uploader, .repo = "org/app", .commit = "abc123", .iat = 1000, .exp = 1300};
  std::string token = sign(claims);
  ASSERT_TRUE(token.starts_with("marlith-"));

  struct Case {
    std::int64_t now;
    bool valid;
  };
  // Valid up to and excluding `exp`; `iat` is never compared with the clock.
  for (auto [now, valid] :
       {Case{1000, true}, Case{1299, true}, Case{1300, false}, Case{5000, false}, Case{0, true}, Case{-100, true}}) {
    SCOPED_TRACE(now);
    auto got = verify_token(key, token, now);
    EXPECT_EQ(got.has_value(), valid);
    if (got) {
      EXPECT_EQ(*got, claims);
    }
  }
  // Another node with the same key accepts it; any other key does not.
  EXPECT_TRUE(verify_token(std::string(key), token, 1000));
  EXPECT_FALSE(verify_token("other-key", token, 1000));
  EXPECT_FALSE(verify_token("", token, 1000));
}

TEST(Tokens, AlteredOrMalformedTokensAreRefused) {
  std::string token = sign({.role = Role::Reader, .iat = 10, .exp = 1000});
  std::string_view rest = std::string_view(token).substr(8);
  std::size_t dot = rest.find('.');
  std::string payload(rest.substr(0, dot));
  std::string signature(rest.substr(dot + 1));
  // The times equal those of the real token, so just the role differs and the old signature is
  // what must fail.
  std::string admin_payload = base64::encode_url(std::string(R"({"role":"admin","iat":10,"exp":1000})"));

  // The same 32 bytes in a non-canonical form: the last symbol carries two
  // bits beyond the 256 that lenient decoders ignore.
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string sloppy = signature;
  // The 43 symbols hold 258 bits, so the last symbol's index is a multiple of four. Setting its
  // lowest bit always gives another symbol, for example A (0) becomes B (1), which a lenient
  // decoder reads as the same bytes.
  sloppy.back() = alphabet[alphabet.find(sloppy.back()) | 1];

  std::string flipped_payload = payload;
  flipped_payload[3] = flipped_payload[3] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"prefix in capitals", "MARLITH-" + payload + "." + signature},
      {"prefix alone", "marlith-"},
      {"too short for the prefix", "marlit"},
      {"no prefix", payload + "." + signature},
      {"no dot", "marlith-" + payload + signature},
      {"empty signature", "marlith-" + payload + "."},
      {"signature with a character appended", token + "A"},
      {"signature cut short", token.substr(0, token.size() - 1)},
      {"signature with a second dot", token + ".x"},
      {"signature in another encoding of its bytes", "marlith-" + payload + "." + sloppy},
      {"signature padded", token + "="},
      {"payload altered", "marlith-" + flipped_payload + "." + signature},
      {"payload swapped for a higher role", "marlith-" + admin_payload + "." + signature},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time 100 is well before the exp of 1000, so a refusal here cannot be put down to expiry.
    EXPECT_EQ(verify_token(key, c.token, 100), std::nullopt);
  }
  // The unaltered token passes at the same time, so the refusals above come from the alterations.
  EXPECT_TRUE(verify_token(key, token, 100));
}

TEST(Tokens, SignedPayloadsAreReadStrictly) {
  struct Case {
    const char* json;
    bool valid;
  };
  // Each payload gets a valid signature, so the payload reader alone decides. Numbers must be
  // written as integers: 1000.0 and 1e3 are refused despite their value, and 9223372036854775808
  // is one more than a signed 64-bit integer holds. Null counts as absent for the optional texts,
  // but a repeated key is refused rather than letting the later role win.
  const Case cases[] = {
      {R"({"role":"reader","iat":1,"exp":1000})", true},
      {R"({"exp":1000,"iat":1,"role":"admin"})", true},                         // any key order
      {R"({"role":"reader","iat":1,"exp":1000,"scope":["x"],"n":1.5})", true},  // unknown keys ignored
      {R"({"role":"reader","repo":null,"commit":null,"user":null,"iat":1,"exp":1000})", true},
      {" \t\r\n{\"role\":\"reader\",\"iat\":1,\"exp\":1000}\n ", true},
      {R"({"role":"Reader","iat":1,"exp":1000})", false},
      {R"({"role":"owner","iat":1,"exp":1000})", false},
      {R"({"iat":1,"exp":1000})", false},
      {R"({"role":"reader","exp":1000})", false},
      {R"({"role":"reader","iat":1})", false},
      {R"({"role":"reader","role":"admin","iat":1,"exp":1000})", false},
      {R"({"role":"reader","iat":1,"exp":1000.0})", false},
      {R"({"role":"reader","iat":1,"exp":1e3})", false},
      {R"({"role":"reader","iat":1,"exp":"1000"})", false},
      {R"({"role":"reader","iat":1,"exp":9223372036854775808})", false},
      {R"({"role":"reader","iat":1,"exp":1000,"repo":5})", false},
      {R"({"role":"reader","iat":1,"exp":1000} x)", false},
      {R"(["reader",1,1000])", false},
      {"{\"role\":\"reader\",\"user\":\"\xff\",\"iat\":1,\"exp\":1000}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(verify_token(key, signed_payload(c.json), 100).has_value(), c.valid);
  }
  // A payload that is not canonical base64url is refused even when signed.
  std::string padded = base64::encode_url(std::string(R"({"role":"reader","iat":1,"exp":1000})")) + "=";
  // Signed over the padded text itself, so the signature is right and the padding is what gets it
  // refused.
  auto mac = platform::hmac_sha256(key, padded);
  EXPECT_FALSE(verify_token(
      key, "marlith-" + padded + "." + base64::encode_url(std::span<const unsigned char>(mac.data(), mac.size())),
      100));
}

}  // namespace
}  // namespace marlith
