// osv.hpp: the few fields of an OSV advisory record that the malware gate and the
// advisory report use. Every field is optional; the ones read are strict about types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace marlith {

struct OsvPackage {
  std::string name;  // as the advisory spells it
  std::string ecosystem;
  bool operator==(const OsvPackage&) const = default;
};

struct OsvEvent {
  std::optional<std::string> introduced;
  std::optional<std::string> fixed;
  bool operator==(const OsvEvent&) const = default;
};

struct OsvRange {
  std::vector<OsvEvent> events;
  bool operator==(const OsvRange&) const = default;
};

struct OsvAffected {
  OsvPackage package;
  std::vector<OsvRange> ranges;
  std::vector<std::string> versions;
  bool operator==(const OsvAffected&) const = default;
};

struct OsvSeverity {
  std::string score;
  bool operator==(const OsvSeverity&) const = default;
};

struct OsvDatabaseSpecific {
  std::optional<std::string> severity;
  bool operator==(const OsvDatabaseSpecific&) const = default;
};

struct OsvAdvisory {
  std::string id;
  std::string summary;
  std::optional<std::string> modified;
  std::optional<std::string> withdrawn;
  std::vector<OsvAffected> affected;
  std::vector<OsvSeverity> severity;
  OsvDatabaseSpecific database_specific;
  bool operator==(const OsvAdvisory&) const = default;
};

// One advisory document. Refusals are the reader's, naming "struct OsvAdvisory" and the
// row records below; a wrong type anywhere fails the whole advisory.
[[nodiscard]] Result<OsvAdvisory> parse_osv_advisory(std::string_view body);

// The values of "affected", "ranges", "events", "severity", "package" and
// "database_specific".
[[nodiscard]] Result<std::vector<OsvAffected>> parse_osv_affected(platform::json::Value v);
[[nodiscard]] Result<std::vector<OsvRange>> parse_osv_range(platform::json::Value v);
[[nodiscard]] Result<std::vector<OsvEvent>> parse_osv_event(platform::json::Value v);
[[nodiscard]] Result<std::vector<OsvSeverity>> parse_osv_severity(platform::json::Value v);
[[nodiscard]] Result<OsvPackage> parse_osv_package(platform::json::Value v);
[[nodiscard]] Result<OsvDatabaseSpecific> parse_osv_database_specific(platform::json::Value v);

}  // namespace marlith
