// cert_checks.cpp: certificate chain, usage, SCT and identity checks over OpenSSL 3,
// with the strictness rules OpenSSL leaves to its callers done here.
#include "provenance/cert_checks.hpp"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/time.hpp"
#include "platform/unicode.hpp"
#include "provenance/der.hpp"

namespace marlith::provenance {

namespace {

// The kOid constants are dotted text, compared with what oid_text returns. The kEnc constants
// below are the encoded bytes, compared with the content of a der::Item, so the two kinds can't be
// swapped.
constexpr std::string_view kOidSctList = "1.3.6.1.4.1.11129.2.4.2";
constexpr std::string_view kOidKeyUsage = "2.5.29.15";
constexpr std::string_view kOidSan = "2.5.29.17";
constexpr std::string_view kOidBasicConstraints = "2.5.29.19";
constexpr std::string_view kOidExtKeyUsage = "2.5.29.37";
constexpr std::string_view kOidFulcioIssuerV1 = "1.3.6.1.4.1.57264.1.1";
constexpr std::string_view kOidFulcioIssuerV2 = "1.3.6.1.4.1.57264.1.8";
constexpr std::string_view kOidFulcioSourceRepo = "1.3.6.1.4.1.57264.1.12";
// Encoded OBJECT IDENTIFIER contents (with the length given: P-384's holds a zero byte).
constexpr std::string_view kEncCodeSigning("\x2b\x06\x01\x05\x05\x07\x03\x03", 8);
constexpr std::string_view kEncEcPublicKey("\x2a\x86\x48\xce\x3d\x02\x01", 7);
constexpr std::string_view kEncP256("\x2a\x86\x48\xce\x3d\x03\x01\x07", 8);
constexpr std::string_view kEncP384("\x2b\x81\x04\x00\x22", 5);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The view borrows the ASN1_STRING's memory and is good only while the object that owns it lives.
// The length is taken from OpenSSL, so zero bytes inside the value are kept.
std::string_view bytes_of(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[128];
  // The last argument asks for dotted numbers instead of a registered name. OBJ_obj2txt returns
  // the full length even when it had to cut the text, so a result of 128 or more means truncation
  // and gives an empty string, which equals none of the kOid constants.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// One extension as the checks read it. `value` points into the certificate, so an Extension must
// not outlive the Certificate it was taken from.
struct Extension {
  std::string oid;
  bool critical = false;
  std::string_view value;
};

// The extensions in order; none when the certificate has no extensions list.
std::optional<std::vector<Extension>> extensions_of(const Certificate& cert) {
  const STACK_OF(X509_EXTENSION)* exts = X509_get0_extensions(cert.get());
  if (!exts) return std::nullopt;
  std::vector<Extension> out;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    // X509_EXTENSION_get_data gives the OCTET STRING's content, so the outer wrapper is already
    // gone when a check parses `value`.
    out.push_back({oid_text(X509_EXTENSION_get_object(ext)), X509_EXTENSION_get_critical(ext) > 0,
                   bytes_of(X509_EXTENSION_get_data(ext))});
  }
  return out;
}

std::optional<std::int64_t> asn1_seconds(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the current time,
  // which would turn a missing date into a valid one.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // struct tm counts years from 1900 and months from 0, while CivilDate takes calendar numbers:
  // tm_year 124 and tm_mon 0 become 2024 and 1.
  platform::CivilDate date{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
  return platform::days_from_civil(date) * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Both ends are inclusive. A date that can't be read makes the certificate invalid at every time.
bool valid_at(const Certificate& cert, std::int64_t t) {
  auto nb = asn1_seconds(X509_get0_notBefore(cert.get()));
  auto na = asn1_seconds(X509_get0_notAfter(cert.get()));
  return nb && na && *nb <= t && t <= *na;
}

// tbsCertificate re-encoded as DER.
std::optional<std::string> tbs_der(X509* x) {
  // With a null output pointer OpenSSL allocates the buffer itself, so the bytes are copied out
  // and the buffer goes back through OPENSSL_free, not free or delete.
  unsigned char* out = nullptr;
  int n = i2d_re_X509_tbs(x, &out);
  if (n <= 0) return std::nullopt;
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The certificate's signatureValue, when its BIT STRING has no unused bits.
std::optional<std::string> signature_value(const Certificate& cert) {
  // This walks the DER the certificate was parsed from, not the OpenSSL object. The two reads on
  // the way step over the TBS and the algorithm identifier, which leaves the signature as the last
  // item.
  std::string_view in = cert.der();
  auto outer = der::read_only(in, der::kSequence);
  if (!outer) return std::nullopt;
  std::string_view body = outer->content;
  if (!der::read(body) || !der::read(body)) return std::nullopt;
  auto sig = der::read_only(body, der::kBitString);
  // The first content byte of a BIT STRING counts the unused bits at its end. A signature is whole
  // bytes, so a count other than 0 is refused and the byte is dropped from the result.
  if (!sig || sig->content.empty() || sig->content[0] != 0) return std::nullopt;
  return std::string(sig->content.substr(1));
}

// The BIT STRING content of a SubjectPublicKeyInfo spanning all of `spki`, with
// its algorithm identifier's content.
struct Spki {
  // Both members are views into the bytes given to split_spki, so those bytes must stay alive
  // while a Spki is used.
  std::string_view algorithm;
  std::string_view key;  // without the unused-bits byte
};
std::optional<Spki> split_spki(std::string_view spki) {
  auto outer = der::read_only(spki, der::kSequence);
  if (!outer) return std::nullopt;
  std::string_view body = outer->content;
  auto alg = der::read(body);
  if (!alg || alg->tag != der::kSequence) return std::nullopt;
  auto bits = der::read_only(body, der::kBitString);
  if (!bits || bits->content.empty() || bits->content[0] != 0) return std::nullopt;
  return Spki{alg->content, bits->content.substr(1)};
}

// For ECDSA `md` is the digest; for Ed25519 it must be null, because that scheme hashes internally
// and OpenSSL refuses a separate digest.
bool digest_verify(EVP_PKEY* key, const EVP_MD* md, std::string_view message, std::string_view signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  // The result is 1 for a good signature, 0 for a bad one and may be negative on an error, so it
  // is compared with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Ed25519 encodings of the points of small order (sign bit cleared), canonical or not.
constexpr std::array<std::array<unsigned char, 32>, 7> kSmallOrder = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// The caller must pass at least 32 bytes; nothing here checks the length.
bool small_order(std::string_view point) {
  for (const auto& bad : kSmallOrder) {
    bool same = true;
    for (std::size_t i = 0; i < 31 && same; ++i) same = static_cast<unsigned char>(point[i]) == bad[i];
    // The top bit of the last byte is the sign of x and is masked off, since the table holds its
    // entries with that bit cleared. A last byte of 0xff is compared as 0x7f, so both signs of a
    // listed point are caught.
    if (same && (static_cast<unsigned char>(point[31]) & 0x7f) == bad[31]) return true;
  }
  return false;
}

// The group order L, little-endian, as Ed25519 writes S.
constexpr std::array<unsigned char, 32> kOrderL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares from byte 31 down, because the highest byte comes last in little-endian order. With a
// top byte of 0x10 in L, 0x0f answers true at once, 0x11 false, and 0x10 moves on to byte 30. The
// caller must pass 32 bytes.
bool below_order(std::string_view s) {
  for (std::size_t i = 32; i-- > 0;) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b != kOrderL[i]) return b < kOrderL[i];
  }
  // All bytes were equal, so S is L itself, which is not below the order. Without this bound, S
  // and S + L would be two signatures for the same message.
  return false;
}

bool is_utf8(std::string_view s) { return platform::is_valid_utf8(s); }

std::optional<std::string> utf8_string_extension(std::string_view value) {
  auto item = der::read_only(value, der::kUtf8String);
  if (!item || !is_utf8(item->content)) return std::nullopt;
  return std::string(item->content);
}

// Returns the first e-mail or URI in the list and passes over other kinds of name. An unreadable
// item met before it ends the search with nothing.
std::optional<std::string> san_subject(std::string_view value) {
  auto names = der::read_only(value, der::kSequence);
  if (!names) return std::nullopt;
  std::string_view body = names->content;
  while (!body.empty()) {
    auto name = der::read(body);
    if (!name) return std::nullopt;
    // [1] rfc822Name and [6] uniformResourceIdentifier, both IA5String, implicitly tagged.
    if (name->tag == 0x81 || name->tag == 0x86) return std::string(name->content);
  }
  return std::nullopt;
}

// Appends the low `bytes` bytes of v, highest first: 300 in 3 bytes is 00 01 2c. Higher bytes are
// dropped without notice, so callers must make sure that the value fits.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Does no bounds check; the caller has to know that `bytes` bytes exist from `at` on.
std::uint64_t get_be(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

}  // namespace

std::optional<std::vector<EmbeddedSct>> parse_sct_list(std::string_view ext_value) {
  // The SCT extension wraps its data in a second OCTET STRING inside the extension value, so one
  // more DER layer is opened before the TLS-style lengths begin.
  auto octets = der::read_only(ext_value, der::kOctetString);
  if (!octets || octets->content.size() < 2) return std::nullopt;
  std::string_view content = octets->content;
  std::size_t n = get_be(content, 0, 2);
  // An empty list counts as damaged, so a returned vector holds at least one entry.
  if (n == 0 || n + 2 > content.size()) return std::nullopt;
  std::string_view list = content.substr(2, n);
  std::vector<EmbeddedSct> out;
  std::size_t off = 0;
  while (off < list.size()) {
    if (list.size() - off < 2) return std::nullopt;
    std::size_t s = get_be(list, off, 2);
    // 43 bytes is the fixed head of an entry: 1 for the version, 32 for the log id, 8 for the
    // timestamp and 2 for the extensions length. Checking it here makes the fixed offsets below
    // valid and keeps `s - at` from wrapping.
    if (s == 0 || off + 2 + s > list.size() || s < 43) return std::nullopt;
    std::string_view sct = list.substr(off + 2, s);
    if (sct[0] != 0) return std::nullopt;
    EmbeddedSct e;
    e.log_id = sct.substr(1, 32);
    e.timestamp = get_be(sct, 33, 8);
    std::size_t ext_len = get_be(sct, 41, 2);
    std::size_t at = 43;
    // Compared by subtraction, so the stated length is never added to an offset before it is known
    // to fit.
    if (ext_len > s - at) return std::nullopt;
    e.extensions = sct.substr(at, ext_len);
    at += ext_len;
    if (s - at < 2) return std::nullopt;
    // In TLS numbering 4 is SHA-256 and 3 is ECDSA. An entry with another pair makes the whole
    // list unreadable; it is not skipped.
    if (static_cast<unsigned char>(sct[at]) != 4 || static_cast<unsigned char>(sct[at + 1]) != 3) return std::nullopt;
    at += 2;
    if (s - at < 2) return std::nullopt;
    std::size_t sig_len = get_be(sct, at, 2);
    at += 2;
    // The signature must fill the entry exactly. For s = 119 without extensions, 43 + 2 + 2 leaves
    // 72 bytes, and sig_len has to be 72.
    if (sig_len != s - at) return std::nullopt;
    e.signature = sct.substr(at, sig_len);
    out.push_back(e);
    off += 2 + s;
  }
  return out;
}

namespace {

// Must stay the same identifier as kOidSctList: precert_tbs compares these bytes, while
// precert_tbs_by_copy compares the text, and both have to remove the same extensions.
constexpr std::string_view kEncSctList("\x2b\x06\x01\x04\x01\xd6\x79\x02\x04\x02", 10);

// One DER item: tag, minimal length, content.
std::string der_item(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    int bytes = 0;
    for (std::size_t v = n; v; v >>= 8) ++bytes;
    out.push_back(static_cast<char>(0x80 | bytes));
    put_be(out, n, bytes);
  }
  out += content;
  return out;
}

// The same through OpenSSL: a copy of the leaf with the extensions deleted, re-encoded.
std::optional<std::string> precert_tbs_by_copy(const Certificate& leaf) {
  // Works on a duplicate, because deleting extensions from the leaf itself would change it for the
  // checks that follow.
  std::unique_ptr<X509, void (*)(X509*)> copy(X509_dup(leaf.get()), X509_free);
  if (!copy) return std::nullopt;
  // Runs from the last index to the first, so a deletion doesn't shift the extensions still to be
  // visited.
  for (int i = X509_get_ext_count(copy.get()); i-- > 0;) {
    X509_EXTENSION* ext = X509_get_ext(copy.get(), i);
    // X509_delete_ext only detaches the extension and hands it to the caller, who has to free it.
    if (oid_text(X509_EXTENSION_get_object(ext)) == kOidSctList) X509_EXTENSION_free(X509_delete_ext(copy.get(), i));
  }
  return tbs_der(copy.get());
}

// The leaf's TBS with every SCT-list extension removed, as DER. The TBS is DER,
// so dropping an extension and writing the enclosing lengths anew gives what
// re-encoding a copy without it gives, without decoding the certificate again.
// A TBS left without any extension takes the copy's way.
std::optional<std::string> precert_tbs(const Certificate& leaf) {
  auto tbs = tbs_der(leaf.get());
  if (!tbs) return std::nullopt;
  auto outer = der::read_only(*tbs, der::kSequence);
  if (!outer) return precert_tbs_by_copy(leaf);
  std::string fields;
  // Set when an extensions field has nothing left to keep. Writing it back would leave an empty
  // list in the TBS, where the copy's encoding has its own way to treat the field, so the result
  // built here is thrown away.
  bool removed_all = false;
  std::string_view body = outer->content;
  while (!body.empty()) {
    std::string_view at = body;
    auto item = der::read(body);
    if (!item) return precert_tbs_by_copy(leaf);
    // der::read has moved `body` past the item, so the difference in size is the item's full
    // length with its header: 500 bytes before and 380 after make an item of 120 bytes, copied as
    // it stands.
    std::string_view whole = at.substr(0, at.size() - body.size());
    // 0xa3 is the constructed context tag [3], which holds the extensions in a TBS. The other
    // fields pass through byte for byte.
    if (item->tag != 0xa3) {
      fields += whole;
      continue;
    }
    auto list = der::read_only(item->content, der::kSequence);
    if (!list) return precert_tbs_by_copy(leaf);
    std::string kept;
    bool any = false;
    std::string_view exts = list->content;
    while (!exts.empty()) {
      std::string_view ext_at = exts;
      auto ext = der::read(exts);
      if (!ext || ext->tag != der::kSequence) return precert_tbs_by_copy(leaf);
      std::string_view ext_body = ext->content;
      auto oid = der::read(ext_body);
      if (!oid || oid->tag != der::kOid) return precert_tbs_by_copy(leaf);
      // The entry is dropped simply by not copying it; `exts` already points at the next one.
      if (oid->content == kEncSctList) continue;
      kept += ext_at.substr(0, ext_at.size() - exts.size());
      any = true;
    }
    if (!any) removed_all = true;
    // The lengths are rebuilt from the inside out: first the list, then the [3] wrapper, and the
    // outer SEQUENCE at the end. Keeping an old length would make the signed bytes differ from
    // what the log signed.
    fields += der_item(0xa3, der_item(der::kSequence, kept));
  }
  if (removed_all) return precert_tbs_by_copy(leaf);
  return der_item(der::kSequence, fields);
}

}  // namespace

// Defined here because the header only declares x509_st and doesn't include OpenSSL.
void Certificate::Free::operator()(x509_st* x) const { X509_free(x); }

std::optional<Certificate> Certificate::parse(std::string_view der_bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(der_bytes.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der_bytes.size()));
  if (!x) return std::nullopt;
  Certificate cert;
  // Ownership is taken before the length test, so the early return below frees the X509.
  cert.x509_.reset(x);
  // d2i_X509 moves p past what it decoded. If it doesn't stop at the end of the input, bytes
  // follow the certificate and the input is refused.
  if (p != reinterpret_cast<const unsigned char*>(der_bytes.data()) + der_bytes.size()) return std::nullopt;
  cert.der_ = std::string(der_bytes);
  return cert;
}

std::optional<std::string> decode_base64_text(std::string_view text) {
  return platform::base64::decode(platform::trim_unicode_white_space(text));
}

// The two bounds are independent: a missing one leaves that side open. Times are whole seconds, so
// with an end of 12:00:00.9 a t of 12:00:00 is still inside and 12:00:01 is not.
bool valid_for_contains(const std::optional<ValidFor>& window, std::int64_t t) {
  if (!window) return true;
  if (window->start) {
    auto start = platform::parse_rfc3339(*window->start);
    if (!start || t < start->instant.seconds) return false;
  }
  if (window->end) {
    auto end = platform::parse_rfc3339(*window->end);
    if (!end) return false;
    return t <= end->instant.seconds;
  }
  return true;
}

namespace {

// A public key that passed the strict checks, with the digest its curve calls for
// (none for Ed25519).
struct VerifyKey {
  Pkey key;
  // Points to a digest object owned by OpenSSL, so it is not freed with the key.
  const EVP_MD* md = nullptr;
};

// The digest for an ECDSA SubjectPublicKeyInfo that passes the strict checks
// (P-256 or P-384, a point of the curve's size); none otherwise.
const EVP_MD* ecdsa_spki_digest(std::string_view spki_der) {
  // Reads the structure by hand before OpenSSL sees the key: the algorithm must be EC, and its
  // parameters exactly one named-curve identifier, so explicitly written curve parameters are
  // refused.
  auto spki = split_spki(spki_der);
  if (!spki) return nullptr;
  std::string_view alg = spki->algorithm;
  auto alg_oid = der::read(alg);
  if (!alg_oid || alg_oid->tag != der::kOid || alg_oid->content != kEncEcPublicKey) return nullptr;
  auto curve = der::read_only(alg, der::kOid);
  if (!curve) return nullptr;
  std::size_t coord = 0;
  const EVP_MD* md = nullptr;
  if (curve->content == kEncP256) {
    coord = 32;
    md = EVP_sha256();
  } else if (curve->content == kEncP384) {
    coord = 48;
    md = EVP_sha384();
  } else {
    return nullptr;
  }
  std::string_view point = spki->key;
  // An uncompressed point is 0x04 and two coordinates, a compressed one 0x02 or 0x03 and a single
  // coordinate. That makes 65 or 33 bytes for P-256, and 97 or 49 for P-384.
  bool sized = (point.size() == 2 * coord + 1 && point[0] == 0x04) ||
               (point.size() == coord + 1 && (point[0] == 0x02 || point[0] == 0x03));
  return sized ? md : nullptr;
}

std::optional<VerifyKey> decode_ecdsa_key(std::string_view spki_der) {
  const EVP_MD* md = ecdsa_spki_digest(spki_der);
  if (!md) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(spki_der.data());
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size())));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return std::nullopt;
  // OpenSSL checks the point is on the curve at decoding.
  return VerifyKey{std::move(key), md};
}

