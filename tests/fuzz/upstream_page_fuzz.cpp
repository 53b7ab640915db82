// upstream_page_fuzz.cpp: another index's PEP 691 project page from arbitrary bytes, and each
// file row it lists turned into an index entry, as the proxy does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/digests.hpp"
#include "model/upstream_page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto page = marlith::parse_raw_index(text);
  if (!page) return 0;
  for (const auto& file : page->files) (void)marlith::file_entry_from_simple_file(file);
  return 0;
}
