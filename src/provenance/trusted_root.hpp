// trusted_root.hpp: the Sigstore trusted root built into the program: its
// certificate authorities, transparency-log keys and CT-log keys, parsed once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlith::provenance {

// A validity window; texts kept as written, read when a check needs them.
struct ValidFor {
  std::optional<std::string> start;
  std::optional<std::string> end;
};

struct CertAuthority {
  std::vector<std::string> certificates;  // base64 of DER X.509, leaf's issuer first
  std::optional<ValidFor> valid_for;
};

struct TlogKey {
  std::string key_id;       // base64 of the 32-byte log id
  std::string raw_bytes;    // base64 of the DER SubjectPublicKeyInfo
  std::string key_details;  // "PKIX_ECDSA_P256_SHA_256", "PKIX_ED25519", ... ("" when absent)
  std::optional<ValidFor> valid_for;
};

struct TrustedRoot {
  std::vector<CertAuthority> certificate_authorities;
  std::vector<TlogKey> tlogs;
  std::vector<TlogKey> ctlogs;
};

// The built-in document, exactly as shipped.
std::string_view builtin_trusted_root_json();

// Reads a trusted-root document; none when it is malformed (a duplicate or missing
// required key, a wrong type, trailing text). Unknown keys are parsed and dropped.
std::optional<TrustedRoot> parse_trusted_root(std::string_view document);
// The built-in document.
std::optional<TrustedRoot> parse_trusted_root();

// The process-wide parse of the built-in document, made on the first call (threads
// racing it wait for the one parse); none when it failed, for good.
const TrustedRoot* trusted_root();
// How often this process has parsed the built-in document: 0 until the first
// verification asks for it, 1 from then on.
int builtin_trusted_root_parses();

}  // namespace marlith::provenance