// OpenSSL checks that the signature is DER with r and s in 1..n-1.
bool ecdsa_verify(const VerifyKey& key, std::string_view message, std::string_view signature_der) {
  return digest_verify(key.key.get(), key.md, message, signature_der);
}

std::optional<VerifyKey> decode_ed25519_key(std::string_view spki_der) {
  auto spki = split_spki(spki_der);
  // The size test must stand before small_order, which indexes 32 bytes unchecked.
  if (!spki || spki->key.size() != 32 || small_order(spki->key)) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(spki->key.data()), spki->key.size()));
  if (!key) return std::nullopt;
  return VerifyKey{std::move(key), nullptr};
}

bool ed25519_verify(const VerifyKey& key, std::string_view message, std::string_view signature) {
  // The signature is R followed by S, 32 bytes each. The length is tested first, since below_order
  // and small_order rely on it.
  if (signature.size() != 64) return false;
  std::string_view r = signature.substr(0, 32), s = signature.substr(32);
  if (!below_order(s) || small_order(r)) return false;
  return digest_verify(key.key.get(), nullptr, message, signature);
}

// Trust material decoded once per distinct encoding and kept for the process, so
// the trusted root's few keys and certificates are not decoded on every check
// (OpenSSL's key decoding costs more than a signature check). An encoding that
// does not decode is remembered as such. The memo is bounded: past its size,
// entries are decoded for each use and not kept.
template <typename T>
class TrustMemo {
 public:
  // A null result means that the encoding doesn't decode, whether found out now or remembered, so
  // callers must test the pointer. `make` has to depend on the encoding alone, because its first
  // result serves later callers too.
  template <typename Make>
  std::shared_ptr<const T> get(std::string_view encoding, Make make) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = entries_.find(encoding); it != entries_.end()) return it->second;
    }
    // Decoding runs without the lock, so a slow one doesn't hold up other threads. Two threads may
    // therefore decode the same encoding at once.
    std::optional<T> made = make(encoding);
    std::shared_ptr<const T> value = made ? std::make_shared<const T>(std::move(*made)) : nullptr;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kEntries) return value;
    // If another thread stored this encoding in the meantime, try_emplace keeps that entry and it
    // is returned, so both threads share one object.
    return entries_.try_emplace(std::string(encoding), std::move(value)).first->second;
  }

 private:
  // Failed encodings count towards this limit as well. Entries are not evicted, so what is stored
  // stays until the process ends.
  static constexpr std::size_t kEntries = 256;
  std::mutex mutex_;
  // The transparent comparator lets `find` take a string_view without building a string for each
  // lookup.
  std::map<std::string, std::shared_ptr<const T>, std::less<>> entries_;
};

