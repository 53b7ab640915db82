// stamps_fuzz.cpp: the bucket topology stamp and the storage-format stamp from arbitrary
// bytes. A topology stamp that reads must survive its own encoding and pass the check
// against the identities and fingerprint it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)marlith::parse_format_stamp(text);
  auto stamp = marlith::parse_topology_stamp(text, "fuzz");
  if (!stamp) return 0;
  auto again = marlith::parse_topology_stamp(
      marlith::encode_topology_stamp(stamp->buckets, stamp->hash, stamp->generation), "fuzz");
  if (!again || !(*again == *stamp)) std::abort();
  if (!marlith::check_topology_generation("fuzz", *stamp, stamp->hash, stamp->buckets, stamp->generation)) std::abort();
  return 0;
}
