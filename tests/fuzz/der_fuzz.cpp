// der_fuzz.cpp: DER items from arbitrary bytes. Every item read must lie inside the
// input, and re-encoding the items read (tag, minimal length, content) must give back
// exactly the bytes they were read from: DER has one encoding per item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "provenance/der.hpp"

namespace {

std::string encode(const marlith::provenance::der::Item& item) {
  std::string out(1, static_cast<char>(item.tag));
  const std::size_t n = item.content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  out += item.content;
  return out;
}

// Constructed items (bit 0x20) hold items themselves: read them too.
void walk(std::string_view in, int depth) {
  const std::string_view whole = in;
  std::string again;
  while (!in.empty()) {
    auto item = marlith::provenance::der::read(in);
    if (!item) return;
    if (item->content.data() < whole.data() ||
        item->content.data() + item->content.size() > whole.data() + whole.size())
      std::abort();
    const std::string encoded = encode(*item);
    again += encoded;
    if ((item->tag & 0x20) != 0 && depth < 16) walk(item->content, depth + 1);
    auto only = marlith::provenance::der::read_only(encoded, item->tag);
    if (!only || only->content != item->content) std::abort();
  }
  if (again != whole.substr(0, whole.size() - in.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  walk(std::string_view(reinterpret_cast<const char*>(data), size), 0);
  return 0;
}