TrustMemo<VerifyKey>& ecdsa_keys() {
  static TrustMemo<VerifyKey> memo;
  return memo;
}

// Kept apart from the ECDSA memo because entries are found by encoding alone. In a shared one, a
// key that the ECDSA decoder had refused would be remembered as bad for Ed25519 too.
TrustMemo<VerifyKey>& ed25519_keys() {
  static TrustMemo<VerifyKey> memo;
  return memo;
}

// A trusted root's certificate, from its base64 text, with what the checks read of
// it encoded once: shared by every thread, it is only read (re-encoding the TBS
// writes to the certificate).
struct TrustedCert {
  Certificate cert;
  // This and the next two members may be empty without making the certificate undecodable; the
  // chain step that needs the missing one fails instead.
  std::optional<std::string> spki_der;
  std::optional<std::string> tbs;
  std::optional<std::string> signature;
};

TrustMemo<TrustedCert>& trusted_certs() {
  static TrustMemo<TrustedCert> memo;
  return memo;
}

std::optional<TrustedCert> decode_trusted_cert(std::string_view text) {
  auto bytes = decode_base64_text(text);
  if (!bytes) return std::nullopt;
  auto cert = Certificate::parse(*bytes);
  if (!cert) return std::nullopt;
  auto spki = certificate_public_key(*cert);
  // Done before the value enters the memo, while one thread alone holds the certificate. The three
  // parts are also read before `cert` is moved from in the return.
  auto tbs = tbs_der(cert->get());
  auto signature = signature_value(*cert);
  return TrustedCert{std::move(*cert), std::move(spki), std::move(tbs), std::move(signature)};
}

