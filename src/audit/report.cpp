// report.cpp: the advisory report.
#include "audit/report.hpp"

#include <algorithm>
#include <map>

#include "advisories/advisory_lookups.hpp"
#include "counters/download_counters.hpp"
#include "model/control_docs.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "model/origin.hpp"
#include "model/sidecar.hpp"
#include "platform/log.hpp"
#include "platform/run_all.hpp"
#include "records/origin_store.hpp"
#include "audit/audit_reads.hpp"

namespace marlith::audit {

namespace asio = boost::asio;
namespace log = platform::log;
using asio::awaitable;

namespace {

// Turns the projects an audit listed into one stored document of affected versions. A first loop
// gathers candidates project by project from storage and the counters; a second matches them
// against the advisory snapshot in memory. Trouble with one project or sidecar costs only its own
// rows, so the final write is the one step whose failure reaches the caller. Rows are put in a
// fixed order before they are compared with the stored report, because that comparison decides
// whether anything is written.
constexpr std::string_view kTarget = "marlith::worker";
constexpr std::size_t kSidecarBatch = 64;
constexpr std::int64_t kDaySecs = 86400;
constexpr std::int64_t kWindowDays = 30;

// Rounds down, where plain division rounds towards zero: second -1 gives (-1 - 86400 + 1) / 86400
// = -1, the day before the epoch, and not day 0.
std::int64_t day_of(std::int64_t secs) { return secs >= 0 ? secs / kDaySecs : (secs - kDaySecs + 1) / kDaySecs; }

struct Candidate {
  std::string package;
  std::string version;
  std::string origin;
  std::uint64_t downloads = 0;
};

// std::unique drops only neighbouring duplicates, so the sort has to come first.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Versions of the files whose names carry none, from their sidecars.
awaitable<void> versions_from_sidecars(const storage::StorageHandle& storage, const ValidatedProjectName& name,
                                       const std::vector<std::string>& queue, std::set<std::string>& versions) {
  // Batches bound the reads in flight: 130 files are read as 64, 64 and 2.
  for (std::size_t i = 0; i < queue.size(); i += kSidecarBatch) {
    std::vector<awaitable<Result<std::optional<std::string>>>> reads;
    for (std::size_t j = i; j < std::min(queue.size(), i + kSidecarBatch); ++j)
      reads.push_back(load_sidecar(storage, artifact_key(name, queue[j])));
    auto results = co_await platform::run_all(std::move(reads));
    for (auto& r : results) {
      // A sidecar that is absent, unreadable, unparsable or without a version adds nothing, and
      // its file is passed over without a log line.
      if (!r || !*r) continue;
      auto sidecar = parse_sidecar(**r);
      if (sidecar && !sidecar->version.empty()) versions.insert(sidecar->version);
    }
  }
}

}  // namespace

// The snapshot must not be null, as it is dereferenced unchecked; audit_sweep calls this only when
// it has one. Both arguments are taken by value, so they live in the coroutine across its
// suspensions.
awaitable<Result<void>> build_advisory_report(ReportServices services, ReportInput in) {
  counters::DownloadCounters* const download_counters = services.download_counters.get();
  const std::int64_t today = download_counters ? download_counters->today() : day_of(in.clock->now_utc().seconds);
  // Both ends of the range count: with today at 20000 the first day is 19971, which makes 30 days.
  const std::int64_t first_day = today - (kWindowDays - 1);

  std::vector<Candidate> candidates;
  for (const auto& [project, files] : in.listing) {
    auto name = validated_project_name(project);
    if (!name) continue;
    auto claim = co_await load_origin_claim(*in.storage, *name);
    if (!claim) {
      log::warn(kTarget, "audit report: origin read failed; skipping package",
                {{"package", project}, {"error", claim.error()}});
      continue;
    }
    // A project without a claim counts as unclaimed and is still reported.
    const OriginState origin = claim->value_or(OriginState::Unclaimed);

    std::map<std::string, std::uint64_t> downloads;
    if (download_counters) {
      std::string metric = "downloads";
      std::string package = project;
      auto days =
          co_await download_counters->read_package_counters(std::move(metric), std::move(package), first_day, today);
      // Counts are kept per file and summed per version over the days: two files of 1.0 with 3 and
      // 4 downloads give 7. A file whose name yields no version adds nothing here, even if its
      // sidecar names one.
      for (const auto& [_, counts] : days)
        for (const auto& [file, count] : counts)
          if (auto v = version_from_filename(file)) add_count(downloads[*v], count);
    }

    std::set<std::string> versions;
    std::vector<std::string> queue;
    for (const auto& file : files) {
      if (auto v = version_from_filename(file)) versions.insert(std::move(*v));
      else queue.push_back(file);
    }
    co_await versions_from_sidecars(in.storage, *name, queue, versions);

    for (const auto& v : versions) {
      auto d = downloads.find(v);
      candidates.push_back({project, v, std::string(origin_state_name(origin)), d == downloads.end() ? 0 : d->second});
    }
  }

  Report report;
  // Clamped before the cast, since a negative time would wrap to a huge unsigned number.
  report.generated_unix = static_cast<std::uint64_t>(std::max<std::int64_t>(0, in.clock->now_utc().seconds));
  report.feed_sha256 = in.feed_sha256;
  for (auto& c : candidates) {
    if (c.origin == origin_state_name(OriginState::Private)) continue;
    auto affecting = advisories::advisories_affecting(*in.snapshot, c.package, c.version);
    if (affecting.empty()) continue;
    ReportRow row;
    row.package = std::move(c.package);
    row.version = std::move(c.version);
    row.origin = std::move(c.origin);
    for (const auto* record : affecting) {
      row.advisories.push_back(record->id);
      // The first non-empty severity in the order of the lookup stands for the row, while ids and
      // fixed versions are collected from every record.
      if (row.severity.empty()) row.severity = record->severity;
      row.fixed_in.insert(row.fixed_in.end(), record->fixed.begin(), record->fixed.end());
    }
    sort_unique(row.advisories);
    sort_unique(row.fixed_in);
    row.downloads_30d = c.downloads;
    // Reads the row's fields because the candidate's strings were moved out above. The block list
    // counts only with the gate on; quarantine blocks the row either way.
    const bool malware =
        services.malware_gate && !advisories::matching_entry_ids(in.snapshot->block, row.package, row.version).empty();
    row.blocked = malware || in.quarantined.contains(row.package);
    report.rows.push_back(std::move(row));
  }
  // Package and version break ties, so equal content compares equal to the stored rows whatever
  // order the listing had.
  std::stable_sort(report.rows.begin(), report.rows.end(), [](const ReportRow& a, const ReportRow& b) {
    if (a.downloads_30d != b.downloads_30d) return a.downloads_30d > b.downloads_30d;
    if (a.package != b.package) return a.package < b.package;
    return a.version < b.version;
  });

  // Content equal to the stored report is not written again, so the stored time says
  // when the content last changed.
  auto stored = co_await in.storage->get(kAdvisoryReportKey);
  if (stored) {
    // The generation time is left out of the comparison, as it would differ on each run. A stored
    // report that is missing, unreadable or unparsable falls through to the write.
    if (auto old = parse_advisory_report(*stored);
        old && old->feed_sha256 == report.feed_sha256 && old->rows == report.rows)
      co_return Result<void>{};
  }
  std::string bytes = encode_advisory_report(report);
  auto put = co_await in.storage->put_bytes(kAdvisoryReportKey, std::move(bytes), "application/json");
  if (!put) co_return fail(std::move(put.error()).context("persisting advisory report"));
  co_return Result<void>{};
}

}  // namespace marlith::audit
