// staging_job.cpp: the staging sweep as a leader job.
#include "server/staging_job.hpp"

#include <string>

#include "platform/log.hpp"
#include "storage/staging_sweep.hpp"

namespace marlith::startup {

boost::asio::awaitable<void> staging_sweep_job(std::vector<std::shared_ptr<storage::ObjectStorage>> backends,
                                               std::shared_ptr<storage::BucketSet> buckets,
                                               std::shared_ptr<const std::atomic<bool>> fence, worker::JobRun run) {
  const auto& list = buckets->buckets();
  for (std::size_t i = 0; i < backends.size(); ++i) {
    if (fence && fence->load(std::memory_order_acquire)) co_return;
    if (!backends[i]) continue;
    const std::string identity = i < list.size() ? list[i].identity : std::string();
    auto swept = co_await storage::sweep_staging(*backends[i], std::chrono::system_clock::now());
    if (!swept) {
      platform::log::warn("marlith::storage", "staging sweep failed; trying again next hour",
                          {{"bucket", identity}, {"error", swept.error().to_string()}});
      continue;
    }
    if (swept->objects_deleted || swept->uploads_aborted)
      platform::log::info(
          "marlith::storage", "removed staging leftovers older than a day",
          {{"bucket", identity}, {"objects", swept->objects_deleted}, {"uploads", swept->uploads_aborted}});
  }
}

}  // namespace marlith::startup