// A trusted certificate's signature over its re-encoded TBS checks with `issuer_spki`.
bool signed_by(const TrustedCert& c, std::string_view issuer_spki);

}  // namespace

// Decodes the key on every call and remembers nothing, so keys that don't belong to the trust
// material take no room in the memo.
bool verify_ecdsa_signature(std::string_view spki_der, std::string_view message, std::string_view signature_der) {
  auto key = decode_ecdsa_key(spki_der);
  return key && ecdsa_verify(*key, message, signature_der);
}

bool verify_ed25519_signature(std::string_view spki_der, std::string_view message, std::string_view signature) {
  auto key = decode_ed25519_key(spki_der);
  return key && ed25519_verify(*key, message, signature);
}

bool verify_ecdsa_with_certificate_key(const Certificate& cert, std::string_view message,
                                       std::string_view signature_der) {
  auto spki = certificate_public_key(cert);
  if (!spki) return false;
  // The decoded key alone isn't enough: its encoding must still pass the same curve and point-size
  // rules as a key given as DER, and that step also picks the digest.
  const EVP_MD* md = ecdsa_spki_digest(*spki);
  // The key OpenSSL decoded with the certificate: the one decoding its DER again gives.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!md || !key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  return digest_verify(key, md, message, signature_der);
}

bool verify_ecdsa_with_root_key(std::string_view spki_der, std::string_view message, std::string_view signature_der) {
  auto key = ecdsa_keys().get(spki_der, decode_ecdsa_key);
  return key && ecdsa_verify(*key, message, signature_der);
}

