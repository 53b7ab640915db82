// chain_link_fuzz.cpp: a checkpoint link and a link key from arbitrary bytes. A link
// that reads must serialize to bytes that read back equal and serialize the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/chain_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace p = marlith;
  if (auto seq = p::parse_chain_key_seq(text); seq && p::parse_chain_key_seq(p::chain_link_key(*seq)) != seq)
    std::abort();
  auto link = p::parse_chain_link(text);
  if (!link) return 0;
  auto bytes = p::serialize_chain_link(*link);
  if (!bytes) return 0;
  auto again = p::parse_chain_link(*bytes);
  if (!again || !(*again == *link) || p::serialize_chain_link(*again) != bytes) std::abort();
  return 0;
}
