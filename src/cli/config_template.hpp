// config_template.hpp: the annotated marlith.toml that `marlith config init` prints,
// rendered from a layout of sections and the template text of the option rows.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace marlith {

// A run of the template: prose lines, each written "# " + line ("#" for an empty
// one), or the key line of the row behind a file key of the section's table, with
// the row's own comment lines around it.
struct TemplatePiece {
  std::vector<std::string_view> prose{};
  std::string_view key{};
};

// Pieces that run on; a blank line parts one paragraph from the next.
using TemplateParagraph = std::vector<TemplatePiece>;

// A table of the file, opened after two blank lines by "[table]  # heading"; the top
// level ("") has no opening line.
struct TemplateSection {
  std::string_view table{};
  std::string_view heading{};
  std::vector<TemplateParagraph> paragraphs{};
};

// The sections `config init` prints, in order.
std::span<const TemplateSection> config_template_layout();

// The text of a layout, every line ending in CR LF. Fails on a key no row of its
// table reads from the file, a key named twice, a row without template text, and a
// row that shows no value or two.
[[nodiscard]] Result<std::string> render_config_template(std::span<const TemplateSection> layout);

// The whole template: UTF-8, every line (the last included) ending in CR LF.
// Every key line is commented out, so as a file it sets nothing. Empty when the
// layout does not render (render_config_template says why).
std::string_view config_template();

// Writes the template to standard output, adding nothing.
[[nodiscard]] Result<void> print_config_template();

}  // namespace marlith
