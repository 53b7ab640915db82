// fleet.hpp: several in-memory buckets in one bucket set with an application state per
// node, a published file to replicate, and what a converged fleet must hold.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/metrics.hpp"
#include "model/layout.hpp"
#include "model/origin.hpp"
#include "model/sidecar.hpp"
#include "platform/crypto.hpp"
#include "server/wiring.hpp"
#include "storage/buckets.hpp"
#include "support/memory_storage.hpp"
#include "support/digest.hpp"
#include "support/lazy_parts.hpp"
#include "../storage/store_test_support.hpp"

namespace marlith::replicate::test {

struct Fleet {
  std::vector<std::shared_ptr<storage::MemoryStorage>> buckets;
  std::shared_ptr<storage::BucketSet> set;
  std::vector<std::shared_ptr<AppState>> nodes;
  std::filesystem::path spool;
  std::vector<ReplicationServices> wired;
  std::vector<marlith::testing::LazyParts> made_parts;

  explicit Fleet(std::size_t count = 2, std::size_t node_count = 1) {
    std::vector<storage::Bucket> list;
    for (std::size_t i = 0; i < count; ++i) {
      buckets.push_back(storage::MemoryStorage::create({.conditional_writes = true, .name = fmt::format("b{}", i)}));
      list.push_back({fmt::format("s3://b{}", i), buckets.back()});
    }
    set = *storage::new_bucket_set(std::move(list));
    spool = std::filesystem::temp_directory_path() /
            fmt::format("marlith-repl-test-{}-{}", ::getpid(), reinterpret_cast<std::uintptr_t>(this));
    std::filesystem::create_directories(spool);
    for (std::size_t n = 0; n < node_count; ++n) {
      auto state = default_app_state(set);
      state->spool_dir = spool;
      state->fanout_grace = std::chrono::seconds(30);
      nodes.push_back(state);
    }
    wired.resize(node_count);
    made_parts.resize(node_count);
  }
  ~Fleet() {
    std::error_code ignored;
    std::filesystem::remove_all(spool, ignored);
  }

  AppState& node(std::size_t i = 0) { return *nodes[i]; }
  // The node's parts, made from its state on first use.
  NodeParts& parts(std::size_t i = 0) { return made_parts[i].of(nodes[i]); }
  // Wired again on each call, so a setting the test changed on the node shows; the slot
  // outlives any replication still running on it.
  const ReplicationServices& services(std::size_t i = 0) { return wired[i] = replication_services(*nodes[i]); }
  storage::StorageHandle handle(std::size_t i) { return buckets[i]; }
  storage::BucketSelection selection(std::size_t i) { return storage::BucketSelection{buckets[i], 0, i}; }

  void clear_faults() {
    for (auto& b : buckets) b->clear_faults();
  }
  std::size_t spool_files() const {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(spool)) (void)e, ++n;
    return n;
  }
};

using marlith::testing::sha256_hex;

inline Sidecar make_sidecar(std::string_view bytes, std::string origin, std::uint64_t epoch_ms = 1'700'000'000'000) {
  Sidecar s;
  s.sha256 = sha256_hex(bytes);
  s.size = bytes.size();
  s.version = "1.0";
  s.upload_time = "2026-01-01T00:00:00Z";
  s.upload_epoch_ms = epoch_ms;
  s.origin = std::move(origin);
  return s;
}

// What a publish leaves on its bucket: claim, artifact, sidecar, core metadata.
inline void publish(storage::MemoryStorage& bucket, std::string_view pkg_name, std::string_view file,
                    std::string_view bytes, std::string origin = "private",
                    std::uint64_t epoch_ms = 1'700'000'000'000) {
  const auto pkg = test_support::project(pkg_name);
  const std::string k = artifact_key(pkg, file);
  if (!bucket.peek(origin_key(pkg)))
    bucket.set(origin_key(pkg), encode_origin_claim(origin == "mirror" ? OriginState::Mirror : OriginState::Private));
  bucket.set(k, std::string(bytes));
  bucket.set(meta_json_key(k), encode_sidecar(make_sidecar(bytes, origin, epoch_ms)));
  bucket.set(metadata_key(k), fmt::format("Metadata-Version: 2.1\nName: {}\n", pkg_name));
}

// Every object under "packages/" except the claim, whose nonce differs per bucket.
inline std::map<std::string, std::string> replicated_keys(const storage::MemoryStorage& bucket) {
  std::map<std::string, std::string> out;
  for (const std::string& key : bucket.keys()) {
    if (!key.starts_with("packages/") || key.ends_with("/.origin")) continue;
    out[key] = *bucket.peek(key);
  }
  return out;
}

inline std::vector<std::string> keys_under(const storage::MemoryStorage& bucket, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& key : bucket.keys())
    if (key.starts_with(prefix)) out.push_back(key);
  return out;
}

}  // namespace marlith::replicate::test
