// pep440_fuzz.cpp: versions and specifiers from arbitrary bytes must parse or fail cleanly,
// and a parsed value must survive its own canonical text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/pep440.hpp"

using marlith::platform::pep440::SpecifierSet;
using marlith::platform::pep440::Version;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = Version::try_parse(text)) {
    auto canonical = v->to_string();
    auto again = Version::try_parse(canonical);
    if (!again || !(*again == *v) || again->to_string() != canonical) std::abort();
    if ((*v <=> *v) != 0) std::abort();
  }

  // Split the input: the first line is a specifier set, the rest a version.
  auto nl = text.find('\n');
  auto set = SpecifierSet::parse(text.substr(0, nl));
  if (set) {
    auto rebuilt = SpecifierSet::parse(set->to_string());
    if (!rebuilt || rebuilt->to_string() != set->to_string()) std::abort();
    if (nl != std::string_view::npos) {
      if (auto v = Version::try_parse(text.substr(nl + 1))) {
        bool strict = set->contains(*v);
        bool loose = set->contains(*v, true);
        // Allowing pre-releases can only widen the match.
        if (strict && !loose) std::abort();
        if (loose != set->matches(*v)) std::abort();
      }
    }
  }
  return 0;
}
