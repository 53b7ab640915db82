// provenance_bench.cpp: verifying the real PEP 740 sample document, beside the five
// signature checks it rests on (certificate by the intermediate and intermediate by
// the root on P-384; SCT, envelope and log entry on P-256) done with OpenSSL alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "provenance/attestation.hpp"

namespace {

// The path is built from __FILE__, so the fixture is found relative to the source tree the program
// was compiled from, not the directory it is started in.
std::string sample() {
  auto path = std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "fixtures" / "pep740" /
              "pypi_attestations-0.0.19.tar.gz.provenance";
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_VerifyProvenanceDocument(benchmark::State& state) {
  const std::string doc = sample();
  const std::string sha = "9bb1add04b1b4e182be6b0b80931593f7a291eb49d69b4fd728a5d4cbcdc4bd3";
  // One check before timing starts, so that a document that is refused early is never reported as
  // a fast verification.
  if (!marlith::provenance::verify_attestations(doc, sha)) {
    state.SkipWithError("sample does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(marlith::provenance::verify_attestations(doc, sha));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyProvenanceDocument);

// Holds the key as a plain pointer with no destructor, so whoever calls make has to free it. The
// digest pointer belongs to OpenSSL and is not freed.
struct Signed {
  EVP_PKEY* key;
  const EVP_MD* md;
  std::string message;
  std::string signature;
};

Signed make(const char* curve, const EVP_MD* md) {
  Signed s{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), md, std::string(600, 'm'), {}};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, s.key);
  std::size_t len = 0;
  auto* msg = reinterpret_cast<const unsigned char*>(s.message.data());
  // With a null buffer this call only reports the largest possible length. An ECDSA signature is
  // DER-encoded and varies in size: for P-256 the limit is 72 bytes but a real one is often 70 or
  // 71, so the string is cut to the length the second call returns.
  EVP_DigestSign(ctx, nullptr, &len, msg, s.message.size());
  s.signature.resize(len);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(s.signature.data()), &len, msg, s.message.size());
  s.signature.resize(len);
  EVP_MD_CTX_free(ctx);
  return s;
}

// Reference: the five verifications and nothing else.
void BM_FiveSignatureChecksOpenSsl(benchmark::State& state) {
  // Keys and signatures are made before the loop, leaving only verification in the measured time.
  Signed checks[] = {make("P-384", EVP_sha384()), make("P-384", EVP_sha384()), make("P-256", EVP_sha256()),
                     make("P-256", EVP_sha256()), make("P-256", EVP_sha256())};
  for (auto _ : state) {
    for (auto& c : checks) {
      // A new context for each check, so its setup and release count as part of the cost.
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestVerifyInit(ctx, nullptr, c.md, nullptr, c.key);
      int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(c.signature.data()), c.signature.size(),
                                reinterpret_cast<const unsigned char*>(c.message.data()), c.message.size());
      benchmark::DoNotOptimize(ok);
      EVP_MD_CTX_free(ctx);
    }
  }
  // Releases the five keys that make handed over, once no iteration needs them.
  for (auto& c : checks) EVP_PKEY_free(c.key);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FiveSignatureChecksOpenSsl);

}  // namespace
