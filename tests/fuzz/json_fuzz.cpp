// json_fuzz.cpp: the reader and the record decoder on arbitrary bytes. A text that parses
// must write back to a text that parses to an equal tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"

namespace json = marlith::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text, {.max_bytes = 1 << 20, .depth_limit = 128, .max_values = 1 << 16});
  if (!doc) return 0;

  std::string compact = json::to_compact(doc->root());
  auto again = json::parse(compact, {.max_bytes = 1 << 22, .depth_limit = 128, .max_values = 1 << 16});
  if (!again || !(*again == *doc)) std::abort();

  // Every refusal path of the decoder computes a position from the tree.
  std::string name, text_field;
  std::uint64_t size_field = 0;
  std::optional<std::int64_t> signed_field;
  std::vector<std::string> list;
  json::Document kept;
  auto r = json::Record("Fuzz")
               .required("name", name)
               .required("size", size_field)
               .optional("signed", signed_field)
               .optional("list", list)
               .optional("any", kept)
               .optional("mark",
                         [&](json::Value v) -> marlith::Result<void> {
                           if (v.is_bool() || v.is_string()) return {};
                           return marlith::fail(json::custom_error(v, "no variant"));
                         })
               .decode(doc->root());
  (void)r;
  return 0;
}
