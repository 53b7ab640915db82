// feed_archive_fuzz.cpp: an advisory feed archive (a ZIP of OSV documents) from
// arbitrary bytes, under a small inflate budget: a snapshot or a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "advisories/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)marlith::advisories::parse_advisory_zip(bytes, std::uint64_t{16} << 20);
  return 0;
}
