// multipart_fuzz.cpp: arbitrary bytes through the form reader in chunks the input chooses;
// the first byte picks the chunk size, so splits inside delimiters get explored too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/multipart.hpp"

// Pulls events from the reader and feeds it only when it answers NeedInput; once the body is used
// up, finish() tells it that no more bytes will come.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlith::platform::multipart;
  if (size == 0) return 0;
  // Gives chunks of 1 to 17 bytes: a first byte of 20 makes 1 + 20 % 17 = 4. The added 1 matters,
  // since a chunk of 0 would feed nothing and `fed` would never advance.
  const std::size_t chunk = 1 + data[0] % 17;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  FormReader reader("b0undary", FormLimits{.field_bytes = 64,
                                           .field_bytes_for = {{"big", 256}},
                                           .total_text_bytes = 512,
                                           .max_field_names = 8,
                                           .file_fields = {"file", "content"},
                                           .max_file_parts = 2,
                                           .multipart = {.max_parts = 64, .max_header_bytes = 256, .max_headers = 8}});
  std::size_t fed = 0, file_bytes = 0, text_bytes = 0;
  for (;;) {
    auto ev = reader.next();
    if (!ev) break;
    if (ev->kind == FormEventKind::NeedInput) {
      if (fed < body.size()) {
        std::size_t n = std::min(chunk, body.size() - fed);
        reader.feed(body.substr(fed, n));
        fed += n;
      } else {
        reader.finish();
      }
    } else if (ev->kind == FormEventKind::FileData) {
      // A FileData event must carry at least one byte.
      if (ev->data.empty()) __builtin_trap();
      file_bytes += ev->data.size();
    } else if (ev->kind == FormEventKind::End) {
      for (const auto& [name, value] : reader.fields()) text_bytes += value.size();
      // The 512 and the 8 repeat total_text_bytes and max_field_names above, so they must change
      // together. File content is part of the body, so it cannot outgrow it.
      if (text_bytes > 512 || reader.fields().size() > 8 || file_bytes > body.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
