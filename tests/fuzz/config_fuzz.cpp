// config_fuzz.cpp: the TOML configuration file from arbitrary bytes: decoded strictly,
// refused with a framed message, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)marlith::config::decode_config_file(text);
  return 0;
}
