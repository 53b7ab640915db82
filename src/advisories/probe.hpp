// probe.hpp: the malware probe: between daily snapshots, every node reads the feed
// source's change list and the changed malware advisories, and keeps their block
// entries in the overlay that the malware gate consults beside the snapshot.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "advisories/source.hpp"
#include "advisories/advisory_state.hpp"
#include "app/metrics.hpp"
#include "model/osv.hpp"
#include "platform/async_primitives.hpp"
#include "platform/time.hpp"

namespace marlith::advisories {

struct ProbeState {
  std::optional<std::string> baseline;
  std::optional<std::string> etag;
  std::optional<platform::OffsetDateTime> watermark;
  bool source_down = false;
};

struct ProbeMemo {
  platform::AsyncMutex mutex;
  ProbeState state;
};

struct ProbeClient {
  std::string base;
  AdvisoryClient client;
};

struct ModifiedIds {
  std::vector<std::pair<platform::OffsetDateTime, std::string>> entries;
  std::optional<platform::OffsetDateTime> newest;
  bool complete = false;
};

// The feed URL without its final "/all.zip", for an http(s) URL ending so.
std::optional<std::string> probe_base_url(std::string_view url);

[[nodiscard]] Result<ProbeClient> build_probe_client(boost::asio::any_io_executor executor, std::string base);

ModifiedIds parse_modified_ids(std::string_view text, const std::optional<platform::OffsetDateTime>& watermark,
                               bool complete);
ModifiedIds parse_modified_ids(std::string_view text, const std::optional<platform::OffsetDateTime>& watermark,
                               bool complete, platform::UtcTime cutoff);

std::vector<std::pair<std::string, BlockEntry>> probe_malware_entries(const OsvAdvisory& document);

void apply_probe_overlay(AdvisoryStateLock& state, const std::optional<std::string>& expected_sha,
                         const std::vector<std::pair<std::string, BlockEntry>>& additions,
                         const std::set<std::string>& withdrawn);

// One run; true when the change list was requested.
[[nodiscard]] boost::asio::awaitable<Result<bool>> malware_probe(std::string feed_url, AdvisoryStateLock& state,
                                                                 ProbeState& probe);

// `metrics`: none counts nothing.
[[nodiscard]] boost::asio::awaitable<void> malware_probe_task(std::string feed_url,
                                                              std::shared_ptr<AdvisoryStateLock> record,
                                                              std::shared_ptr<Metrics> metrics,
                                                              std::shared_ptr<ProbeMemo> memo);

}  // namespace marlith::advisories
