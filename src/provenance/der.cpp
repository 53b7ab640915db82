// der.cpp: DER tag-length-value reading with the minimal-length rule.
#include "provenance/der.hpp"

namespace marlith::provenance::der {

// Splits one item off the front of a byte view and returns its tag and content. The content points
// into the caller's bytes, which must outlive it. For 30 03 02 01 05 it is the last three bytes,
// and a failed read leaves the view where it was.
std::optional<Item> read(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  auto tag = static_cast<unsigned char>(in[0]);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  auto first = static_cast<unsigned char>(in[1]);
  std::size_t pos = 2;
  std::uint64_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    std::size_t n = first & 0x7f;
    // Four length bytes at most, so the shifts cannot overflow; 82 01 00 gives 256.
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    // DER: the shortest form, no leading zero byte.
    if (length < 0x80 || static_cast<unsigned char>(in[2]) == 0) return std::nullopt;
    pos += n;
  }
  if (length > in.size() - pos) return std::nullopt;
  Item item{tag, in.substr(pos, length)};
  in.remove_prefix(pos + length);
  return item;
}

std::optional<Item> read_only(std::string_view in, unsigned char tag) {
  auto item = read(in);
  if (!item || item->tag != tag || !in.empty()) return std::nullopt;
  return item;
}

}  // namespace marlith::provenance::der
