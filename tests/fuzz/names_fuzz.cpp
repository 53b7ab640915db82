// names_fuzz.cpp: name normalisation and file-name parsing over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto normal = marlith::normalize_project_name(text);
  // Normalising a name that is already normal must leave it unchanged.
  if (marlith::normalize_project_name(normal) != normal) std::abort();
  if (auto valid = marlith::validated_project_name(text)) {
    auto n = valid->view();
    if (n.empty() || n.size() > 256 || n.front() == '-' || n.back() == '-') std::abort();
    for (char c : n)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) std::abort();
  }

  if (auto stem = marlith::sdist_stem(text)) {
    // The stem must be a view that starts where the input starts, not a copy or a later slice.
    if (stem->data() != text.data()) std::abort();
    if (auto split = marlith::split_sdist_name_version(*stem)) {
      // The 1 stands for the single separator that belongs to neither part: a 7-character stem can
      // split as 3 + 1 + 3.
      if (split->first.size() + 1 + split->second.size() != stem->size()) std::abort();
    }
  }
  (void)marlith::parse_wheel_tags(text);
  (void)marlith::project_from_filename(text);
  (void)marlith::version_from_filename(text);

  auto half = text.substr(0, text.size() / 2);
  auto rest = text.substr(text.size() / 2);
  // Swapping the arguments must reverse the order; `0 <=> x` flips the sign, so less on one side
  // has to meet greater on the other.
  if (marlith::compare_version_strings(half, rest) != (0 <=> marlith::compare_version_strings(rest, half)))
    std::abort();
  return 0;
}
