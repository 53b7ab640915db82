// crypto.cpp: thin wrappers over OpenSSL's EVP digests, CRYPTO_memcmp and RAND_bytes.
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace marlith::platform::crypto {

namespace {

// OpenSSL loads its configuration on first use and keeps error state for the thread
// that did it. Doing that first use here, on the main thread before any pool thread
// exists, keeps that state with the thread that OpenSSL cleans up at exit.
[[maybe_unused]] const bool openssl_initialised = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

// A digest context only fails to start when memory is gone; there is no sensible
// value to hand back then.
[[noreturn]] void digest_failure(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// A function-local static keeps the digest after the first fetch, so later hashes skip the
// provider lookup and threads racing on the first call fetch it once. It is never freed, so
// contexts can use it until the process ends.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) digest_failure("SHA256 fetch");
  return md;
}

// Fetched only on first use, because a provider set-up such as FIPS may offer no MD5; a process
// that never asks for it then never aborts here.
const EVP_MD* md5_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) digest_failure("MD5 fetch");
  return md;
}

// N has to be the digest's own length, 32 for SHA-256 and 16 for MD5, because EVP_Digest writes
// that many bytes whatever the size of the array.
template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::string_view bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != N) digest_failure("digest");
  return out;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) digest_failure("SHA256 init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The source keeps a null context, which EVP_MD_CTX_free accepts; it needs a new hasher assigned
// before it can hash again.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test, a self-move would free the context and then store the same dangling pointer
  // again.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_failure("SHA256 update");
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_failure("SHA256 update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) digest_failure("SHA256 final");
  // A finalised context takes no more input until it is initialised again, so this readies it for
  // the next message.
  if (EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) digest_failure("SHA256 init");
  return out;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md5_md(), nullptr) != 1) digest_failure("MD5 init");
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

Md5::Md5(Md5&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Md5& Md5::operator=(Md5&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Md5::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_failure("MD5 update");
}

// With no update() since the last start, the result is the digest of the empty input.
Md5Digest Md5::finish() {
  Md5Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) digest_failure("MD5 final");
  if (EVP_DigestInit_ex(ctx_, md5_md(), nullptr) != 1) digest_failure("MD5 init");
  return out;
}

Sha256Digest sha256(std::string_view bytes) { return one_shot<32>(sha256_md(), bytes); }

Md5Digest md5(std::string_view bytes) { return one_shot<16>(md5_md(), bytes); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // For example, 0x3f gives '3' at position 2i and 'f' at 2i + 1.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  // Viewed as unsigned bytes: where char is signed, 0xAB would be negative and its shifted value
  // would index before the digit table.
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Unlike memcmp, this reads to the end even after a mismatch, so the time does not tell where
  // the first difference is. Two empty inputs compare equal.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  // Only 1 means success; after 0 or a negative value the contents of `out` must not be used as
  // random bytes.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail("random source failed: {}", buf);
  }
  return {};
}

}  // namespace marlith::platform::crypto
