// coremeta_fuzz.cpp: METADATA / PKG-INFO from arbitrary bytes. The reader never fails; what
// it keeps must be valid UTF-8, and stripping control characters must be idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/coremeta.hpp"
#include "platform/unicode.hpp"

namespace {

void check(const std::string& s) {
  if (!marlith::platform::is_valid_utf8(s)) std::abort();
  auto once = marlith::strip_control_chars(s);
  if (marlith::strip_control_chars(once) != once) std::abort();
}

void check(const std::optional<std::string>& s) {
  if (s) check(*s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = marlith::parse_core_metadata(text);
  for (const auto* field : {&meta.version, &meta.summary, &meta.author, &meta.author_email, &meta.license,
                            &meta.keywords, &meta.requires_python, &meta.description, &meta.description_content_type})
    check(*field);
  for (const auto& c : meta.classifiers) check(c);
  for (const auto& r : meta.requires_dist) check(r);
  for (const auto& [label, url] : meta.project_urls) {
    check(label);
    check(url);
  }
  return 0;
}