namespace {

// The key comes from the next certificate up, through the ECDSA memo. A link whose issuer key is
// not P-256 or P-384 fails.
bool signed_by(const TrustedCert& c, std::string_view issuer_spki) {
  return c.signature && c.tbs && verify_ecdsa_with_root_key(issuer_spki, *c.tbs, *c.signature);
}

}  // namespace

bool verify_ed25519_with_root_key(std::string_view spki_der, std::string_view message, std::string_view signature) {
  auto key = ed25519_keys().get(spki_der, decode_ed25519_key);
  return key && ed25519_verify(*key, message, signature);
}

std::optional<std::string> certificate_public_key(const Certificate& cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &out);
  if (n <= 0) return std::nullopt;
  std::string der_bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der_bytes;
}

std::optional<std::string> verify_certificate_chain(const Certificate& leaf,
                                                    const std::vector<CertAuthority>& authorities, std::int64_t t) {
  if (!valid_at(leaf, t)) return std::nullopt;
  // Although `leaf` is const here, re-encoding writes to its X509, so two threads must not check
  // the same Certificate object at once.
  auto leaf_tbs = tbs_der(leaf.get());
  auto leaf_sig = signature_value(leaf);
  if (!leaf_tbs || !leaf_sig) return std::nullopt;
  // An authority that fails at any step is passed over and the next one tried; the first that
  // passes decides the result. Its certificates must be listed from the leaf's issuer up to the
  // anchor.
  for (const auto& ca : authorities) {
    if (!valid_for_contains(ca.valid_for, t) || ca.certificates.empty()) continue;
    std::vector<std::shared_ptr<const TrustedCert>> chain;
    for (const auto& text : ca.certificates) {
      auto cert = trusted_certs().get(text, decode_trusted_cert);
      if (!cert) break;
      chain.push_back(std::move(cert));
    }
    // The loop above stops at the first certificate that doesn't decode. The shorter chain shows
    // it here, and the authority is skipped instead of being checked with a part of its
    // certificates.
    if (chain.size() != ca.certificates.size()) continue;
    bool ok = true;
    // Every certificate has to be valid at t, the anchor included.
    for (const auto& c : chain) ok = ok && valid_at(c->cert, t);
    if (!ok) continue;
    const auto& issuer_key = chain.front()->spki_der;
    if (!issuer_key || !verify_ecdsa_with_root_key(*issuer_key, *leaf_tbs, *leaf_sig)) continue;
    // The last certificate is the trust anchor as listed; its own signature is not checked.
    for (std::size_t k = 0; ok && k + 1 < chain.size(); ++k) {
      const auto& up = chain[k + 1]->spki_der;
      ok = up && signed_by(*chain[k], *up);
    }
    // issuer_key refers into `chain`; the return copies it before the chain goes away.
    if (ok) return issuer_key;
  }
  return std::nullopt;
}

