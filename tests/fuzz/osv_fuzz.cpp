// osv_fuzz.cpp: one OSV advisory from arbitrary bytes: read or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/osv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)marlith::parse_osv_advisory(text);
  return 0;
}
