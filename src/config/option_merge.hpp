// option_merge.hpp: a configuration file's table laid under the parsed options, row by
// row, by the rule the row's two types name. Serve, the maintenance commands and sync
// merge through this one step.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "config/file.hpp"
#include "config/option_row.hpp"
#include "platform/process.hpp"

namespace marlith {

// Whether the option's value came from the command line or its environment variable
// (the two count alike). No entry, or a built-in default, is not explicit.
bool explicitly_set(const cli::Matches& matches, std::string_view id);

// A refusal of an option's settled value, led by where that value came from: the flag,
// the variable, or the file's table and key with its path and line (`file_line`, set when
// the file holds the key). A built-in default is not named: it is never the one to change.
Error with_value_source(Error error, const cli::Arg& arg, const cli::Matches& matches, std::string_view table,
                        std::string_view key, std::optional<std::uint32_t> file_line,
                        const std::filesystem::path& config_path);

// The file's form of with_value_source, for a key that only the file sets.
Error with_file_source(Error error, std::string_view table, std::string_view key,
                       std::optional<std::uint32_t> file_line, const std::filesystem::path& config_path);

// with_value_source for the row of `rows` whose id is `id`, its file line taken from
// `positions`; the error unchanged when no row has that id.
template <typename Rows>
Error with_row_source(Error error, const Rows& rows, std::string_view id, const cli::Matches& matches,
                      std::string_view table, const config::KeyPositions& positions,
                      const std::filesystem::path& config_path) {
  for (const auto* row : rows) {
    if (row->id() != id) continue;
    const std::string key = row->file_key();
    std::optional<std::uint32_t> line;
    if (!key.empty())
      if (auto at = positions.find(key)) line = at->line;
    return with_value_source(std::move(error), row->arg, matches, table, key, line, config_path);
  }
  return error;
}

// "[{table}].{key}: {message}", the key in kebab case.
Error file_key_error(std::string_view table, std::string_view key, std::string message);

// A file text that names no value of the option's enumeration.
struct EnumRefusal {
  std::string_view key;            // kebab case
  std::string_view text;           // as written
  std::string reason;              // "invalid variant: {text}"
  std::vector<std::string> names;  // the values, in order
};

// How one table words that refusal.
using KeyError = Error (*)(const EnumRefusal& refusal);

namespace option_merge {

// Rule A: a value the parser defaulted gives way to the file's.
template <typename T>
void replace_unless_explicit(T& option, const std::optional<T>& file, const cli::Matches& m, std::string_view id) {
  if (file && !explicitly_set(m, id)) option = *file;
}

// Rule B: the file's text read as an enumeration ignoring ASCII case; a value the parser
// defaulted gives way to it, as in A, and an optional one without a value takes it, as in C.
template <typename E>
Result<void> parse_enum(E& option, const std::string& file, KeyError key_error, std::string_view key) {
  auto v = parse_value_ignoring_case<E>(file);
  if (!v) {
    std::vector<std::string> names;
    for (const cli::PossibleValue& p : possible_values<E>()) names.push_back(p.name);
    return fail(key_error(EnumRefusal{key, file, std::move(v.error()), std::move(names)}));
  }
  option = *v;
  return {};
}

// Rule C: an option without a value takes the file's, whatever its own source.
template <typename T>
void fill_when_unset(std::optional<T>& option, const std::optional<T>& file) {
  if (!option) option = file;
}

// Rule D: an empty list takes the file's whole list; lists are never joined.
inline void fill_when_empty(std::vector<std::string>& option, const std::optional<std::vector<std::string>>& file) {
  if (option.empty() && file) option = *file;
}

template <typename P>
struct member_of;
template <typename T, typename C>
struct member_of<T C::*> {
  using type = T;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_optional_enum : std::false_type {};
template <typename E>
struct is_optional_enum<std::optional<E>> : std::is_enum<E> {};

}  // namespace option_merge

// One option of a table under its file key; `key_error` words a refusal.
template <typename Row>
Result<void> merge_option(const Row& o, typename Row::Args& a, const typename Row::File& f, const cli::Matches& m,
                          KeyError key_error) {
  using namespace option_merge;
  return std::visit(
      [&](auto field, auto file) -> Result<void> {
        if constexpr (std::is_same_v<decltype(file), std::monostate>) {
          return {};  // never read from the file
        } else {
          using T = typename member_of<decltype(field)>::type;
          using U = typename member_of<decltype(file)>::type;
          if constexpr (std::is_enum_v<T> && std::is_same_v<U, std::optional<std::string>>) {
            if (!(f.*file) || explicitly_set(m, o.id())) return {};
            return parse_enum(a.*field, *(f.*file), key_error, o.file_key());
          } else if constexpr (is_optional_enum<T>::value && std::is_same_v<U, std::optional<std::string>>) {
            if (a.*field || !(f.*file)) return {};
            typename T::value_type v{};
            if (auto r = parse_enum(v, *(f.*file), key_error, o.file_key()); !r) return r;
            a.*field = v;
            return {};
          } else if constexpr (std::is_same_v<T, std::vector<std::string>> &&
                               std::is_same_v<U, std::optional<std::vector<std::string>>>) {
            fill_when_empty(a.*field, f.*file);
          } else if constexpr (is_optional<T>::value && std::is_same_v<T, U>) {
            fill_when_unset(a.*field, f.*file);
          } else if constexpr (std::is_same_v<U, std::optional<T>>) {
            replace_unless_explicit(a.*field, f.*file, m, o.id());
          } else {
            platform::panic("an option's file key holds another type");
          }
          return {};
        }
      },
      o.field, o.file);
}

// Every row of `rows` read from the file, in order; stops at the first refusal, keeping
// the steps made so far.
template <typename Row>
Result<void> merge_rows(const std::vector<const Row*>& rows, typename Row::Args& a, const typename Row::File& f,
                        const cli::Matches& m, KeyError key_error) {
  for (const Row* o : rows)
    if (auto r = merge_option(*o, a, f, m, key_error); !r) return r;
  return {};
}

}  // namespace marlith
