// object_store_xml_fuzz.cpp: an object store's XML answer from arbitrary bytes. The
// first byte picks the reader (error document, S3 listing, delete result, multipart
// uploads, Azure listing, child text, listing date); none may crash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/xml_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace s = marlith::storage;
  switch (data[0] % 7) {
    case 0: (void)s::s3_error_document(body); break;
    case 1: (void)s::parse_s3_listing(body); break;
    case 2: (void)s::parse_s3_delete_errors(body); break;
    case 3: (void)s::parse_s3_open_uploads(body); break;
    case 4: {
      std::optional<std::string> after;
      if (data[0] & 0x80) after = "b";
      (void)s::parse_azure_listing(body, after, marlith::platform::UtcTime{1700000000, 0});
      break;
    }
    case 5: (void)s::xml_child_text(body, "CopyPartResult", "ETag"); break;
    default: (void)s::parse_iso_seconds(body); break;
  }
  return 0;
}
