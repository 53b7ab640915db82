// der.hpp: a minimal reader of DER tag-length-value items, for the few ASN.1
// structures the attestation checks read beyond what OpenSSL decodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace marlith::provenance::der {

inline constexpr unsigned char kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06,
                               kUtf8String = 0x0c, kSequence = 0x30;

struct Item {
  unsigned char tag = 0;  // single-byte tags only
  std::string_view content;
};

// Reads one item from the front of `in` and advances past it. None for a
// multi-byte tag, an indefinite or non-minimal length, or a length beyond `in`.
std::optional<Item> read(std::string_view& in);

// Exactly one item of `tag` spanning all of `in`.
std::optional<Item> read_only(std::string_view in, unsigned char tag);

}  // namespace marlith::provenance::der
