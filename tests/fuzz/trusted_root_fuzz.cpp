// trusted_root_fuzz.cpp: a trusted-root document from arbitrary bytes, and the reads
// a verification makes of what it holds: validity windows at the edges of time and
// the base64 of certificates and keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "provenance/cert_checks.hpp"
#include "provenance/trusted_root.hpp"

namespace {

void windows(const std::optional<marlith::provenance::ValidFor>& w) {
  for (std::int64_t t : {std::numeric_limits<std::int64_t>::min(), std::int64_t{0}, std::int64_t{1740830407},
                         std::numeric_limits<std::int64_t>::max()})
    (void)marlith::provenance::valid_for_contains(w, t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = marlith::provenance::parse_trusted_root(text);
  if (!root) return 0;
  for (const auto& ca : root->certificate_authorities) {
    windows(ca.valid_for);
    for (const auto& c : ca.certificates) {
      auto der = marlith::provenance::decode_base64_text(c);
      if (der) (void)marlith::provenance::Certificate::parse(*der);
    }
  }
  for (const auto* logs : {&root->tlogs, &root->ctlogs})
    for (const auto& k : *logs) {
      windows(k.valid_for);
      (void)marlith::provenance::decode_base64_text(k.key_id);
      (void)marlith::provenance::decode_base64_text(k.raw_bytes);
    }
  return 0;
}
