// trusted_root.cpp: the embedded trusted-root document and its strict reader.
#include "provenance/trusted_root.hpp"

#include <atomic>
#include <mutex>

#include "platform/json.hpp"

namespace marlith::provenance {

namespace json = platform::json;

namespace {

// Parses a JSON document of certificate authorities and log keys into a TrustedRoot, with this
// embedded text as the default input. The readers nest as the document does: parse_trusted_root
// hands each list to list_reader, which calls read_authority or read_tlog_key per element, and
// these share read_valid_for. An error in one element travels up and rejects the whole document,
// so no partly filled root is returned. trusted_root parses the embedded text on first use and
// shares that one result with later callers.
constexpr std::string_view kBuiltin =
#include "trusted_root_json.inc"
    ;

// Every record of the document is a JSON object; the reader would also take an array.
Result<void> object_only(json::Value v, std::string_view name) {
  if (!v.is_object()) return fail(json::invalid_type(v, name));
  return {};
}

Result<void> read_valid_for(json::Value v, std::optional<ValidFor>& out) {
  // An explicit null counts as no validity window, the same as leaving the key out.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (auto o = object_only(v, "struct ValidFor"); !o) return o;
  // Decoded into a local first, so out is set only after both ends have been read without error.
  ValidFor w;
  auto r = json::Record("ValidFor").optional("start", w.start).optional("end", w.end).decode(v);
  if (!r) return r;
  out = std::move(w);
  return {};
}

Result<void> read_authority(json::Value v, CertAuthority& out) {
  if (auto o = object_only(v, "struct CertAuthority"); !o) return o;
  auto read_chain = [&](json::Value chain) -> Result<void> {
    if (auto o = object_only(chain, "struct CertChain"); !o) return o;
    return json::Record("CertChain")
        .required("certificates",
                  [&](json::Value list) -> Result<void> {
                    if (!list.is_array()) return fail(json::invalid_type(list, "a sequence"));
                    for (json::Value cert : list.elements()) {
                      if (auto o = object_only(cert, "struct RawCert"); !o) return o;
                      std::string raw;
                      auto r = json::Record("RawCert").required("rawBytes", raw).decode(cert);
                      if (!r) return r;
                      // Certificates keep document order. A later failure leaves earlier ones in
                      // out, which does no harm because list_reader then drops the item.
                      out.certificates.push_back(std::move(raw));
                    }
                    return {};
                  })
        .decode(chain);
  };
  return json::Record("CertAuthority")
      .required("certChain", read_chain)
      .optional("validFor", [&](json::Value w) { return read_valid_for(w, out.valid_for); })
      .decode(v);
}

Result<void> read_tlog_key(json::Value v, TlogKey& out) {
  if (auto o = object_only(v, "struct TlogKey"); !o) return o;
  auto read_log_id = [&](json::Value id) -> Result<void> {
    if (auto o = object_only(id, "struct LogId"); !o) return o;
    return json::Record("LogId").required("keyId", out.key_id).decode(id);
  };
  auto read_public_key = [&](json::Value key) -> Result<void> {
    if (auto o = object_only(key, "struct PublicKey"); !o) return o;
    return json::Record("PublicKey")
        .required("rawBytes", out.raw_bytes)
        .optional("keyDetails", out.key_details)
        .optional("validFor", [&](json::Value w) { return read_valid_for(w, out.valid_for); })
        .decode(key);
  };
  // The validity window of a log key sits inside publicKey, whereas an authority has it beside
  // certChain.
  return json::Record("TlogKey").required("logId", read_log_id).required("publicKey", read_public_key).decode(v);
}

template <typename T, typename ReadOne>
auto list_reader(std::vector<T>& out, ReadOne read_one) {
  // read_one is captured by copy because the returned reader outlives this call's parameters; out
  // is captured by reference and must live until decoding ends.
  return [&out, read_one](json::Value list) -> Result<void> {
    if (!list.is_array()) return fail(json::invalid_type(list, "a sequence"));
    for (json::Value e : list.elements()) {
      T item;
      if (auto r = read_one(e, item); !r) return r;
      out.push_back(std::move(item));
    }
    return {};
  };
}

}  // namespace

std::string_view builtin_trusted_root_json() { return kBuiltin; }

// Malformed JSON, a root that is not an object and a bad record all give none, without a reason.
// The three lists are optional, so a bare {} is accepted and gives a root with empty lists.
std::optional<TrustedRoot> parse_trusted_root(std::string_view document) {
  auto doc = json::parse(document);
  if (!doc) return std::nullopt;
  if (!doc->root().is_object()) return std::nullopt;
  TrustedRoot root;
  auto r = json::Record("TrustedRoot")
               .optional("certificateAuthorities", list_reader(root.certificate_authorities, read_authority))
               .optional("tlogs", list_reader(root.tlogs, read_tlog_key))
               .optional("ctlogs", list_reader(root.ctlogs, read_tlog_key))
               .decode(doc->root());
  if (!r) return std::nullopt;
  return root;
}

std::optional<TrustedRoot> parse_trusted_root() { return parse_trusted_root(kBuiltin); }

namespace {
std::atomic<int> g_builtin_parses{0};
}

const TrustedRoot* trusted_root() {
  static std::once_flag once;
  static std::optional<TrustedRoot> root;
  // Concurrent first callers wait here for a single parse. A failed parse is kept too: later calls
  // return null without trying again. The pointer refers to static storage, so callers must not
  // free it.
  std::call_once(once, [] {
    // Counts just the parses started here, not direct calls of parse_trusted_root. Relaxed order
    // is enough, as no other data is published through the counter.
    g_builtin_parses.fetch_add(1, std::memory_order_relaxed);
    root = parse_trusted_root();
  });
  return root ? &*root : nullptr;
}

int builtin_trusted_root_parses() { return g_builtin_parses.load(std::memory_order_relaxed); }

}  // namespace marlith::provenance