bool check_certificate_usage(const Certificate& leaf) {
  auto exts = extensions_of(leaf);
  if (!exts) return false;
  // Empty until the extension is seen. The final line treats a missing extension like one without
  // the needed usage, so both have to be present.
  std::optional<bool> code_signing, digital_signature;
  for (const auto& e : *exts) {
    bool known = e.oid == kOidKeyUsage || e.oid == kOidBasicConstraints || e.oid == kOidExtKeyUsage ||
                 e.oid == kOidSan || e.oid == kOidSctList;
    // A critical extension that isn't understood must lead to refusal. One whose identifier
    // oid_text couldn't write has an empty oid and counts as unknown.
    if (e.critical && !known) return false;
    if (e.oid == kOidExtKeyUsage) {
      auto seq = der::read_only(e.value, der::kSequence);
      if (!seq) return false;
      std::string_view body = seq->content;
      bool found = false;
      while (!body.empty()) {
        auto oid = der::read(body);
        if (!oid || oid->tag != der::kOid) return false;
        // One matching purpose is enough, but the loop goes on, so a malformed item after it still
        // fails the certificate.
        found = found || oid->content == kEncCodeSigning;
      }
      code_signing = found;
    } else if (e.oid == kOidBasicConstraints) {
      auto seq = der::read_only(e.value, der::kSequence);
      if (!seq) return false;
      std::string_view body = seq->content;
      std::optional<der::Item> item;
      if (!body.empty()) {
        std::string_view peek = body;
        // Read through a copy of the view, since the CA flag is optional: if the first item is not
        // a BOOLEAN, `body` still starts at it and the length check below reads it.
        item = der::read(peek);
        if (!item) return false;
        if (item->tag == der::kBoolean) {
          body = peek;
          if (item->content.size() != 1) return false;
          auto v = static_cast<unsigned char>(item->content[0]);
          if (v != 0x00 && v != 0xff) return false;
          if (v == 0xff) return false;  // a CA certificate cannot sign attestations
        }
      }
      if (!body.empty()) {
        auto len = der::read(body);
        // The path length may take one or two bytes, which with the sign test below allows 0 to
        // 32767.
        if (!len || len->tag != der::kInteger || len->content.empty() || len->content.size() > 2) return false;
        auto b0 = static_cast<unsigned char>(len->content[0]);
        if (b0 & 0x80) return false;
        // A leading zero byte is allowed only where the next byte would otherwise look negative:
        // 00 80 is 128 and passes, 00 05 is refused because 05 alone says the same.
        if (len->content.size() == 2 && b0 == 0 && !(static_cast<unsigned char>(len->content[1]) & 0x80)) return false;
      }
      if (!body.empty()) return false;
    } else if (e.oid == kOidKeyUsage) {
      auto bits = der::read_only(e.value, der::kBitString);
      if (!bits || bits->content.empty()) return false;
      auto unused = static_cast<unsigned char>(bits->content[0]);
      std::size_t bytes = bits->content.size() - 1;
      // Key usage defines nine bits, so two bytes are the most it needs. An empty bit string can't
      // have unused bits.
      if (unused > 7 || (bytes == 0 && unused != 0) || bytes > 2) return false;
      // Bit 0, digitalSignature, is the highest bit of the first byte. The content 07 80 has 7
      // unused bits and that one bit set, so it gives true.
      digital_signature = bytes > 0 && (static_cast<unsigned char>(bits->content[1]) & 0x80);
    }
  }
  return code_signing.value_or(false) && digital_signature.value_or(false);
}

