// report.hpp: the advisory report: which stored versions the installed advisories
// affect, with their downloads over 30 days, written to "_advisories/report.json".
//
// build_advisory_report:
//   per project (listing order): origin claim (unreadable: WARN, no rows)
//     -> downloads per version over today and the 29 days before
//     -> versions from file names; files without one: their sidecars, 64 at a time
//   rows for the affected versions of projects not claimed private
//   sorted (downloads desc, package, version) -> unchanged content: no write
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "advisories/advisory_state.hpp"
#include "counters/download_counters.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "storage/storage.hpp"

namespace marlith::audit {

// (project, its distribution file names), one pair per project.
using ReportListing = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct ReportInput {
  ReportListing listing;
  storage::StorageHandle storage;
  std::shared_ptr<const advisories::AdvisorySnapshot> snapshot;
  std::set<std::string> quarantined;
  std::string feed_sha256;
  const platform::Clock* clock = &platform::real_clock();
};

// What the report reads of the node.
struct ReportServices {
  // None: counting is off on this node, and every version reads zero downloads.
  std::shared_ptr<counters::DownloadCounters> download_counters;
  bool malware_gate = false;
};

// Errors: "serializing advisory report" or "persisting advisory report" over the cause.
[[nodiscard]] boost::asio::awaitable<Result<void>> build_advisory_report(ReportServices services, ReportInput input);

}  // namespace marlith::audit
