// control_docs.hpp: the worker's, the download counters' and the audit's own documents:
// the leader lease, counter segments and day summaries, the quarantined set and the
// advisory report. All are compact JSON; only a segment's "folded" may be left out.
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

// One node's flush of one metric on one day ("_counters/seg/{metric}/{day}/{tag}/{id}"),
// and a finished day's merged counts ("_counters/day/{metric}/{day}/merged"), which add
// the segment keys already folded into them.
struct Segment {
  CounterCounts counts;
  std::string day;                                 // "YYYY-MM-DD"
  std::optional<std::vector<std::string>> folded;  // merged days only
  std::string metric;
  bool operator==(const Segment&) const = default;
};

// A finished day's summary ("_counters/day/{metric}/{day}/top_summary").
struct DaySummary {
  CounterCounts top;  // at most 50 keys
  std::string day;
  std::vector<std::string> folded;
  std::string metric;
  std::uint64_t total = 0;  // all counts of the day, not only the top ones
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

// A day's summary of its counts (top and total; the caller names the day): the total of
// all counts, saturating, and the 50 highest counts, a tie going to the key that sorts
// first by bytes.
DaySummary summarize_day(const CounterCounts& counts);

}  // namespace marlith
