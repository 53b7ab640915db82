// services.hpp: what the publishing writers read of their node: replication's services
// (the buckets and their health, the counters, the write fence, the spool, the fan-out
// grace), the worker's wake-up and, for uploads, the gates, the budget and the upload
// settings. The node wires them once; nothing here sees its state.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/auth.hpp"
#include "platform/async_primitives.hpp"
#include "replicate/services.hpp"

namespace marlith {

struct PublishServices {
  replicate::ReplicationServices replication;
  // Woken when a change marker is written, so the worker rebuilds the views at once.
  std::shared_ptr<platform::Notify> worker_wake = std::make_shared<platform::Notify>();
};

struct UploadServices {
  std::shared_ptr<const AccessGates> gates;
  // The spool directory and the fan-out grace are replication's.
  PublishServices publish;
  // One permit per MiB of the artifacts being written.
  std::shared_ptr<platform::AsyncSemaphore> upload_budget;
  std::vector<std::string> private_patterns;
  bool allow_legacy_versions = false;
  // Answer only once the project's listing shows the file, or the timeout passed.
  bool wait_on_upload = false;
  std::chrono::seconds wait_on_upload_timeout{10};
  std::chrono::seconds index_cache_ttl{1};
};

}  // namespace marlith
