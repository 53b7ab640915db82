// attestation.hpp: PEP 740 attestation verification: the transparency-log entry
// checks, one bundle's walk under the shared budget, and the provenance document
// summary the project page shows. Pure and silent: a failure is only "no".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "provenance/cert_checks.hpp"
#include "provenance/trusted_root.hpp"

namespace marlith::provenance {

// Documents above this size are summarised but never verified.
inline constexpr std::size_t kMaxVerifiedDocument = 4 * 1024 * 1024;
// Attestations verified per document, over all its bundles.
inline constexpr int kAttestationBudget = 32;

// ---- transparency-log entry checks ----

// A JSON integer, or decimal text with an optional sign (white space trimmed), fitting 64 bits.
std::optional<std::int64_t> json_integer(platform::json::Value v);
bool statement_subject_matches(std::string_view statement, std::string_view expected_sha256);
std::string dsse_pae(std::string_view statement);
// `leaf`, when given, is the certificate decoded from `certificate_der`; a verifier
// of the same bytes is then not decoded again.
bool signature_entry_matches(platform::json::Value element, std::string_view signature_b64,
                             std::string_view certificate_der, const Certificate* leaf = nullptr);
bool parse_log_entry_body(platform::json::Value entry, std::string_view certificate_der, std::string_view statement,
                          std::string_view signature, const Certificate* leaf = nullptr);
// {"body":..,"integratedTime":..,"logID":..,"logIndex":..}, compact.
std::string signed_entry_payload(std::string_view body, std::int64_t integrated_time, std::string_view log_id_hex,
                                 std::int64_t log_index);
bool verify_signed_entry_timestamp(platform::json::Value entry, const std::vector<TlogKey>& tlogs, std::int64_t t);

// ---- bundles and documents ----

struct BundleOutcome {
  enum class Kind { Verified, BudgetSpent, ListFinished };
  Kind kind = Kind::ListFinished;
  std::optional<SignerIdentity> signer;
};

// Walks one bundle's attestations; `budget` is shared by the document's bundles.
BundleOutcome verify_bundle(platform::json::Value attestations, std::string_view expected_sha256,
                            const TrustedRoot& root, int& budget);

// The signer of the first attestation of the document that verifies for this file.
std::optional<SignerIdentity> verify_attestations(std::string_view document, std::string_view sha256,
                                                  const TrustedRoot& root);
std::optional<SignerIdentity> verify_attestations(std::string_view document, std::string_view sha256);

// The subject digests an attestation's statement names (trimmed, non-empty).
std::vector<std::string> statement_subject_digests(platform::json::Value attestation);

struct ProvenanceView {
  std::string kind;
  std::optional<std::string> repository;
  std::optional<std::string> workflow;
  std::optional<std::string> environment;
  std::optional<SignerIdentity> signer;
  bool names_file_digest = false;
  bool operator==(const ProvenanceView&) const = default;
};

// The synchronous body: what the document says and what of it is proven.
std::optional<ProvenanceView> verify_provenance_task(std::string document, std::string sha256);
// The same on the blocking pool; a failed task gives none.
[[nodiscard]] boost::asio::awaitable<std::optional<ProvenanceView>> verify_provenance(std::string document,
                                                                                      std::string sha256);

}  // namespace marlith::provenance
