// status_fuzz.cpp: the stored project status from arbitrary bytes. One that reads must
// survive its own encoding, and compare as equivalent to that copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto stored = marlith::parse_stored_project_status(text);
  if (!stored) return 0;
  auto encoded = marlith::encode_stored_project_status(stored->doc, stored->epoch, stored->origin);
  auto again = marlith::parse_stored_project_status(encoded);
  if (!again || !(*again == *stored)) std::abort();
  if (marlith::compare_stored_status(std::optional(*stored), std::optional(*again)) != 0) std::abort();
  return 0;
}
