// snapshot.hpp: the OSV export archive loader: one ZIP of advisory documents becomes an
// AdvisorySnapshot (the malware block set, the advisory records by project, the newest
// modification time), plus the small pieces the malware probe shares with it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "advisories/advisory_state.hpp"
#include "model/osv.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace marlith::advisories {

inline constexpr std::uint64_t kMaxArchiveMembers = 100000;
inline constexpr std::uint64_t kMaxMemberBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxAffectedPerAdvisory = 1000;
// What one load may inflate in total; past it the load fails and the caller keeps
// its last snapshot (100,000 members of 8 MiB each would otherwise be 800 GB of work).
inline constexpr std::uint64_t kDefaultInflateBudget = std::uint64_t{2} << 30;

// The snapshot's fields but the digest, or "advisory feed is not a zip", the member
// ceiling, or the inflate budget.
[[nodiscard]] Result<AdvisorySnapshot> parse_advisory_zip(std::string_view bytes,
                                                          std::uint64_t inflate_budget = kDefaultInflateBudget);

// parse_advisory_zip on the blocking pool, with the archive's SHA-256 filled in.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const AdvisorySnapshot>>> parse_feed_blocking(
    std::shared_ptr<const std::string> bytes);

// The version scope of one affected entry.
VersionScope affected_versions_or_all(const OsvAffected& affected);

// The selected PyPI entries of an advisory (at most 1000): normalised name with a
// BlockEntry carrying the advisory's id.
std::vector<std::pair<std::string, BlockEntry>> normalize_affected_names(const OsvAdvisory& advisory);

// Now plus one hour, saturating at the last representable instant.
platform::UtcTime modified_cutoff();
platform::UtcTime modified_cutoff(platform::UtcTime now);

// Folds an RFC 3339 text into the newest time seen, ignoring texts that do not parse
// and instants after the cut-off.
void fold_newest_modified(std::optional<platform::OffsetDateTime>& newest, const std::optional<std::string>& text,
                          platform::UtcTime cutoff);

std::size_t audit_record_count(const AdvisorySnapshot& snapshot);

// An advisory id that names a malware advisory: at least 4 bytes beginning "MAL-".
bool is_malware_id(std::string_view id);

}  // namespace marlith::advisories
