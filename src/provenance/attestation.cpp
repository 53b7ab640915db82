// attestation.cpp: log entry checks, the bundle walk and the provenance summary.
#include "provenance/attestation.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <charconv>

#include "model/coremeta.hpp"
#include "platform/ascii.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/exception_text.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace marlith::provenance {

namespace json = platform::json;

namespace {

// Decides whether a provenance document proves who signed a file, and gathers what the document
// merely claims. verify_provenance runs verify_provenance_task on the blocking pool; that reads
// the publisher fields, then calls verify_attestations, which passes each bundle's list to
// verify_bundle and from there each attestation to verify_one. An attestation counts only when its
// statement, certificate, signature and log entry agree with each other, judged at the one time
// the log entry gives. The attestation budget is the state the bundles share. Malformed JSON or
// base64 ends a check with a plain "no".
constexpr std::string_view kProvenanceTarget = "marlith::provenance";
constexpr std::string_view kPayloadType = "application/vnd.in-toto+json";

// Takes and returns an optional so that lookups can be nested: a missing key or a non-object at
// any depth comes out as none, and callers test only the final result.
std::optional<json::Value> member(std::optional<json::Value> v, std::string_view key) {
  if (!v || !v->is_object()) return std::nullopt;
  return v->find(key);
}

std::optional<std::string_view> text_at(std::optional<json::Value> v, std::string_view key) {
  auto m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

std::optional<json::Document> parse_json(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The DER of the one CERTIFICATE block of a PEM document.
std::optional<std::string> pem_certificate_der(std::string_view pem) {
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free_all);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On success OpenSSL allocates the name, header and data and the caller must free all three, so
  // the type check below sets `out` instead of returning early.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  std::optional<std::string> out;
  if (std::string_view(name) == "CERTIFICATE")
    out = std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

// The publisher text rule: a JSON text, controls stripped, white space trimmed, not empty.
std::optional<std::string> publisher_text(std::optional<json::Value> v, std::string_view key) {
  auto t = text_at(v, key);
  if (!t) return std::nullopt;
  // Controls go before the trim, so white space that stood behind a leading or trailing control
  // character is trimmed too. The result is copied because `trimmed` points into the local
  // `cleaned`.
  std::string cleaned = strip_control_chars(*t);
  std::string_view trimmed = platform::trim_unicode_white_space(cleaned);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::int64_t> json_integer(json::Value v) {
  if (v.kind() == json::Kind::Int64) return v.as_int64();
  if (v.kind() == json::Kind::Uint64) {
    auto u = v.as_uint64();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = platform::trim_unicode_white_space(v.as_string());
  bool negative = false;
  // One sign at most is removed; a second one then fails the digit test, so "+-5" gives none, as
  // does a lone "-".
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  // The text is all digits by now, so what can still fail here is a value too large for 64
  // unsigned bits.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  // The negative range reaches one further than the positive: "-9223372036854775808" has a
  // magnitude of kMax + 1, which cannot be negated as a signed value, so it is returned directly.
  // The same digits without the minus sign give none.
  if (magnitude == kMax + 1) return INT64_MIN;
  std::int64_t value = -static_cast<std::int64_t>(magnitude);
  return value;
}

bool statement_subject_matches(std::string_view statement, std::string_view expected) {
  auto doc = parse_json(statement);
  if (!doc) return false;
  auto subject = member(doc->root(), "subject");
  if (!subject || !subject->is_array()) return false;
  // One matching subject is enough, and elements without a text sha256 are passed over. Only the
  // statement's side is trimmed here, so `expected` must arrive trimmed; the hex case may differ.
  for (json::Value e : subject->elements()) {
    auto sha = text_at(member(e, "digest"), "sha256");
    if (sha && platform::ascii::iequals(platform::trim_unicode_white_space(*sha), expected)) return true;
  }
  return false;
}

// Builds the bytes the envelope signature covers. Each part is preceded by its length in bytes, so
// the boundary between type and statement is unambiguous: the statement {} gives "DSSEv1 28
// application/vnd.in-toto+json 2 {}". A changed space or length makes the signature check fail.
std::string dsse_pae(std::string_view statement) {
  return fmt::format("DSSEv1 {} {} {} ", kPayloadType.size(), kPayloadType, statement.size()) + std::string(statement);
}

namespace {

// The certificate encoded again from what OpenSSL decoded.
std::optional<std::string> reencoded(const Certificate& cert) {
  unsigned char* out = nullptr;
  // With a null `out`, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free once copied.
  int n = i2d_X509(cert.get(), &out);
  if (n <= 0) return std::nullopt;
  std::string der_bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der_bytes;
}

}  // namespace

bool signature_entry_matches(json::Value element, std::string_view signature_b64, std::string_view certificate_der,
                             const Certificate* leaf) {
  auto sig = text_at(element, "signature");
  // The signatures are compared as base64 text, so `signature_b64` must be the encoder's own
  // output, as parse_log_entry_body passes it.
  if (!sig || platform::trim_unicode_white_space(*sig) != signature_b64) return false;
  auto verifier = text_at(element, "verifier");
  if (!verifier) return false;
  auto pem = decode_base64_text(*verifier);
  if (!pem) return false;
  auto der_bytes = pem_certificate_der(*pem);
  if (!der_bytes) return false;
  // The very bytes the leaf was decoded from decode to the leaf: no second decoding.
  if (leaf && *der_bytes == leaf->der()) return reencoded(*leaf) == certificate_der;
  // Other verifier bytes are decoded and encoded again; the comparison is between encodings, so
  // the entry matches only if its certificate encodes to exactly `certificate_der`.
  auto cert = Certificate::parse(*der_bytes);
  return cert && reencoded(*cert) == certificate_der;
}

// Ties the log entry to this attestation: the logged payload hash must be the SHA-256 of the
// statement, and one logged signature must carry both this signature and this certificate. It does
// not show that the log vouched for the entry; verify_signed_entry_timestamp does that.
bool parse_log_entry_body(json::Value entry, std::string_view certificate_der, std::string_view statement,
                          std::string_view signature, const Certificate* leaf) {
  auto body_text = text_at(entry, "canonicalizedBody");
  if (!body_text) return false;
  auto body_bytes = decode_base64_text(*body_text);
  if (!body_bytes) return false;
  auto body = parse_json(*body_bytes);
  if (!body) return false;
  auto spec = member(body->root(), "spec");
  if (!spec) return false;
  auto hash = text_at(member(spec, "payloadHash"), "value");
  std::string want = platform::crypto::hex_lower(platform::crypto::sha256(statement));
  if (!hash || !platform::ascii::iequals(*hash, want)) return false;
  std::string sig_b64 = platform::base64::encode(signature);
  auto signatures = member(spec, "signatures");
  if (!signatures || !signatures->is_array()) return false;
  for (json::Value e : signatures->elements())
    if (signature_entry_matches(e, sig_b64, certificate_der, leaf)) return true;
  return false;
}

// These are the bytes the log signed, so key order and compact form matter. `body` is the base64
// text as it stands in the entry, not its decoded content, and the log id is in hex although the
// entry carries it in base64.
std::string signed_entry_payload(std::string_view body, std::int64_t integrated_time, std::string_view log_id_hex,
                                 std::int64_t log_index) {
  json::Writer w;
  w.begin_object();
  w.key("body").string(body);
  w.key("integratedTime").integer(integrated_time);
  w.key("logID").string(log_id_hex);
  w.key("logIndex").integer(log_index);
  w.end_object();
  return std::move(w).take();
}

bool verify_signed_entry_timestamp(json::Value entry, const std::vector<TlogKey>& tlogs, std::int64_t t) {
  auto set_text = text_at(member(entry, "inclusionPromise"), "signedEntryTimestamp");
  if (!set_text) return false;
  auto signature = decode_base64_text(*set_text);
  if (!signature) return false;
  auto body = text_at(entry, "canonicalizedBody");
  if (!body) return false;
  auto index_value = member(entry, "logIndex");
  if (!index_value) return false;
  auto log_index = json_integer(*index_value);
  if (!log_index) return false;
  auto key_id_text = text_at(member(entry, "logId"), "keyId");
  if (!key_id_text) return false;
  auto key_id = decode_base64_text(*key_id_text);
  if (!key_id) return false;
  // The time `t` is part of the signed message, so a signature that verifies also confirms the
  // time the caller used for its other checks.
  const std::string message = signed_entry_payload(*body, t, platform::crypto::hex_lower(*key_id), *log_index);
  for (const auto& key : tlogs) {
    auto id = decode_base64_text(key.key_id);
    // Key ids are compared as decoded bytes. A key that has another id, was not valid at `t` or
    // cannot be decoded is skipped rather than ending the search, since a later key may still fit.
    if (!id || *id != *key_id) continue;
    if (!valid_for_contains(key.valid_for, t)) continue;
    auto spki = decode_base64_text(key.raw_bytes);
    if (!spki) continue;
    // A key type other than the two below leaves `ok` false, so the key counts as no match.
    bool ok = false;
    if (key.key_details == "PKIX_ED25519") ok = verify_ed25519_with_root_key(*spki, message, *signature);
    else if (key.key_details == "PKIX_ECDSA_P256_SHA_256") ok = verify_ecdsa_with_root_key(*spki, message, *signature);
    if (ok) return true;
  }
  return false;
}

namespace {

// Every check of one attestation, in order; the signer when all pass.
std::optional<SignerIdentity> verify_one(json::Value att, std::string_view expected, const TrustedRoot& root) {
  // Everything is decoded before the first signature check, so an incomplete attestation is
  // rejected without that cost.
  if (!att.is_object()) return std::nullopt;
  auto material = att.find("verification_material");
  auto envelope = att.find("envelope");
  if (!material || !envelope) return std::nullopt;
  auto cert_text = text_at(material, "certificate");
  if (!cert_text) return std::nullopt;
  auto cert_der = decode_base64_text(*cert_text);
  auto statement_text = text_at(envelope, "statement");
  if (!cert_der || !statement_text) return std::nullopt;
  auto statement = decode_base64_text(*statement_text);
  auto signature_text = text_at(envelope, "signature");
  if (!statement || !signature_text) return std::nullopt;
  auto signature = decode_base64_text(*signature_text);
  if (!signature) return std::nullopt;
  auto cert = Certificate::parse(*cert_der);
  if (!cert) return std::nullopt;
  auto entries = member(material, "transparency_entries");
  // Only the first log entry is considered; further ones are ignored even if the first fails.
  if (!entries || !entries->is_array() || entries->size() == 0) return std::nullopt;
  json::Value entry = entries->element(0);
  auto time_value = member(entry, "integratedTime");
  if (!time_value) return std::nullopt;
  auto t = json_integer(*time_value);
  if (!t) return std::nullopt;

  if (!statement_subject_matches(*statement, expected)) return std::nullopt;
  // `t` comes from the entry and is not yet confirmed at this point. That is acceptable only
  // because no signer is returned until verify_signed_entry_timestamp has accepted the same `t`
  // below. The issuer key found here is needed for the embedded SCT check.
  auto issuer_key = verify_certificate_chain(*cert, root.certificate_authorities, *t);
  if (!issuer_key) return std::nullopt;
  if (!check_certificate_usage(*cert) || !check_embedded_sct(*cert, *issuer_key, root.ctlogs)) return std::nullopt;
  if (!verify_ecdsa_with_certificate_key(*cert, dsse_pae(*statement), *signature)) return std::nullopt;
  if (!parse_log_entry_body(entry, cert->der(), *statement, *signature, &*cert)) return std::nullopt;
  if (!verify_signed_entry_timestamp(entry, root.tlogs, *t)) return std::nullopt;
  return fulcio_identity(*cert);
}

}  // namespace

BundleOutcome verify_bundle(json::Value attestations, std::string_view expected, const TrustedRoot& root, int& budget) {
  if (!attestations.is_array()) return {};
  for (json::Value att : attestations.elements()) {
    // Failed attestations use up budget too, and the one that takes the last unit is still
    // checked. With a budget of 32 and two bundles of 20 failing attestations, the first bundle
    // uses 20 and the second stops after its 12th.
    --budget;
    if (auto signer = verify_one(att, expected, root)) return {BundleOutcome::Kind::Verified, std::move(signer)};
    if (budget <= 0) return {BundleOutcome::Kind::BudgetSpent, std::nullopt};
  }
  return {};
}

std::optional<SignerIdentity> verify_attestations(std::string_view document, std::string_view sha256,
                                                  const TrustedRoot& root) {
  if (document.size() > kMaxVerifiedDocument) return std::nullopt;
  std::string_view expected = platform::trim_unicode_white_space(sha256);
  if (expected.empty()) return std::nullopt;
  auto doc = parse_json(document);
  if (!doc) return std::nullopt;
  auto bundles = member(doc->root(), "attestation_bundles");
  if (!bundles || !bundles->is_array()) return std::nullopt;
  int budget = kAttestationBudget;
  for (json::Value bundle : bundles->elements()) {
    auto atts = member(bundle, "attestations");
    // A malformed bundle is skipped, so it does not hide a good one after it.
    if (!atts || !atts->is_array()) continue;
    auto outcome = verify_bundle(*atts, expected, root, budget);
    if (outcome.kind == BundleOutcome::Kind::Verified) return outcome.signer;
    if (outcome.kind == BundleOutcome::Kind::BudgetSpent) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<SignerIdentity> verify_attestations(std::string_view document, std::string_view sha256) {
  // The size is tested before the trusted root is requested, so an oversized document never asks
  // for it.
  if (document.size() > kMaxVerifiedDocument) return std::nullopt;
  const TrustedRoot* root = trusted_root();
  if (!root) return std::nullopt;
  return verify_attestations(document, sha256, *root);
}

// Reads what the statement says without checking any signature, so the digests are claims, not
// proof.
std::vector<std::string> statement_subject_digests(json::Value attestation) {
  std::vector<std::string> out;
  auto text = text_at(member(attestation, "envelope"), "statement");
  if (!text) return out;
  auto bytes = decode_base64_text(*text);
  if (!bytes) return out;
  auto doc = parse_json(*bytes);
  if (!doc) return out;
  auto subject = member(doc->root(), "subject");
  if (!subject || !subject->is_array()) return out;
  for (json::Value e : subject->elements()) {
    auto sha = text_at(member(e, "digest"), "sha256");
    if (!sha) continue;
    std::string_view trimmed = platform::trim_unicode_white_space(*sha);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::optional<ProvenanceView> verify_provenance_task(std::string document, std::string sha256) {
  auto doc = parse_json(document);
  if (!doc) return std::nullopt;
  auto bundles = member(doc->root(), "attestation_bundles");
  if (!bundles || !bundles->is_array() || bundles->size() == 0) return std::nullopt;

  ProvenanceView view;
  std::optional<json::Value> publisher;
  // The first bundle whose publisher has a usable kind supplies all the publisher fields; they are
  // not mixed across bundles. Without one the whole view is none.
  for (json::Value bundle : bundles->elements()) {
    auto p = member(bundle, "publisher");
    if (!p) continue;
    if (auto kind = publisher_text(p, "kind")) {
      view.kind = std::move(*kind);
      publisher = p;
      break;
    }
  }
  if (!publisher) return std::nullopt;
  std::optional<json::Value> claims = member(publisher, "claims");
  if (claims && !claims->is_object()) claims.reset();
  // Places are tried in order and the first with text left after cleaning wins: a blank "workflow"
  // in the publisher falls through to the one in the claims.
  auto first_of = [&](std::initializer_list<std::pair<std::optional<json::Value>, std::string_view>> places) {
    for (const auto& [where, key] : places)
      if (auto t = publisher_text(where, key)) return t;
    return std::optional<std::string>();
  };
  view.repository = first_of({{publisher, "repository"}, {claims, "repository"}});
  view.workflow =
      first_of({{publisher, "workflow"}, {claims, "workflow"}, {publisher, "workflow_ref"}, {claims, "workflow_ref"}});
  view.environment = first_of({{publisher, "environment"}, {claims, "environment"}});

  std::string_view expected = platform::trim_unicode_white_space(sha256);
  if (!expected.empty()) {
    for (json::Value bundle : bundles->elements()) {
      auto atts = member(bundle, "attestations");
      if (!atts || !atts->is_array()) continue;
      for (json::Value att : atts->elements()) {
        // This flag says only that some statement names the file. It can be true while `signer` is
        // empty, when no attestation verifies.
        for (const auto& d : statement_subject_digests(att))
          if (platform::ascii::iequals(d, expected)) view.names_file_digest = true;
        if (view.names_file_digest) break;
      }
      if (view.names_file_digest) break;
    }
  }
  view.signer = verify_attestations(document, sha256);
  return view;
}

boost::asio::awaitable<std::optional<ProvenanceView>> verify_provenance(std::string document, std::string sha256) {
  // Kept for the log lines in the handler, since `sha256` itself is moved into the job.
  std::string sha256_of_file = sha256;
  // A named job: g++ 12 destroys a capturing lambda written inside co_await twice.
  auto job = [document = std::move(document), sha256 = std::move(sha256)]() mutable {
    return verify_provenance_task(std::move(document), std::move(sha256));
  };
  try {
    auto view = co_await platform::run_blocking(std::move(job));
    co_return view;
  } catch (...) {
    // A task that failed on the pool leaves the page without provenance; the
    // failure itself is a fault worth a line.
    auto failure = platform::describe_exception(std::current_exception());
    if (failure.cancelled)
      platform::log::debug(kProvenanceTarget, "provenance verification cancelled", {{"sha256", sha256_of_file}});
    else
      platform::log::warn(kProvenanceTarget, "provenance verification failed; showing none",
                          {{"sha256", sha256_of_file}, {"error", failure.what}});
    co_return std::nullopt;
  }
}

}  // namespace marlith::provenance
