// hmac.cpp: HMAC-SHA256 through OpenSSL's one-shot HMAC.
#include "platform/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace marlith::platform {
namespace {

// OpenSSL wants non-null pointers even for empty input.
const unsigned char* bytes_of(std::string_view s) {
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Mac256 hmac_sha256(std::string_view key, std::string_view message) {
  // A key longer than the 64-byte block stands for its digest (RFC 2104);
  // doing it here keeps the length within OpenSSL's int.
  std::array<unsigned char, 32> key_digest{};
  if (key.size() > 64) {
    unsigned int n = 0;
    if (EVP_Digest(key.data(), key.size(), key_digest.data(), &n, EVP_sha256(), nullptr) != 1) std::abort();
    key = std::string_view(reinterpret_cast<const char*>(key_digest.data()), key_digest.size());
  }
  Mac256 mac{};
  unsigned int length = 0;
  const unsigned char* result = HMAC(EVP_sha256(), bytes_of(key), static_cast<int>(key.size()), bytes_of(message),
                                     message.size(), mac.data(), &length);
  // Only an allocation failure inside OpenSSL gets here; there is no MAC to give.
  if (result == nullptr || length != mac.size()) std::abort();
  return mac;
}

}  // namespace marlith::platform
