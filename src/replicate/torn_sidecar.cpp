// torn_sidecar.cpp: a damaged sidecar restored by replication from another bucket.
#include "replicate/torn_sidecar.hpp"

#include <vector>

#include "model/layout.hpp"
#include "model/sidecar.hpp"
#include "platform/log.hpp"
#include "platform/log_counts.hpp"
#include "records/sidecar_copies.hpp"
#include "replicate/object_write.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "marlith::replicate";
using Answer = std::optional<storage::Bytes>;
}  // namespace

asio::awaitable<Result<Answer>> read_or_restore_sidecar(std::span<const storage::Bucket> buckets,
                                                        storage::StorageHandle storage, ValidatedProjectName package,
                                                        std::string filename) {
  const std::string artifact = artifact_key(package, filename);
  const std::string key = meta_json_key(artifact);
  auto stored = co_await storage->get_with_etag(key);
  if (!stored) co_return fail(std::move(stored.error()));
  if (!*stored) co_return Answer{};
  auto parsed = parse_sidecar((*stored)->first);
  if (parsed) co_return Answer(std::move((*stored)->first));
  // A read cut short is no damage: the next pass reads it again.
  auto size = co_await storage->size(key);
  if (!size) co_return fail(std::move(size.error()));
  if (!*size || **size != (*stored)->first.size()) co_return Answer{};
  auto artifact_size = co_await storage->size(artifact);
  if (!artifact_size) co_return fail(std::move(artifact_size.error()));
  if (!*artifact_size) co_return Answer{};
  std::vector<storage::StorageHandle> stores;
  for (const storage::Bucket& b : buckets) stores.push_back(b.storage);
  auto peer = co_await peer_sidecar_copy(stores, storage.get(), key, **artifact_size);
  if (!peer) {
    platform::log::warn(kTarget, "damaged sidecar and no other bucket's whole copy read; its file waits",
                        {{"key", key}, {"error", parsed.error()}});
    co_return Answer{};
  }
  auto digest = co_await stored_sha256(storage, artifact);
  if (!digest) co_return fail(std::move(digest.error()));
  if (!*digest) co_return Answer{};
  if (**digest != peer->sidecar.sha256) {
    platform::log::error(kTarget, "damaged sidecar left as it is: another bucket's copy names other bytes",
                         {{"key", key}, {"sha256", **digest}, {"peer_sha256", peer->sidecar.sha256}});
    co_return Answer{};
  }
  auto put = co_await storage->put_if_match(key, (*stored)->second, peer->bytes);
  if (!put) co_return fail(std::move(put.error()).contextf("restoring {}", key));
  if (!*put) co_return Answer{};
  platform::log::repaired(kTarget, "reconcile: restored a damaged sidecar from another bucket's whole copy",
                          {{"key", key}, {"error", parsed.error()}});
  co_return Answer(std::move(peer->bytes));
}

}  // namespace marlith::replicate
