// zip_fuzz.cpp: arbitrary bytes through the ZIP reader: open, walk the directory, read every entry under a cap.
#include <cstddef>
#include <cstdint>

#include "platform/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlith::platform::zip;
  auto archive = Archive::open(memory_source({data, size}));
  if (!archive) return 0;
  auto cursor = archive->entries();
  // A claimed count may be huge; the walk ends where the directory does.
  for (;;) {
    auto entry = cursor.next();
    if (!entry || !*entry) break;
    auto bytes = archive->read(**entry, 1 << 20);
    if (bytes && *bytes && (*bytes)->size() > (1u << 20)) __builtin_trap();
  }
  return 0;
}
