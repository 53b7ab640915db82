// cert_checks_test.cpp: a Sigstore-shaped PKI made with OpenSSL at test time (P-384
// root and intermediate, P-256 leaf with an embedded SCT and Fulcio extensions,
// transparency-log keys of both kinds) run through the certificate, SCT, log-entry
// and Ed25519 checks.
#include "provenance/cert_checks.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "provenance/attestation.hpp"

namespace marlith::provenance {
namespace {

namespace json = platform::json;
using platform::base64::encode;

using Key = std::shared_ptr<EVP_PKEY>;

// Both key makers hand OpenSSL's reference to a shared_ptr whose deleter is EVP_PKEY_free, so keys
// can be copied around without manual release.
Key ec_key(const char* curve) { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), EVP_PKEY_free); }
Key ed_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free); }

// With `out` null, i2d_PUBKEY allocates the buffer itself, so the bytes are copied into the string
// and the buffer goes back through OPENSSL_free. The SubjectPublicKeyInfo DER serves both as the
// key text in the trusted root and as the input that key_id hashes.
std::string spki_of(EVP_PKEY* k) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(k, &out);
  std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}

// `md` must be null for an Ed25519 key, which does its own hashing and takes no separate digest.
// EC keys are given SHA-256 or SHA-384 by the caller.
std::string sign(EVP_PKEY* k, std::string_view msg, const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, k);
  std::size_t len = 0;
  // With a null output buffer the call reports the largest length the signature can have, which
  // sizes `sig` for the second call.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(ctx);
  // A DER-encoded ECDSA signature varies in length and can come out shorter than the reported
  // maximum. Without this cut the string would end in stray zero bytes.
  sig.resize(len);
  return sig;
}

// Wraps content in one DER element with the shortest length form: 5 bytes give length 05, 200
// bytes give 81 c8, 300 bytes give 82 01 2c. Two length bytes are the most it writes, so content
// must stay below 65536 bytes. Calls nest, the inner element being the content of the outer one.
std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x100) {
    out += "\x81";
    out.push_back(static_cast<char>(n));
  } else {
    out += "\x82";
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  }
  return out + std::string(content);
}

// Writes the low `bytes` bytes of v, most significant first: be(300, 2) is 01 2c. Higher bits are
// dropped without notice, so the width has to fit the value.
std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Puts `value` into the extension as raw bytes without parsing it, which lets a test add a second
// extension with the same OID or a malformed one. `at` is the position among the extensions, and
// -1 appends.
void add_ext(X509* x, const char* oid, bool critical, std::string_view value, int at = -1) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, critical ? 1 : 0, os);
  // X509_add_ext stores its own copy, so the extension, the octet string and the OID object are
  // all still ours to free.
  X509_add_ext(x, ext, at);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(obj);
}

// Call this after X509_sign, since the encoding includes the signature as it stands at that
// moment.
std::string der_of(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}

// Returns an unsigned certificate that the caller must sign and free. Subject and issuer start out
// as the same name, which suits the self-signed root; the other certificates replace the issuer
// before they are signed.
X509* new_cert(EVP_PKEY* subject_key, const char* cn, std::int64_t not_before, std::int64_t not_after) {
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(not_after));
  X509_set_pubkey(x, subject_key);
  return x;
}

constexpr std::int64_t kT0 = 1735689600;  // 2025-01-01T00:00:00Z
// Has the form of a SHA-256 in hex. The statement names it as its subject digest and Pki::verify
// asks for the same value, so the two agree.
const std::string kFileSha(64, 'f');

// The defaults describe a leaf that passes all the checks; a test changes one field to see one
// rule refuse or accept it.
struct LeafOptions {
  // Gives the leaf a lifetime of 600 seconds starting at kT0, the bounds the window test probes to
  // the second.
  std::int64_t not_after = kT0 + 600;
  bool ca = false;
  // Added after the standard extensions, so an entry that repeats a standard OID comes as the
  // later of the two.
  std::vector<std::tuple<const char*, bool, std::string>> extra;  // oid, critical, value
  // Replaces the TLS SCT list built from one good SCT.
  std::function<std::string(const std::string& sct)> sct_list = [](const std::string& sct) {
    // `sct` already starts with its own two-byte length. The list puts a second length over the
    // whole: an SCT of 118 bytes arrives here as 120, and the result is 122 bytes long.
    return be(sct.size(), 2) + sct;
  };
  bool skip_key_usage = false;
  int sct_at = -1;  // where the SCT list goes among the extensions (-1: last)
};

