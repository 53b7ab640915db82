// render.hpp: the four documents of the simple repository API (root and project pages,
// PEP 503 HTML and PEP 691 JSON) as exact bytes. Pure: no storage, clock or network, so
// two renderings of the same input are byte-identical.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "model/digests.hpp"
#include "model/status.hpp"

namespace marlith {

// The repository version of both HTML meta tags and both JSON "api-version" values.
inline constexpr std::string_view kRepositoryVersion = "1.4";

// One distribution file of a project page.
using FileRow = IndexFileEntry;

// Names and rows are rendered in the caller's order; the project name is used as given
// (escaped for each context). None of these can fail.
std::string render_root_index_html(std::span<const std::string> projects);
std::string render_root_index_json(std::span<const std::string> projects);
std::string render_project_html(std::string_view project, std::span<const FileRow> files,
                                const ProjectStatusDoc& status);
std::string render_project_json(std::string_view project, std::span<const FileRow> files,
                                const ProjectStatusDoc& status);

}  // namespace marlith
