// option_row.hpp: one option as a row: its command-line definition (flag, variable,
// value kind, default, help), the record field it fills, the marlith.toml key it merges
// with, its check, and how the template shows it. The option tables of every command are
// lists of these rows, and the parser, the help, the file reader, the merge and the
// template are built from them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/options.hpp"
#include "platform/cli_parser.hpp"
#include "platform/error.hpp"

namespace marlith {

// The command-line conventions: the long flag is the id in kebab case and the
// variable MARLITH_<ID>.
std::string option_env_name(std::string_view id);
cli::Arg option_arg(std::string id);  // takes a value
cli::Arg switch_arg(std::string id);  // a switch

// The id in kebab case: the long flag and, unless a row says otherwise, the file key.
std::string kebab_case(std::string_view id);

// The field of an option record `A` a row fills.
template <typename A>
using ArgField =
    std::variant<std::optional<std::string> A::*, std::string A::*, bool A::*, std::optional<bool> A::*,
                 std::uint64_t A::*, std::uint32_t A::*, std::int64_t A::*, std::optional<std::filesystem::path> A::*,
                 std::vector<std::string> A::*, ArtifactDelivery A::*, AccessLogFormat A::*,
                 std::optional<std::uint64_t> A::*, std::optional<SourceKind> A::*>;

// The member of the file's table `F` it merges with; none for an option that is never
// read from the file (the credentials).
template <typename F>
using FileField =
    std::variant<std::monostate, std::optional<std::string> F::*, std::optional<bool> F::*,
                 std::optional<std::uint64_t> F::*, std::optional<std::uint32_t> F::*, std::optional<std::int64_t> F::*,
                 std::optional<std::filesystem::path> F::*, std::optional<std::vector<std::string>> F::*>;

// How the file spells a row where it departs from the conventions.
struct FileSpelling {
  std::string key{};            // not the id in kebab case (a list key named in the plural)
  std::string_view int_name{};  // the integer type the reader's refusals name, not the member's own
};

// How the annotated marlith.toml that `marlith config init` prints shows a row read
// from the file; comment lines are held without their "# ". The key line shows one
// value, the row's default, its implied default or its example; the template sets the
// trailing comment's column.
struct TemplateText {
  std::vector<std::string> lead{};  // comment lines above the key line
  // A default the definition cannot state, settled when the options are merged (a path
  // under $HOME, a constant of the command); text as a default's, quoted as one is.
  std::string implied_default{};
  std::string example{};                 // TOML; a sample where no default can be written
  std::string note{};                    // the trailing comment; after "example; " on an example
  std::vector<std::string> note_more{};  // lines that go on with the trailing comment, in its column
  std::vector<std::string> after{};      // comment lines below the key line
  // The column (from 1) of the trailing comment's '#' where the file has always put it
  // off the common column; 0 for the common rule.
  std::size_t note_column = 0;
};

template <typename A, typename F>
struct OptionRow {
  using Args = A;
  using File = F;
  // A check of the settled value; run at start-up after the merge, so a value from the
  // command line, the environment or the file meets the same check.
  using Check = std::function<Result<void>(const A&)>;

  cli::Arg arg;
  ArgField<A> field;
  FileField<F> file;
  Check check{};
  FileSpelling spelling{};
  // None for a row the template does not show (every row never read from the file).
  std::optional<TemplateText> template_text{};

  const std::string& id() const { return arg.id(); }
  // The file key; empty when the option is never read from the file.
  std::string file_key() const {
    if (std::holds_alternative<std::monostate>(file)) return {};
    return spelling.key.empty() ? kebab_case(id()) : spelling.key;
  }
  // The row, shown in the template.
  OptionRow with_template(TemplateText text) && {
    template_text = std::move(text);
    return std::move(*this);
  }
};

// Later members of a record stand at higher addresses: the offset of a member of `F`
// (held in a variant of member pointers; none counts as 0) orders keys as the file's
// table declares them.
template <typename F, typename Member>
std::size_t member_offset(const Member& member) {
  static const F probe{};
  return std::visit(
      [](auto m) -> std::size_t {
        if constexpr (std::is_same_v<decltype(m), std::monostate>) {
          return 0;
        } else {
          return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*m)) -
                                          reinterpret_cast<const char*>(&probe));
        }
      },
      member);
}

// A row read from the file. The pairs of types the merge knows: a value and its optional
// (an enumeration, or an optional one, reads the file's text), an optional and the same
// optional, a list and an optional list.
template <typename A, typename F, typename T, typename U>
OptionRow<A, F> file_option(T A::*field, std::optional<U> F::*file, cli::Arg arg, FileSpelling spelling = {}) {
  if constexpr (std::is_enum_v<T>) static_assert(std::is_same_v<U, std::string>);
  else if constexpr (requires { requires std::is_enum_v<typename T::value_type>; })
    static_assert(std::is_same_v<U, std::string>);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) static_assert(std::is_same_v<U, T>);
  else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>)
    static_assert(std::is_same_v<T, std::optional<U>>);
  else static_assert(std::is_same_v<T, U>);
  return OptionRow<A, F>{std::move(arg), field, file, {}, std::move(spelling)};
}

// A row of the command line and the environment only, never the file (a credential).
template <typename F, typename A, typename T>
OptionRow<A, F> cli_only_option(T A::*field, cli::Arg arg) {
  return OptionRow<A, F>{std::move(arg), field, std::monostate{}, {}, {}};
}

// The rows read from the file, in the order the file's table declares their members.
template <typename Row>
std::vector<const Row*> file_rows(std::vector<const Row*> rows) {
  std::erase_if(rows, [](const Row* r) { return r->file_key().empty(); });
  std::ranges::stable_sort(rows, {}, [](const Row* r) { return member_offset<typename Row::File>(r->file); });
  return rows;
}

template <typename Row>
std::vector<const Row*> file_rows(const std::vector<Row>& rows) {
  std::vector<const Row*> all;
  for (const Row& r : rows) all.push_back(&r);
  return file_rows(std::move(all));
}

}  // namespace marlith
