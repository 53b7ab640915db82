// marker_sweep.cpp: the marker sweep.
#include "replicate/marker_sweep.hpp"

#include "replicate/services.hpp"
#include "platform/log.hpp"
#include "platform/run_all.hpp"
#include "replicate/repl_markers.hpp"
#include "storage/fenced_storage.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

asio::awaitable<Result<MarkerBacklog>> replication_marker_sweep(const ReplicationServices& services) {
  const auto& buckets = services.buckets->buckets();
  if (buckets.size() < 2) co_return MarkerBacklog{};
  if (services.write_fence->load())
    co_return fail(storage::fenced_writes_error("bucket topology mismatch; replication writes are fenced"));
  std::vector<asio::awaitable<Result<MarkerBacklog>>> drains;
  std::vector<std::size_t> sources;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (services.bucket_health && !is_peer_warm(services, i)) continue;
    drains.push_back(drain_replication_markers(services, i));
    sources.push_back(i);
  }
  auto results = co_await platform::run_all(std::move(drains));
  MarkerBacklog merged;
  for (std::size_t n = 0; n < results.size(); ++n) {
    if (!results[n]) {
      platform::log::warn("marlith::replicate", "replicate: marker drain failed",
                          {{"source", buckets[sources[n]].identity}, {"error", results[n].error().to_string()}});
      continue;
    }
    for (const auto& [dest, count] : *results[n]) merged[dest] += count;
  }
  update_marker_backlog_gauges(services, merged);
  co_return merged;
}

}  // namespace marlith::replicate
