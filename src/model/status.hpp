// status.hpp: PEP 792 project status: the plain document, the stored document at
// "packages/{pkg}/.project-status.json", and the order that merges two bucket copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/origin.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace marlith {

enum class ProjectStatus : std::uint8_t { Active = 0, Archived = 1, Quarantined = 2, Deprecated = 3 };

// "active", "archived", "quarantined", "deprecated".
std::string_view project_status_name(ProjectStatus status);
// Weakest to strongest: active 0, deprecated 1, archived 2, quarantined 3.
int project_status_strength(ProjectStatus status);

struct ProjectStatusDoc {
  ProjectStatus status = ProjectStatus::Active;
  std::optional<std::string> reason;
  bool operator==(const ProjectStatusDoc&) const = default;
};

// The origin a stored status was written under; absence means unclaimed.
enum class StatusOrigin : std::uint8_t { Private = 0, Mirror = 1 };
std::optional<StatusOrigin> status_origin_of(OriginState claim);

struct StoredProjectStatus {
  ProjectStatusDoc doc;
  std::uint64_t epoch = 0;  // "marlith-epoch": the revision, 0 when written without one
  std::optional<StatusOrigin> origin;
  bool operator==(const StoredProjectStatus&) const = default;
};

// {"status":NAME[,"reason":TEXT]}.
std::string encode_project_status_doc(const ProjectStatusDoc& doc);
// From an already parsed value: an object, or an array of status and reason. The
// refusals carry no position (the value is in memory). A value held as a map keeps the
// later of two equal keys; a request body read as a record refuses the repeat.
enum class DuplicateMembers : std::uint8_t { Refuse, KeepLast };
[[nodiscard]] Result<ProjectStatusDoc> parse_project_status_doc(platform::json::Value v,
                                                                DuplicateMembers duplicates = DuplicateMembers::Refuse);

// {"status":..[,"reason":..][,"marlith-epoch":N when not 0][,"marlith-origin":..]}.
std::string encode_stored_project_status(const ProjectStatusDoc& doc, std::uint64_t epoch,
                                         std::optional<StatusOrigin> origin);
[[nodiscard]] Result<StoredProjectStatus> parse_stored_project_status(std::string_view body);

// SHA-256 of the document's encoding.
platform::crypto::Sha256Digest stored_status_digest(const StoredProjectStatus& status);

// 0: equivalent, nothing to write; 1: the first wins; 2: the second wins. Absent means no
// document on that bucket; an absent side never wins. Swapping the arguments swaps 1 and 2.
int compare_stored_status(const std::optional<StoredProjectStatus>& first,
                          const std::optional<StoredProjectStatus>& second);

}  // namespace marlith
