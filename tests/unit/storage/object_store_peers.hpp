// object_store_peers.hpp: buckets on the S3 peers that scripts/peers starts
// once per run (moto_server, radosgw). Each call makes a bucket of its own, so
// tests and other suites can share a peer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime.hpp"
#include "storage/object_storage.hpp"
#include "storage/azure_client.hpp"
#include "storage/s3_client.hpp"
#include "support/object_store_buckets.hpp"

namespace marlith::storage {

enum class S3Peer { Moto, Rgw };

struct S3PeerInfo {
  std::string url, key, secret;
};

inline const char* peer_name(S3Peer p) { return p == S3Peer::Moto ? "moto_server" : "radosgw"; }

inline std::optional<S3PeerInfo> s3_peer(S3Peer p) {
  auto get = [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  if (p == S3Peer::Moto) {
    auto url = get("MARLITH_TEST_MOTO_URL");
    if (!url) return std::nullopt;
    return S3PeerInfo{*url, "testing", "testing"};
  }
  auto url = get("MARLITH_TEST_RGW_URL"), key = get("MARLITH_TEST_RGW_ACCESS_KEY"),
       secret = get("MARLITH_TEST_RGW_SECRET_KEY");
  if (!url || !key || !secret) return std::nullopt;
  return S3PeerInfo{*url, *key, *secret};
}

// "skipped: <peer> not found" once per peer and process, loud on standard error.
inline void say_peer_absent(S3Peer p) {
  static std::atomic<bool> said[2];
  if (!said[static_cast<int>(p)].exchange(true))
    std::fprintf(stderr, "\n*** skipped: %s not found (run under scripts/peers) ***\n\n", peer_name(p));
}

inline std::string unique_bucket_name(std::string_view stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}-{}", stem, ::getpid(), time(nullptr) % 100000, n++);
}

inline std::shared_ptr<S3Client> peer_client(const S3PeerInfo& info, std::string bucket) {
  S3ClientConfig c;
  c.bucket = std::move(bucket);
  c.endpoint = info.url;
  c.path_style = true;
  c.credentials = static_s3_credentials({info.key, info.secret, std::nullopt});
  c.retry.max_retries = 2;
  return std::make_shared<S3Client>(std::move(c));
}

// A new bucket's backend; null (and the loud line) when the peer is absent.
inline std::shared_ptr<ObjectStorage> open_peer_bucket(platform::Runtime& rt, S3Peer p,
                                                       std::optional<std::string> prefix = "idx") {
  auto info = s3_peer(p);
  if (!info) {
    say_peer_absent(p);
    return nullptr;
  }
  auto client = peer_client(*info, unique_bucket_name("mt"));
  auto made = rt.block_on(testing::create_s3_bucket(client->config()));
  EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
  auto storage = std::make_shared<ObjectStorage>(client, "s3", std::move(prefix));
  return storage;
}

// A new container on Azurite; null (and the loud line) when it is absent.
inline std::shared_ptr<ObjectStorage> open_azurite_container(platform::Runtime& rt,
                                                             std::optional<std::string> prefix = "idx") {
  const char* url = std::getenv("MARLITH_TEST_AZURITE_URL");
  if (!url || !*url) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      std::fprintf(stderr, "\n*** skipped: azurite not found (run under scripts/peers) ***\n\n");
    return nullptr;
  }
  AzureClientConfig c;
  c.account = std::string(kAzuriteAccount);
  c.access_key = std::string(kAzuriteKey);
  c.container = unique_bucket_name("mt");
  c.endpoint = url;
  c.retry.max_retries = 2;
  auto made = rt.block_on(testing::create_azure_container(c));
  EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
  auto client = std::make_shared<AzureClient>(std::move(c));
  return std::make_shared<ObjectStorage>(client, "azure", std::move(prefix));
}

}  // namespace marlith::storage
