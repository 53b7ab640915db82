// origin_fuzz.cpp: a project's origin claim from arbitrary bytes; a claim that reads names a
// state whose own encoding reads back as the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/origin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = marlith::parse_origin_claim(text)) {
    auto again = marlith::parse_origin_claim(marlith::encode_origin_claim(*state));
    if (!again || *again != *state) std::abort();
  }
  (void)marlith::parse_claim_target(text);
  return 0;
}
