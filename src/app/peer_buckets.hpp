// peer_buckets.hpp: the other buckets a write may copy through to at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "storage/bucket_health.hpp"
#include "storage/buckets.hpp"
#include "storage/storage.hpp"

namespace marlith {

struct PeerBucket {
  storage::StorageHandle storage;
  std::string identity;
};

// The buckets other than `exclude` that may take a write-through copy now: none with one
// bucket or with writes fenced; without a health table all others; with one, the warm ones.
std::vector<PeerBucket> peer_buckets(const storage::BucketSet& buckets, const std::atomic<bool>& write_fence,
                                     std::size_t exclude, const storage::BucketHealth* health = nullptr);

}  // namespace marlith
