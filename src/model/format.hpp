// format.hpp: the bucket topology stamp ("_topology/stamp.json"), the storage-format
// stamp ("_format/stamp.json") and the checks of a stamp against the configured buckets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace marlith {

struct TopologyStamp {
  std::vector<std::string> buckets;  // identities in configured order
  std::string hash;                  // fingerprint of `buckets` (not checked on reading)
  std::uint64_t generation = 0;
  bool operator==(const TopologyStamp&) const = default;
};

struct FormatStamp {
  std::uint32_t format = 0;
  std::optional<std::string> writer;
  bool operator==(const FormatStamp&) const = default;
};

// SHA-256 over the identities in order, one zero byte between consecutive ones, as 64
// lower-case hexadecimal digits.
std::string topology_fingerprint(std::span<const std::string> identities);

// {"buckets":[..],"hash":"..","generation":N}.
std::string encode_topology_stamp(std::span<const std::string> identities, std::string_view fingerprint,
                                  std::uint64_t generation);
// The reader's refusal beneath "parse topology stamp on bucket '{}'".
[[nodiscard]] Result<TopologyStamp> parse_topology_stamp(std::string_view body, std::string_view bucket);

// Hash and identities must equal the configuration byte for byte; the generation is not
// looked at. Refusal: "bucket '{}' was stamped for a different bucket topology ({}) than
// this node is configured with ({}); refusing to start. ..."
[[nodiscard]] Result<void> check_topology_stamp(std::string_view bucket, const TopologyStamp& stamp,
                                                std::string_view fingerprint, std::span<const std::string> identities);
// As check_topology_stamp, then "bucket '{}' has topology generation {}, expected {}".
[[nodiscard]] Result<void> check_topology_generation(std::string_view bucket, const TopologyStamp& stamp,
                                                     std::string_view fingerprint,
                                                     std::span<const std::string> identities,
                                                     std::uint64_t expected_generation);

// The reader's refusal without context; callers add theirs.
[[nodiscard]] Result<FormatStamp> parse_format_stamp(std::string_view body);

}  // namespace marlith