// The whole PKI and one attestation signed by its leaf.
struct Pki {
  // Keys are held by shared pointer, so a copied Pki uses the same ones. A test can alter the
  // copy's root and still check attestations made by the first.
  Key root_key = ec_key("P-384"), inter_key = ec_key("P-384"), leaf_key = ec_key("P-256");
  Key ct_key = ec_key("P-256"), rekor_ec = ec_key("P-256"), rekor_ed = ed_key();
  std::string root_der, inter_der, leaf_der;
  TrustedRoot root;

  // The raw 32-byte SHA-256 of the key's SPKI. It is base64 in the trusted root and in the entry's
  // keyId, but hex in the payload the log signs.
  std::string key_id(EVP_PKEY* k) const {
    auto d = platform::crypto::sha256(spki_of(k));
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  }

  // Builds from the top down, because each certificate needs its issuer's name and key. The leaf
  // is signed twice: once so that the SCT can be made over its TBS, and again after the SCT list
  // has been added.
  explicit Pki(const LeafOptions& o = {}) {
    X509* r = new_cert(root_key.get(), "root", kT0 - 86400, kT0 + 86400);
    X509_sign(r, root_key.get(), EVP_sha384());
    root_der = der_of(r);
    X509* in = new_cert(inter_key.get(), "intermediate", kT0 - 86400, kT0 + 86400);
    // Replaces the self-issued name from new_cert, so that the intermediate names the root as its
    // issuer. It has to come before signing, as the signature covers the name.
    X509_set_issuer_name(in, X509_get_subject_name(r));
    X509_sign(in, root_key.get(), EVP_sha384());
    inter_der = der_of(in);

    X509* leaf = new_cert(leaf_key.get(), "", kT0, o.not_after);
    X509_set_issuer_name(leaf, X509_get_subject_name(in));
    // A BIT STRING with 7 unused bits and the value 80: just bit 0, digitalSignature, is set.
    if (!o.skip_key_usage) add_ext(leaf, "2.5.29.15", true, tlv(0x03, std::string("\x07\x80", 2)));
    // The OID bytes spell 1.3.6.1.5.5.7.3.3, codeSigning; 2b packs the first two arcs as 40 * 1 +
    // 3.
    add_ext(leaf, "2.5.29.37", false, tlv(0x30, tlv(0x06, "\x2b\x06\x01\x05\x05\x07\x03\x03")));
    // DER leaves out a field that equals its default, so an empty SEQUENCE is how cA FALSE is
    // written.
    add_ext(leaf, "2.5.29.19", true, o.ca ? tlv(0x30, std::string("\x01\x01\xff", 3)) : tlv(0x30, ""));
    // Three kinds of name share the extension: DNS (82), URI (86) and e-mail (81). The expected
    // identity holds the URI, so the reader has to pick it out by tag, not by position.
    add_ext(leaf, "2.5.29.17", true,
            tlv(0x30, tlv(0x82, "dns.example") + tlv(0x86, "https://example.test/wf@refs/heads/main") +
                          tlv(0x81, "a@example.test")));
    // These two carry UTF8String values (tag 0c) and supply the second and third parts of the
    // identity the tests expect.
    add_ext(leaf, "1.3.6.1.4.1.57264.1.8", false, tlv(0x0c, "https://issuer.example"));
    add_ext(leaf, "1.3.6.1.4.1.57264.1.12", false, tlv(0x0c, "https://example.test/repo"));
    for (const auto& [oid, critical, value] : o.extra) add_ext(leaf, oid, critical, value);
    // The SCT signs the TBS as it reads without the SCT list; signing first fixes
    // the signature algorithm inside it.
    X509_sign(leaf, inter_key.get(), EVP_sha384());
    unsigned char* tbs_out = nullptr;
    // i2d_re_X509_tbs encodes the TBS afresh from the current fields instead of reusing a cached
    // encoding.
    int tbs_len = i2d_re_X509_tbs(leaf, &tbs_out);
    std::string tbs(reinterpret_cast<char*>(tbs_out), static_cast<std::size_t>(tbs_len));
    OPENSSL_free(tbs_out);
    auto issuer_hash = platform::crypto::sha256(spki_of(inter_key.get()));
    // In milliseconds, 1.999 seconds after kT0. In whole seconds that is kT0 + 1, which the CT log
    // window test relies on.
    std::uint64_t ts = static_cast<std::uint64_t>(kT0) * 1000 + 1999;
    // The RFC 6962 signing input for a precertificate: version 0, signature type 0, timestamp,
    // entry type 1, SHA-256 of the issuer's SPKI, the TBS behind a three-byte length, and a zero
    // length for the empty SCT extensions. The explicit size 2 keeps the two zero bytes, which a
    // plain C string would lose.
    std::string signed_data = std::string("\0\0", 2) + be(ts, 8) + be(1, 2) +
                              std::string(reinterpret_cast<const char*>(issuer_hash.data()), 32) + be(tbs.size(), 3) +
                              tbs + be(0, 2);
    std::string sct_sig = sign(ct_key.get(), signed_data, EVP_sha256());
    // The SCT itself: version 0, log id, the same timestamp, no extensions, then 04 03 for SHA-256
    // with ECDSA and the signature behind a two-byte length. Timestamp and extensions must match
    // the signed bytes above.
    std::string sct = std::string(1, '\0') + key_id(ct_key.get()) + be(ts, 8) + be(0, 2) + "\x04\x03" +
                      be(sct_sig.size(), 2) + sct_sig;
    // The TLS list sits in an OCTET STRING of its own inside the one every extension value has,
    // hence the extra tag 04.
    add_ext(leaf, "1.3.6.1.4.1.11129.2.4.2", false, tlv(0x04, o.sct_list(be(sct.size(), 2) + sct)), o.sct_at);
    // Signs again because the SCT list changed the TBS; the first signature no longer covers it.
    X509_sign(leaf, inter_key.get(), EVP_sha384());
    leaf_der = der_of(leaf);
    X509_free(leaf);
    X509_free(in);
    X509_free(r);

    // The chain is listed from the issuer of the leaf up to the root. Tests take certificates[0]
    // as the intermediate.
    root.certificate_authorities.push_back({{encode(inter_der), encode(root_der)}, std::nullopt});
    // The window opens a year before the SCT time and has no end.
    root.ctlogs.push_back({encode(key_id(ct_key.get())), encode(spki_of(ct_key.get())), "PKIX_ECDSA_P256_SHA_256",
                           ValidFor{"2024-01-01T00:00:00Z", std::nullopt}});
    // The EC log key is entry 0 and the Ed25519 key entry 1, an order the tests index into.
    root.tlogs.push_back(
        {encode(key_id(rekor_ec.get())), encode(spki_of(rekor_ec.get())), "PKIX_ECDSA_P256_SHA_256", std::nullopt});
    root.tlogs.push_back(
        {encode(key_id(rekor_ed.get())), encode(spki_of(rekor_ed.get())), "PKIX_ED25519", std::nullopt});
  }

