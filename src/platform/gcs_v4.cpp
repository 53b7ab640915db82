// gcs_v4.cpp: the V4 canonical request is SigV4's with Google's names; the
// signature is RSA-SHA256 over the string to sign, in lower-case hex.
#include "platform/gcs_v4.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

#include "platform/ascii.hpp"
#include "platform/crypto.hpp"

namespace marlith::platform::gcs_v4 {
// Builds a URL that carries its own RSA signature. sign_url() adds the signing parameters to the
// query, forms the canonical request, hashes it into the string to sign, and signs that through
// rsa_sha256_hex(), which turns the raw bytes from this function into hex. The signature is
// appended last, since it depends on all the rest. Both intermediate texts are returned beside the
// URL.
Result<std::string> rsa_sha256_sign(std::string_view pem, std::string_view message) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("read the service account key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return fail("the service account key is not a PEM private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Signing takes two calls: with a null output the first only reports how large the signature may
  // be, and the second writes it.
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return fail("sign with the service account key");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return fail("sign with the service account key");
  // The second call set len to the bytes really written, which may be fewer than that bound.
  sig.resize(len);
  return sig;
}

namespace {

Result<std::string> rsa_sha256_hex(std::string_view pem, std::string_view message) {
  auto sig = rsa_sha256_sign(pem, message);
  if (!sig) return fail(std::move(sig.error()));
  return crypto::hex_lower(*sig);
}

}  // namespace

Result<SignedUrl> sign_url(std::string_view scheme, sigv4::Request r, std::string_view client_email,
                           std::string_view private_key_pem, std::chrono::system_clock::time_point now,
                           std::chrono::seconds expires) {
  const std::string date = sigv4::amz_date(now);
  // The scope starts with the day alone: 20240102T030405Z gives
  // 20240102/auto/storage/goog4_request. The credential and the string to sign must carry the same
  // scope.
  const std::string scope = date.substr(0, 8) + "/auto/storage/goog4_request";
  std::vector<std::string> names{"host"};
  for (const auto& [n, v] : r.headers) {
    names.push_back(ascii::lower(n));
    // A hash given as a header replaces the request's own, so that the canonical request agrees
    // with the header.
    if (ascii::lower(n) == "x-goog-content-sha256") r.payload_hash = v;
  }
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbours, so the sort has to come first. Headers X-Goog-Meta-A and
  // Host end up as "host;x-goog-meta-a", with host named once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string signed_names;
  for (const auto& n : names) signed_names += (signed_names.empty() ? "" : ";") + n;
  r.query.emplace_back("X-Goog-Algorithm", "GOOG4-RSA-SHA256");
  r.query.emplace_back("X-Goog-Credential", std::string(client_email) + "/" + scope);
  r.query.emplace_back("X-Goog-Date", date);
  r.query.emplace_back("X-Goog-Expires", std::to_string(expires.count()));
  r.query.emplace_back("X-Goog-SignedHeaders", signed_names);
  SignedUrl out;
  // Every parameter except the signature must be in r.query by now. The same string goes into the
  // canonical request and the URL, so the query sent is the query signed.
  const std::string query = sigv4::canonical_query(r.query);
  out.canonical_request = sigv4::canonical_request(r, query);
  out.string_to_sign =
      "GOOG4-RSA-SHA256\n" + date + "\n" + scope + "\n" + crypto::hex_lower(crypto::sha256(out.canonical_request));
  auto sig = rsa_sha256_hex(private_key_pem, out.string_to_sign);
  if (!sig) return fail(std::move(sig.error()));
  out.url = std::string(scheme) + "://" + r.host + r.path + "?" + query + "&X-Goog-Signature=" + *sig;
  return out;
}

}  // namespace marlith::platform::gcs_v4
