// control_docs.hpp: the worker's, the download counters' and the audit's own documents:
// the leader lease, counter segments and day summaries, the quarantined set and the
// advisory report. All are compact JSON with every key present.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace marlith {

// "_leader/lease.json".
struct Lease {
  std::string holder;  // "{pid}-{nanos when the lease handle was made}"
  std::uint64_t term = 0;
  std::uint64_t generation = 0;  // 0 when missing on reading
  std::int64_t expires_at = 0;   // Unix seconds
  bool operator==(const Lease&) const = default;
};

// Counter key (a project, "/" and a file name, or "_overflow") to count, in ascending
// byte order.
using CounterCounts = std::map<std::string, std::uint64_t>;

// `n` added to a count, stopping at the largest count: a stored document may hold any
// count, and a sum that wrapped would read as a tiny one.
inline void add_count(std::uint64_t& count, std::uint64_t n) {
  count = n > UINT64_MAX - count ? UINT64_MAX : count + n;
}

// Counts of one metric on one day by intra-day bucket: one node's flush, or a finished
// day's merged counts. A bucket label is the bucket's UTC start, "HH:MM".
struct Segment {
  std::uint32_t resolution_secs = 0;  // 0 when missing on reading
  std::map<std::string, CounterCounts> buckets;
  bool operator==(const Segment&) const = default;
};

// A finished day of one group of projects: the group's total and its 50 highest
// projects (project name to count).
struct DaySummary {
  std::uint64_t total = 0;  // all counts of the group, not only the top ones
  CounterCounts top;
  bool operator==(const DaySummary&) const = default;
};

// "_advisories/quarantined.json".
struct StoredQuarantined {
  std::vector<std::string> quarantined;  // sorted, without duplicates, by every writer
  std::uint64_t marlith_epoch = 0;
  bool operator==(const StoredQuarantined&) const = default;
};

struct ReportRow {
  std::string package;
  std::string version;
  std::string origin;
  std::vector<std::string> advisories;
  std::string severity;
  std::vector<std::string> fixed_in;
  std::uint64_t downloads_30d = 0;
  bool blocked = false;
  bool operator==(const ReportRow&) const = default;
};

// "_advisories/report.json".
struct Report {
  std::uint64_t generated_unix = 0;
  std::string feed_sha256;
  std::vector<ReportRow> rows;
  bool operator==(const Report&) const = default;
};

inline constexpr std::size_t kDaySummaryTop = 50;

std::string encode_lease(const Lease& lease);
std::string encode_segment(const Segment& segment);
std::string encode_day_summary(const DaySummary& summary);
// `names` are written in the order given: the writers sort and de-duplicate them first.
std::string encode_quarantined_set(const std::vector<std::string>& names, std::uint64_t epoch);
std::string encode_advisory_report(const Report& report);

// The reader's refusal, naming "struct Lease", "struct Segment", ... without context.
[[nodiscard]] Result<Lease> parse_lease(std::string_view body);
[[nodiscard]] Result<Segment> parse_segment(std::string_view body);
[[nodiscard]] Result<DaySummary> parse_day_summary(std::string_view body);
[[nodiscard]] Result<Report> parse_advisory_report(std::string_view body);
// Beneath the context "parsing quarantined set".
[[nodiscard]] Result<StoredQuarantined> parse_stored_quarantined(std::string_view body);

// The summary of one group's counts per project: the total of all counts, saturating,
// and the 50 highest, a tie going to the name that sorts first by bytes.
DaySummary summarize_day(const CounterCounts& counts);

}  // namespace marlith