  // Dereferences the parse result unchecked, so leaf_der must hold a certificate that parses.
  Certificate leaf() const { return *Certificate::parse(leaf_der); }

  // One attestation; the log entry is signed by `log_key`.
  std::string attestation(EVP_PKEY* log_key, std::int64_t t = kT0 + 60) const {
    // The statement carries just what ties it to the file, the subject's SHA-256.
    std::string statement = R"({"subject":[{"digest":{"sha256":")" + kFileSha + R"("}}]})";
    // The signature covers the DSSE pre-authentication encoding of the statement, not the bare
    // JSON.
    std::string sig = sign(leaf_key.get(), dsse_pae(statement), EVP_sha256());
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local one.
    const auto* der_p = reinterpret_cast<const unsigned char*>(leaf_der.data());
    X509* x = d2i_X509(nullptr, &der_p, static_cast<long>(leaf_der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* pem_data = nullptr;
    long pem_len = BIO_get_mem_data(bio, &pem_data);
    // pem_data points into the BIO's own buffer, so the text must be copied before BIO_free.
    std::string pem(pem_data, static_cast<std::size_t>(pem_len));
    BIO_free(bio);
    X509_free(x);
    // The log entry's body repeats the statement's hash, the signature and the certificate as PEM.
    // It has to agree with the envelope and the certificate written further down.
    json::Writer body;
    body.begin_object().key("spec").begin_object();
    body.key("payloadHash")
        .begin_object()
        .key("value")
        .string(platform::crypto::hex_lower(platform::crypto::sha256(statement)))
        .end_object();
    body.key("signatures").begin_array().begin_object().key("signature").string(encode(sig));
    body.key("verifier").string(encode(pem)).end_object().end_array();
    body.end_object().end_object();
    std::string canonical = encode(body.str());
    std::string id = key_id(log_key);
    bool ed = EVP_PKEY_get_base_id(log_key) == EVP_PKEY_ED25519;
    // The log signs the base64 body, the time, its id in hex and the index 42. The JSON below has
    // to state the same four values, though there the id is base64 and the index a string.
    std::string set = sign(log_key, signed_entry_payload(canonical, t, platform::crypto::hex_lower(id), 42),
                           ed ? nullptr : EVP_sha256());
    json::Writer w;
    w.begin_object();
    w.key("verification_material").begin_object().key("certificate").string(encode(leaf_der));
    w.key("transparency_entries").begin_array().begin_object();
    w.key("canonicalizedBody").string(canonical).key("integratedTime").integer(t);
    w.key("logId").begin_object().key("keyId").string(encode(id)).end_object();
    w.key("logIndex").string("42");
    w.key("inclusionPromise").begin_object().key("signedEntryTimestamp").string(encode(set)).end_object();
    w.end_object().end_array().end_object();
    w.key("envelope").begin_object().key("statement").string(encode(statement)).key("signature").string(encode(sig));
    w.end_object().end_object();
    return std::move(w).take();
  }

  // Splices `att` in as text without parsing it, so a damaged attestation reaches
  // verify_attestations exactly as the test made it.
  std::optional<SignerIdentity> verify(const std::string& att) const {
    return verify_attestations(R"({"attestation_bundles":[{"attestations":[)" + att + "]}]}", kFileSha, root);
  }
};

TEST(CertChecks, MadeUpPkiVerifiesWithBothLogKeyKinds) {
  Pki pki;
  auto leaf = pki.leaf();
  auto issuer = verify_certificate_chain(leaf, pki.root.certificate_authorities, kT0 + 60);
  ASSERT_TRUE(issuer);
  EXPECT_TRUE(check_certificate_usage(leaf));
  EXPECT_TRUE(check_embedded_sct(leaf, *issuer, pki.root.ctlogs));
  SignerIdentity want{"https://example.test/wf@refs/heads/main", "https://issuer.example", "https://example.test/repo"};
  EXPECT_EQ(fulcio_identity(leaf), want);
  EXPECT_EQ(pki.verify(pki.attestation(pki.rekor_ec.get())), want);
  EXPECT_EQ(pki.verify(pki.attestation(pki.rekor_ed.get())), want);
  // A log key whose keyDetails is unknown is never used.
  Pki other = pki;
  // Alters the copy alone, so `pki` goes on accepting the same Ed25519 key.
  other.root.tlogs[1].key_details = "";
  EXPECT_FALSE(other.verify(pki.attestation(pki.rekor_ed.get())));
  // An unknown key signs nothing.
  Key stranger = ed_key();
  // The stranger signs correctly, but its key id matches no entry in root.tlogs.
  EXPECT_FALSE(pki.verify(pki.attestation(stranger.get())));
}

// One field of the made-up attestation changed, with each kind of log key: no signer.
TEST(CertChecks, OneFieldCorruptionsWithBothLogKeyKinds) {
  Pki pki;
  // The text of a base64 field decoded, its byte at `at` (from the end when negative) flipped.
  auto flipped = [](std::string_view b64, int at) {
    std::string bytes = *platform::base64::decode(b64);
    // A negative `at` wraps round in unsigned arithmetic to the right index: for 10 bytes, -3
    // gives 7. Flipping after decoding keeps the text valid base64 of the same length, so the
    // refusal is not a mere decoding failure.
    bytes[at < 0 ? bytes.size() + at : static_cast<std::size_t>(at)] ^= 1;
    return encode(bytes);
  };
  for (EVP_PKEY* log_key : {pki.rekor_ec.get(), pki.rekor_ed.get()}) {
    const std::string att = pki.attestation(log_key);
    // The untouched attestation has to pass first, or every refusal below would prove nothing.
    ASSERT_TRUE(pki.verify(att));
    auto doc = json::parse(att);
    ASSERT_TRUE(doc);
    json::Value material = *doc->root().find("verification_material");
    json::Value envelope = *doc->root().find("envelope");
    json::Value entry = material.find("transparency_entries")->element(0);
    auto text = [](json::Value v, std::string_view key) { return std::string(v.find(key)->as_string()); };
    // The time is a bare integer in the JSON, so its case is built from the key and the digits
    // together.
    const std::string time = std::to_string(*json_integer(*entry.find("integratedTime")));
    struct Case {
      const char* name;
      std::string from, to;
    };
    // The offsets from the end are chosen by layout: -10 in the certificate falls in the issuer's
    // signature, and -2 in either signature falls in its last number. Offset 0 of the log id gives
    // an id that matches no trusted key.
    const Case cases[] = {
        {"statement", text(envelope, "statement"), flipped(text(envelope, "statement"), -3)},
        {"certificate", text(material, "certificate"), flipped(text(material, "certificate"), -10)},
        {"signature", text(envelope, "signature"), flipped(text(envelope, "signature"), -2)},
        {"body", text(entry, "canonicalizedBody"), flipped(text(entry, "canonicalizedBody"), -3)},
        {"entry timestamp", text(*entry.find("inclusionPromise"), "signedEntryTimestamp"),
         flipped(text(*entry.find("inclusionPromise"), "signedEntryTimestamp"), -2)},
        {"logIndex", R"("logIndex":"42")", R"("logIndex":"43")"},
        {"integratedTime", "\"integratedTime\":" + time, "\"integratedTime\":" + std::to_string(std::stoll(time) + 1)},
        {"logId", text(*entry.find("logId"), "keyId"), flipped(text(*entry.find("logId"), "keyId"), 0)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string bad = att;
      auto at = bad.find(c.from);
      // Without this a search text that does not occur would leave the attestation unchanged.
      ASSERT_NE(at, std::string::npos);
      bad.replace(at, c.from.size(), c.to);
      EXPECT_FALSE(pki.verify(bad));
    }
  }
}

// The leaf is valid from kT0 to kT0 + 600. Both ends pass and one second beyond either fails; the
// last two checks reach the upper end through the log entry's integratedTime.
TEST(CertChecks, ValidityWindowBoundsAreInclusive) {
  Pki pki;
  auto leaf = pki.leaf();
  const auto& cas = pki.root.certificate_authorities;
  EXPECT_TRUE(verify_certificate_chain(leaf, cas, kT0));
  EXPECT_TRUE(verify_certificate_chain(leaf, cas, kT0 + 600));
  EXPECT_FALSE(verify_certificate_chain(leaf, cas, kT0 + 601));
  EXPECT_FALSE(verify_certificate_chain(leaf, cas, kT0 - 1));
  EXPECT_TRUE(pki.verify(pki.attestation(pki.rekor_ec.get(), kT0 + 600)));
  EXPECT_FALSE(pki.verify(pki.attestation(pki.rekor_ec.get(), kT0 + 601)));

  // An authority outside its window, or with one undecodable certificate, is passed over.
  auto closed = cas;
  // The window ends one second before kT0, so the only authority is out of use at the time asked
  // about.
  closed[0].valid_for = ValidFor{std::nullopt, "2024-12-31T23:59:59Z"};
  EXPECT_FALSE(verify_certificate_chain(leaf, closed, kT0));
  auto broken = cas;
  // The broken authority goes in front of the good one, so the search has to go on past it.
  broken.insert(broken.begin(), CertAuthority{{cas[0].certificates[0], "not base64!"}, std::nullopt});
  EXPECT_TRUE(verify_certificate_chain(leaf, broken, kT0));
  // Removes the good authority, now at index 1. The one left still lists the genuine intermediate,
  // but its second certificate does not decode, and that rules out the whole authority.
  broken.erase(broken.begin() + 1);
  EXPECT_FALSE(verify_certificate_chain(leaf, broken, kT0));
  // The CT log's window is tested against the SCT time in whole seconds (1999 ms -> 1).
  auto ct = pki.root.ctlogs;
  ct[0].valid_for = ValidFor{std::nullopt, "2025-01-01T00:00:01Z"};
  EXPECT_TRUE(check_embedded_sct(leaf, *verify_certificate_chain(leaf, cas, kT0), ct));
  ct[0].valid_for = ValidFor{std::nullopt, "2025-01-01T00:00:00Z"};
  EXPECT_FALSE(check_embedded_sct(leaf, *verify_certificate_chain(leaf, cas, kT0), ct));
}

// Each case builds a whole PKI with one departure from the good leaf. check_certificate_usage and
// the full attestation check must then give the same answer.
TEST(CertChecks, UsageProfile) {
  struct Case {
    std::string name;
    LeafOptions options;
    bool usage;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown critical extension", {}, false});
  cases.back().options.extra.push_back({"1.2.3.4", true, tlv(0x05, "")});
  cases.push_back({"unknown non-critical extension", {}, true});
  cases.back().options.extra.push_back({"1.2.3.4", false, tlv(0x05, "")});
  cases.push_back({"cA TRUE", {}, false});
  cases.back().options.ca = true;
  cases.push_back({"no key usage", {}, false});
  cases.back().options.skip_key_usage = true;
  cases.push_back({"key usage without digitalSignature, given last", {}, false});
  // 05 20 means 5 unused bits with bit 2, keyEncipherment, set. The good key usage is still there,
  // so the certificate has two and the earlier one must not rescue it.
  cases.back().options.extra.push_back({"2.5.29.15", true, tlv(0x03, std::string("\x05\x20", 2))});
  cases.push_back({"extended key usage without codeSigning, given last", {}, false});
  // The final 01 makes this serverAuth. As with key usage, the good extension stands earlier in
  // the same certificate.
  cases.back().options.extra.push_back({"2.5.29.37", false, tlv(0x30, tlv(0x06, "\x2b\x06\x01\x05\x05\x07\x03\x01"))});
  cases.push_back({"trailing bytes after the EKU", {}, false});
  cases.back().options.extra.push_back(
      {"2.5.29.37", false, tlv(0x30, tlv(0x06, "\x2b\x06\x01\x05\x05\x07\x03\x03")) + std::string("\x00", 1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pki pki(c.options);
    EXPECT_EQ(check_certificate_usage(pki.leaf()), c.usage);
    EXPECT_EQ(pki.verify(pki.attestation(pki.rekor_ec.get())).has_value(), c.usage);
  }
}

TEST(CertChecks, DamagedSctListsFailWhole) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> list;
    bool ok;
  };
  // Each function gets one good SCT with its length in front. The truncated case declares 5 more
  // bytes than `s`, which are really present: a length of 10 and three letters, so the damage lies
  // in the inner entry and not in the outer length.
  const Case cases[] = {
      {"surplus after the list is ignored", [](const std::string& s) { return be(s.size(), 2) + s + "xyz"; }, true},
      {"good then truncated", [](const std::string& s) { return be(s.size() + 5, 2) + s + be(10, 2) + "abc"; }, false},
      {"good then zero-length", [](const std::string& s) { return be(s.size() + 2, 2) + s + be(0, 2); }, false},
      {"empty list", [](const std::string&) { return be(0, 2); }, false},
      {"declared longer than present", [](const std::string& s) { return be(s.size() + 1, 2) + s; }, false},
      {"version 1",
       [](const std::string& s) {
         std::string t = s;
         // Index 2 is the first byte after the two-byte length, the SCT's version.
         t[2] = 1;
         return be(t.size(), 2) + t;
       },
       false},
      {"good SCT after a bad signature",
       [](const std::string& s) {
         std::string bad = s;
         // The third byte from the end lies in the signature, so the entry still parses and only
         // its signature check fails.
         bad[bad.size() - 3] ^= 1;
         return be(bad.size() + s.size(), 2) + bad + s;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeafOptions o;
    o.sct_list = c.list;
    Pki pki(o);
    auto leaf = pki.leaf();
    auto issuer = verify_certificate_chain(leaf, pki.root.certificate_authorities, kT0);
    // The leaf is signed over whatever list it holds, so a damaged list must leave the chain
    // intact and fail in the SCT check alone.
    ASSERT_TRUE(issuer);
    EXPECT_EQ(check_embedded_sct(leaf, *issuer, pki.root.ctlogs), c.ok);
  }
}

// The SCT signs the TBS without its list wherever the list stands among the extensions.
TEST(CertChecks, SctListInAnyPlace) {
  // The leaf has six other extensions: 0 puts the list first, 3 just before the subject
  // alternative names, and -1 last.
  for (int at : {0, 3, -1}) {
    SCOPED_TRACE(at);
    LeafOptions o;
    o.sct_at = at;
    Pki pki(o);
    auto leaf = pki.leaf();
    auto issuer = verify_certificate_chain(leaf, pki.root.certificate_authorities, kT0);
    ASSERT_TRUE(issuer);
    EXPECT_TRUE(check_embedded_sct(leaf, *issuer, pki.root.ctlogs));
    EXPECT_TRUE(pki.verify(pki.attestation(pki.rekor_ed.get())));
  }
}

TEST(CertChecks, StrictEd25519) {
  Key k = ed_key();
  std::string spki = spki_of(k.get());
  std::string sig = sign(k.get(), "message", nullptr);
  ASSERT_TRUE(verify_ed25519_signature(spki, "message", sig));
  EXPECT_FALSE(verify_ed25519_signature(spki, "messagf", sig));
  // An Ed25519 signature is 64 bytes, so this one is a byte short and the next a byte long.
  EXPECT_FALSE(verify_ed25519_signature(spki, "message", sig.substr(0, 63)));
  EXPECT_FALSE(verify_ed25519_signature(spki, "message", sig + "x"));
  // S + L: the same point for a lax verifier, refused here.
  static const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string big = sig;
  unsigned carry = 0;
  // Adds L to the second half of the signature, S, as little-endian bytes. Where f0 meets ed the
  // sum is 1dd, so dd is stored and 1 carried into the next byte.
  for (int i = 0; i < 32; ++i) {
    unsigned v = static_cast<unsigned char>(big[32 + i]) + kL[i] + carry;
    big[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  // A carry out of the top byte would mean the sum did not fit in 32 bytes and `big` was not S +
  // L.
  if (carry == 0) {
    EXPECT_FALSE(verify_ed25519_signature(spki, "message", big));
  }
  // Small-order public key (the identity) and small-order R.
  std::string identity(32, '\0');
  // The encoding is the y coordinate in little-endian order, and the identity point has y = 1.
  identity[0] = 1;
  // An Ed25519 SPKI ends in the 32 raw key bytes, so swapping those keeps the header valid.
  std::string small_spki = spki.substr(0, spki.size() - 32) + identity;
  // With S = 0 and both R and the key equal to the identity, the verification equation holds for
  // any message. A refusal must therefore come from the small-order rule.
  std::string small_r_sig = identity + std::string(32, '\0');
  EXPECT_FALSE(verify_ed25519_signature(small_spki, "message", small_r_sig));
  EXPECT_FALSE(verify_ed25519_signature(spki, "message", small_r_sig));
  // An ECDSA key is no Ed25519 key, and the reverse.
  Key ec = ec_key("P-256");
  EXPECT_FALSE(verify_ed25519_signature(spki_of(ec.get()), "message", sig));
  EXPECT_FALSE(verify_ecdsa_signature(spki, "message", sign(ec.get(), "message", EVP_sha256())));
  // P-384 digests with SHA-384 whatever the signer claimed.
  Key p384 = ec_key("P-384");
  EXPECT_TRUE(verify_ecdsa_signature(spki_of(p384.get()), "m", sign(p384.get(), "m", EVP_sha384())));
  // The signature is genuine but made over a SHA-256 digest, so a verifier that derives SHA-384
  // from the curve has to refuse it.
  EXPECT_FALSE(verify_ecdsa_signature(spki_of(p384.get()), "m", sign(p384.get(), "m", EVP_sha256())));
}

}  // namespace
}  // namespace marlith::provenance
