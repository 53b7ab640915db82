// sct_fuzz.cpp: a signing certificate's embedded SCT list and the checks of its
// extensions, from arbitrary bytes. The first byte chooses what the rest is: 0 an
// extension value, 1 the content of its OCTET STRING (wrapped here, so the list
// itself is reached at once), anything else a DER certificate, which OpenSSL decodes
// and our checks then read (usage, identity, SCT against no log).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "provenance/cert_checks.hpp"

namespace {

void check_list(std::string_view ext_value) {
  auto list = marlith::provenance::parse_sct_list(ext_value);
  if (!list) return;
  if (list->empty()) std::abort();
  const char* begin = ext_value.data();
  const char* end = begin + ext_value.size();
  for (const auto& sct : *list) {
    if (sct.log_id.size() != 32) std::abort();
    for (std::string_view v : {sct.log_id, sct.extensions, sct.signature})
      if (v.data() < begin || v.data() + v.size() > end) std::abort();
  }
}

std::string octet_string(std::string_view content) {
  std::string out("\x04", 1);
  const std::size_t n = content.size();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 0xffff) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0: check_list(rest); break;
    case 1: check_list(octet_string(rest)); break;
    default: {
      auto cert = marlith::provenance::Certificate::parse(rest);
      if (!cert) break;
      (void)marlith::provenance::check_certificate_usage(*cert);
      (void)marlith::provenance::fulcio_identity(*cert);
      (void)marlith::provenance::certificate_public_key(*cert);
      (void)marlith::provenance::check_embedded_sct(*cert, "", {});
      break;
    }
  }
  return 0;
}
