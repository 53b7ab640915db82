// sidecar_fuzz.cpp: a stored file's metadata document from arbitrary bytes. One that reads
// must encode to a text that reads back equal, and encode the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/sidecar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sidecar = marlith::parse_sidecar(text);
  if (!sidecar) return 0;
  auto encoded = marlith::encode_sidecar(*sidecar);
  auto again = marlith::parse_sidecar(encoded);
  if (!again || !(*again == *sidecar) || marlith::encode_sidecar(*again) != encoded) std::abort();
  (void)marlith::compare_store_checksums(sidecar->store_checksum, again->store_checksum);
  return 0;
}