bool check_embedded_sct(const Certificate& leaf, std::string_view issuer_spki_der, const std::vector<TlogKey>& ctlogs) {
  auto exts = extensions_of(leaf);
  if (!exts) return false;
  // Points into `exts`, which must stay alive and unchanged while it is used. The first SCT list
  // found is the one checked.
  const Extension* sct_ext = nullptr;
  for (const auto& e : *exts)
    if (e.oid == kOidSctList) {
      sct_ext = &e;
      break;
    }
  if (!sct_ext) return false;
  auto scts = parse_sct_list(sct_ext->value);
  if (!scts) return false;
  auto tbs = precert_tbs(leaf);
  // The TBS length is written in 3 bytes below, so 0xffffff is the largest that fits; put_be would
  // silently cut a larger one.
  if (!tbs || tbs->size() > 0xffffff) return false;
  auto issuer_hash = platform::crypto::sha256(issuer_spki_der);
  // One good pair of SCT and log is enough. A pair that fails in any way only moves on to the
  // next, so one bad log entry doesn't spoil the check.
  for (const auto& sct : *scts) {
    for (const auto& log : ctlogs) {
      auto id = decode_base64_text(log.key_id);
      if (!id || *id != sct.log_id) continue;
      // SCT timestamps are in milliseconds and windows in seconds: 1700000000999 is checked as
      // 1700000000. The signed data below keeps the full value.
      if (!valid_for_contains(log.valid_for, static_cast<std::int64_t>(sct.timestamp / 1000))) continue;
      auto key = decode_base64_text(log.raw_bytes);
      if (!key) continue;
      // Rebuilds byte for byte what the log signed: version and signature type (both 0),
      // timestamp, entry type 1 for a precertificate, hash of the issuer's key, TBS with its
      // length, then the SCT's extensions. A change in order or width makes every signature fail.
      std::string signed_data;
      signed_data.push_back(0);
      signed_data.push_back(0);
      put_be(signed_data, sct.timestamp, 8);
      put_be(signed_data, 1, 2);
      signed_data.append(reinterpret_cast<const char*>(issuer_hash.data()), issuer_hash.size());
      put_be(signed_data, tbs->size(), 3);
      signed_data += *tbs;
      // Fits in 2 bytes, because parse_sct_list read this length from a 2-byte field.
      put_be(signed_data, sct.extensions.size(), 2);
      signed_data += sct.extensions;
      if (verify_ecdsa_with_root_key(*key, signed_data, sct.signature)) return true;
    }
  }
  return false;
}

