// digests.cpp: digest text forms.
#include "digests.hpp"

namespace marlith {

// Makes and checks lower-case SHA-256 text, so results of the two functions can be compared as
// plain strings.
std::string sha256_hex(std::string_view bytes) { return hex_lower(platform::crypto::sha256(bytes)); }

Result<std::string> parse_sha256_hex(std::string_view text) {
  if (text.empty()) return fail(ErrorKind::InvalidInput, "empty SHA-256 digest");
  std::string out(text);
  bool ok = out.size() == 64;
  // Lowers each capital before testing it; a wrong length has already cleared `ok`, which nothing
  // sets again.
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
  }
  if (!ok)
    return fail(ErrorKind::InvalidInput, "malformed SHA-256 digest '{}': expected 64 hexadecimal digits", text);
  return out;
}

}  // namespace marlith
