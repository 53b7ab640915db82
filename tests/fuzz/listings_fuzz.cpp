// listings_fuzz.cpp: the stored root and project views as the worker and publishing read
// them back, and a pypicloud source's two documents as sync decodes them, from arbitrary
// bytes; the first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/listings.hpp"
#include "sync/pypicloud.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: (void)marlith::parse_global_index(text); break;
    case 1: (void)marlith::parse_project_view_files(text); break;
    case 2: (void)marlith::sync::pypicloud::decode_package_names(text); break;
    default: (void)marlith::sync::pypicloud::decode_package_records(text);
  }
  return 0;
}