std::optional<SignerIdentity> fulcio_identity(const Certificate& leaf) {
  auto exts = extensions_of(leaf);
  if (!exts) return std::nullopt;
  std::optional<std::string> issuer_v2, issuer_v1, repository, subject;
  for (const auto& e : *exts) {
    // The newer issuer extension and the source repository hold a DER UTF8String, while the older
    // issuer extension is the bare text, so only that one is taken without DER decoding.
    if (e.oid == kOidFulcioIssuerV2) issuer_v2 = utf8_string_extension(e.value);
    else if (e.oid == kOidFulcioIssuerV1)
      issuer_v1 = is_utf8(e.value) ? std::optional<std::string>(e.value) : std::nullopt;
    else if (e.oid == kOidFulcioSourceRepo) repository = utf8_string_extension(e.value);
    else if (e.oid == kOidSan) subject = san_subject(e.value);
  }
  if (!subject || subject->empty()) return std::nullopt;
  // Chosen after the loop, so the newer value wins whatever the order of the extensions in the
  // certificate.
  auto issuer = issuer_v2 ? issuer_v2 : issuer_v1;
  // An issuer of white space alone is refused, but an accepted one is returned untrimmed. A
  // missing repository isn't an error and stays empty in the result.
  if (!issuer || platform::trim_unicode_white_space(*issuer).empty()) return std::nullopt;
  return SignerIdentity{std::move(*subject), std::move(*issuer), std::move(repository)};
}

}  // namespace marlith::provenance
