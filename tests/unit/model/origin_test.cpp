/*
 * Pins the text form of an origin claim, which records whether a package name is mirrored, private
 * or unclaimed. Encoding writes a small JSON object holding the state and a new nonce, and
 * decoding gives back just the state. Decoding also takes a bare state word, which has no nonce.
 * The two name parsers work on the word alone and are stricter about white space than the claim
 * decoder.
 */
#include "model/origin.hpp"

#include <gtest/gtest.h>

#include <set>

namespace marlith {
namespace {

using enum OriginState;

// The fixed parts take 24 bytes and the nonce 32, so the length is 56 plus the state name: 62 for
// "mirror", 63 for "private" and 65 for "unclaimed".
TEST(OriginClaim, EncodesWithFreshNonce) {
  struct Case {
    OriginState state;
    std::size_t length;
  };
  const Case cases[] = {{Mirror, 62}, {Private, 63}, {Unclaimed, 65}};
  std::set<std::string> nonces;
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      const std::string body = encode_origin_claim(c.state);
      ASSERT_EQ(body.size(), c.length) << body;
      const std::string head = "{\"origin\":\"" + std::string(origin_state_name(c.state)) + "\",\"nonce\":\"";
      ASSERT_TRUE(body.starts_with(head)) << body;
      ASSERT_TRUE(body.ends_with("\"}")) << body;
      const std::string nonce = body.substr(head.size(), 32);
      EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
      nonces.insert(nonce);
      auto back = parse_origin_claim(body);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, c.state);
    }
  }
  // Three rounds for three states must leave nine distinct nonces, so two claims of the same state
  // still differ in their bytes.
  EXPECT_EQ(nonces.size(), 9u);
}

// After trimming, which includes Unicode spaces, a leading '{' selects the JSON form and anything
// else is read as a bare word; that is why an array is reported as an invalid state. The nonce is
// checked before the state name, so a body with both wrong reports the nonce.
TEST(OriginClaim, Decodes) {
  // Mixed case on purpose: decoding accepts hex digits in either case, although encoding writes
  // lower case.
  const std::string n = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string body;
    std::optional<OriginState> state;
    std::string_view error;
  };
  const Case cases[] = {
      {"private", Private, ""},
      {"  private \n", Private, ""},
      {"\xe3\x80\x80mirror\xc2\xa0", Mirror, ""},
      {"unclaimed", Unclaimed, ""},
      {"Private", std::nullopt, "invalid origin claim state 'Private'"},
      {"", std::nullopt, "invalid origin claim state ''"},
      {" \t\n", std::nullopt, "invalid origin claim state ''"},
      {"[\"private\"]", std::nullopt, "invalid origin claim state '[\"private\"]'"},
      {"priv\xff", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 4"},
      {"{\"origin\":\"mirror\",\"nonce\":\"" + n + "\"}", Mirror, ""},
      {" {\"nonce\":\"" + n + "\",\"x\":[1],\"origin\":\"private\"} ", Private, ""},
      {"{\"origin\":\"mirror\",\"nonce\":\"" + n.substr(1) + "\"}", std::nullopt,
       "origin claim nonce must be 128-bit hex"},
      {"{\"origin\":\"mirror\",\"nonce\":\"" + n + "0\"}", std::nullopt, "origin claim nonce must be 128-bit hex"},
      {"{\"origin\":\"mirror\",\"nonce\":\"g" + n.substr(1) + "\"}", std::nullopt,
       "origin claim nonce must be 128-bit hex"},
      {"{\"origin\":\"nope\",\"nonce\":\"xyz\"}", std::nullopt, "origin claim nonce must be 128-bit hex"},
      {"{\"origin\":\"Mirror\",\"nonce\":\"" + n + "\"}", std::nullopt, "invalid origin claim state 'Mirror'"},
      {"{\"origin\":\"mirror\"}", std::nullopt, "missing field `nonce` at line 1 column 19"},
      {"{}", std::nullopt, "missing field `origin` at line 1 column 2"},
      {"{\"origin\":\"mirror\",\"origin\":\"private\"}", std::nullopt, "duplicate field `origin` at line 1 column 27"},
      {"{\"origin\":1}", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"{\"origin\":\"mirror\",\"nonce\":\"" + n + "\"}{}", std::nullopt, "trailing characters at line 1 column 63"},
      {"{\"origin\"", std::nullopt, "EOF while parsing an object at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = parse_origin_claim(c.body);
    if (c.state) {
      // The streamed operands are evaluated only when the assertion fails, so error() is not
      // called on a successful result.
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(*r, *c.state) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
}

// Names must match exactly, with no trimming or case folding. "unclaimed" is a valid state but not
// a valid target, so the second parser refuses it with its own message.
TEST(OriginClaim, StateNamesAndTargets) {
  struct Case {
    std::string_view name;
    std::string_view state_result;  // state name or the refusal
    std::string_view target_result;
  };
  const Case cases[] = {
      {"unclaimed", "unclaimed", "cannot claim a package as unclaimed"},
      {"mirror", "mirror", "mirror"},
      {"private", "private", "private"},
      {"PRIVATE", "invalid origin claim state 'PRIVATE'", "invalid origin claim state 'PRIVATE'"},
      {" mirror", "invalid origin claim state ' mirror'", "invalid origin claim state ' mirror'"},
      {"", "invalid origin claim state ''", "invalid origin claim state ''"},
  };
  // Folds success and refusal into one string, so a single table column can hold either outcome.
  auto shown = [](const Result<OriginState>& r) {
    return r ? std::string(origin_state_name(*r)) : r.error().message();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(parse_origin_state(c.name)), c.state_result);
    EXPECT_EQ(shown(parse_claim_target(c.name)), c.target_result);
  }
}

}  // namespace
}  // namespace marlith
