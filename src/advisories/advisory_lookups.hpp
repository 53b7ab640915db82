// advisory_lookups.hpp: the questions the rest of the index asks of the advisory data: which
// malware advisories block a project or one of its versions, which advisory records
// affect a version, and whether a project is quarantined. Pure functions over one
// immutable record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "advisories/advisory_state.hpp"

namespace marlith::advisories {

// Whether `version` falls inside the scope; a text that is no PEP 440 version falls
// inside every scope.
bool specifier_filter_matches(const VersionScope& scope, std::string_view version);

// Ids of the project's entries whose scope holds `version` (all of them without one).
std::vector<std::string_view> matching_entry_ids(const BlockMap& map, std::string_view project,
                                                 std::optional<std::string_view> version);

std::vector<const AuditRecord*> advisories_affecting(const AdvisorySnapshot& snapshot, std::string_view project,
                                                     std::string_view version);

// The snapshot's ids (duplicates kept), then the overlay's ones not already named.
std::vector<std::string> malware_advisories_for(const AdvisoryState& state, std::string_view project,
                                                std::optional<std::string_view> version);

// `project` already normalised.
bool is_quarantined(const AdvisoryState& state, std::string_view project);

}  // namespace marlith::advisories
