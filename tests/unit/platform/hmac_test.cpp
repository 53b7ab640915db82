#include "platform/hmac.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace marlith::platform {
namespace {

std::string hex(const Mac256& mac) {
  std::string out;
  for (auto b : mac) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::string bytes_from(int first, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

struct Case {
  const char* name;
  std::string key;
  std::string data;
  std::string mac;  // a prefix of the hexadecimal MAC: case 5 is truncated to 128 bits
};

// RFC 4231, section 4, HMAC-SHA-256.
const Case rfc4231[] = {
    {"1", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"2 short key", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"4", bytes_from(1, 25), std::string(50, '\xcd'),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"5 truncated", std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
    {"6 key longer than a block", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"7 key and data longer than a block", std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
     "hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

TEST(HmacSha256, Rfc4231Vectors) {
  for (const auto& c : rfc4231) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
  }
}

std::string sha256_of(const std::string& s) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

TEST(HmacSha256, KeysPastOneBlockStandForTheirDigest) {
  struct KeyCase {
    std::size_t length;
    bool reduced;
  };
  for (auto [length, reduced] : {KeyCase{63, false}, KeyCase{64, false}, KeyCase{65, true}, KeyCase{200, true}}) {
    SCOPED_TRACE(length);
    std::string key(length, 'k');
    EXPECT_EQ(hmac_sha256(key, "m") == hmac_sha256(sha256_of(key), "m"), reduced);
  }
  // The empty key and the empty message are valid input.
  EXPECT_EQ(hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace marlith::platform
