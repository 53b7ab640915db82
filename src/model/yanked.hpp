// yanked.hpp: a file's yanked state (a flag or a reason text), its JSON reader and writer.
#pragma once

#include <string>
#include <variant>

#include "platform/json.hpp"

namespace marlith {

// false: not yanked; true: yanked without a reason; a text: yanked with that reason
// (kept exactly, also when empty). JSON form: the boolean or the string.
struct Yanked {
  std::variant<bool, std::string> state{false};

  static Yanked flag(bool yanked) { return Yanked{yanked}; }
  static Yanked reason(std::string text) { return Yanked{std::move(text)}; }
  bool is_yanked() const { return state.index() == 1 || std::get<0>(state); }
  // The reason text when there is one.
  const std::string* reason_text() const { return std::get_if<std::string>(&state); }
  bool operator==(const Yanked&) const = default;
};

// A boolean or a string; anything else, null included, is refused with
// "data did not match any variant of untagged enum Yanked".
[[nodiscard]] Result<void> read_yanked(platform::json::Value v, Yanked& out);

// Appends the member "yanked" with the value's JSON form.
void write_yanked_field(platform::json::Writer& w, const Yanked& yanked);

}  // namespace marlith
