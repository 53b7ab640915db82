// cert_checks.hpp: the pure checks of a Sigstore signing certificate (chain to a
// trusted authority, code-signing profile, embedded SCT, signer identity) and the
// primitives the log checks share: strict base64 text, validity windows, ECDSA
// and strict Ed25519. Every check answers yes/no or a value/nothing; none logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provenance/trusted_root.hpp"

struct x509_st;

namespace marlith::provenance {

struct SignerIdentity {
  std::string subject;
  std::string issuer;
  std::optional<std::string> source_repository;
  bool operator==(const SignerIdentity&) const = default;
};

// A decoded X.509 certificate with the DER it came from.
class Certificate {
 public:
  // None when `der` is not exactly one X.509 certificate.
  static std::optional<Certificate> parse(std::string_view der);
  x509_st* get() const { return x509_.get(); }
  const std::string& der() const { return der_; }

 private:
  struct Free {
    void operator()(x509_st* x) const;
  };
  std::unique_ptr<x509_st, Free> x509_;
  std::string der_;
};

// Surrounding Unicode white space trimmed, then standard padded base64 with
// canonical trailing bits.
std::optional<std::string> decode_base64_text(std::string_view text);

// No window: yes. Bounds inclusive, fractions dropped; a bound that is not
// RFC 3339 makes every time outside.
bool valid_for_contains(const std::optional<ValidFor>& window, std::int64_t t);

// ECDSA P-256/SHA-256 or P-384/SHA-384, the digest chosen by the key's curve.
bool verify_ecdsa_signature(std::string_view spki_der, std::string_view message, std::string_view signature_der);

// Strict Ed25519: S below the group order, neither A nor R of small order.
bool verify_ed25519_signature(std::string_view spki_der, std::string_view message, std::string_view signature);

// The same two checks with a key of the trust material (the trusted root's, or an
// authority certificate's): decoded once per distinct key and kept for the process.
bool verify_ecdsa_with_root_key(std::string_view spki_der, std::string_view message, std::string_view signature_der);
bool verify_ed25519_with_root_key(std::string_view spki_der, std::string_view message, std::string_view signature);

// verify_ecdsa_signature with the certificate's own public key, as decoded with it.
bool verify_ecdsa_with_certificate_key(const Certificate& cert, std::string_view message,
                                       std::string_view signature_der);

// The leaf's DER SubjectPublicKeyInfo; none when it cannot be encoded.
std::optional<std::string> certificate_public_key(const Certificate& cert);

// The SubjectPublicKeyInfo of the issuer (first certificate of the first authority
// that verifies the leaf at time t), or none.
std::optional<std::string> verify_certificate_chain(const Certificate& leaf,
                                                    const std::vector<CertAuthority>& authorities, std::int64_t t);

// A code-signing leaf: digitalSignature, codeSigning, not a CA, no unknown critical extension.
bool check_certificate_usage(const Certificate& leaf);

// One entry of a certificate's embedded SCT list, viewing the extension's bytes.
struct EmbeddedSct {
  std::string_view log_id;  // 32 bytes
  std::uint64_t timestamp = 0;
  std::string_view extensions;
  std::string_view signature;
};

// The TLS-encoded SCT list inside the extension's OCTET STRING; none when any
// entry is damaged.
std::optional<std::vector<EmbeddedSct>> parse_sct_list(std::string_view ext_value);

// One SCT of the leaf's embedded list verifies with a CT-log key.
bool check_embedded_sct(const Certificate& leaf, std::string_view issuer_spki_der, const std::vector<TlogKey>& ctlogs);

// Subject from the SAN (first e-mail or URI), issuer and source repository from
// the Fulcio extensions.
std::optional<SignerIdentity> fulcio_identity(const Certificate& leaf);

}  // namespace marlith::provenance
