// upstream_page.hpp: another index's PEP 691 project page, read for its files and its
// project status only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "model/status.hpp"
#include "model/yanked.hpp"

namespace marlith {

struct SimpleFile {
  std::string filename;
  std::string url;
  std::map<std::string, std::string> hashes;  // names as written; a repeated name keeps the later text
  std::optional<std::uint64_t> size;
  std::optional<std::string> upload_time;
  std::optional<std::string> requires_python;
  Yanked yanked;
  std::optional<platform::json::Document> core_metadata;       // any value but null, kept undecoded
  std::optional<platform::json::Document> dist_info_metadata;  // likewise
  std::optional<std::string> provenance;
};

struct ProjectIndex {
  std::vector<SimpleFile> files;  // page order, duplicates kept
  std::optional<ProjectStatusDoc> status;
  bool status_unreadable = false;  // a non-null "project-status" that did not read
};

// The whole body. Refusals are the reader's (naming "struct RawIndex", "struct SimpleFile",
// "a sequence", "a map", "a string", "u64"); a status that does not read is no refusal.
[[nodiscard]] Result<ProjectIndex> parse_raw_index(std::string_view body);

}  // namespace marlith
