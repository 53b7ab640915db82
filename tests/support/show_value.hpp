// show_value.hpp: an option's resolved value as text, so that tables of command-line
// cases can state what each option must come out as.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/options.hpp"

namespace marlith::testing {

inline std::string show(const std::string& v) { return v; }
inline std::string show(const std::filesystem::path& v) { return v.string(); }
inline std::string show(bool v) { return v ? "true" : "false"; }
inline std::string show(std::uint64_t v) { return std::to_string(v); }
inline std::string show(std::uint32_t v) { return std::to_string(v); }
inline std::string show(std::int64_t v) { return std::to_string(v); }
// An enum by the name the command line gives it.
template <typename E>
requires std::is_enum_v<E> std::string show(E v) { return describe(v).name; }
template <typename T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "<unset>";
}
inline std::string show(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, "|")); }

}  // namespace marlith::testing
