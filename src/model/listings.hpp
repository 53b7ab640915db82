// listings.hpp: the name lists read back from stored index views and from a pypicloud
// server's package API. Only names, file names and a few file facts are taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace marlith {

// One row of the root view's "projects".
struct Project {
  std::string name;
  bool operator==(const Project&) const = default;
};

// One row of a project view's "files".
struct File {
  std::string filename;
  bool operator==(const File&) const = default;
};

struct PackageMetadata {
  std::optional<std::string> hash_sha256;      // also read from "hash-sha256"
  std::optional<std::string> requires_python;  // also read from "requires-python"
  std::optional<std::string> uploader;
  bool operator==(const PackageMetadata&) const = default;
};

struct PackageRecord {
  std::string name;  // as the source spells it
  std::string filename;
  std::optional<std::int64_t> last_modified;  // Unix seconds
  std::optional<PackageMetadata> metadata;
  bool operator==(const PackageRecord&) const = default;
};

// Row lists, from the value of the enclosing document's key. Refusals are the reader's,
// naming "struct Project", "struct File", "struct PackageRecord", "struct PackageMetadata".
[[nodiscard]] Result<std::vector<Project>> parse_project_entry(platform::json::Value v);
[[nodiscard]] Result<std::vector<File>> parse_file_entry(platform::json::Value v);
[[nodiscard]] Result<std::vector<PackageRecord>> parse_package_record(platform::json::Value v);
// None for null.
[[nodiscard]] Result<std::optional<PackageMetadata>> parse_package_metadata(platform::json::Value v);

// The enclosing documents: the stored root view ("struct Global"), a stored project view
// ("struct Index"), and pypicloud's name list and package listing ("struct PackageNames",
// "struct PackageRecords").
[[nodiscard]] Result<std::vector<Project>> parse_global_index(std::string_view body);
[[nodiscard]] Result<std::vector<File>> parse_project_view_files(std::string_view body);
// The pypicloud documents are read within the caller's limits.
[[nodiscard]] Result<std::vector<std::string>> parse_package_names(std::string_view body,
                                                                   const platform::json::Limits& limits = {});
[[nodiscard]] Result<std::vector<PackageRecord>> parse_package_records(std::string_view body,
                                                                       const platform::json::Limits& limits = {});

}  // namespace marlith
