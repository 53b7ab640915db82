// services.hpp: what the upstream proxy reads of its node: its own state, the gates and
// counters, the publishing services a fill and a relayed status write through, the
// quarantine services, the private names and the proxy's settings. The node wires them
// once; nothing here sees its state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "advisories/quarantine.hpp"
#include "app/auth.hpp"
#include "app/metrics.hpp"
#include "proxy/state.hpp"
#include "publish/services.hpp"

namespace marlith::proxy {

struct ProxyServices {
  // None when the proxy is off.
  std::shared_ptr<ProxyState> proxy;
  std::shared_ptr<const AccessGates> gates;
  std::shared_ptr<Metrics> metrics;
  // The buckets, the write fence, the spool and the worker's wake-up.
  PublishServices publish;
  // The advisory record is `quarantine.record`.
  advisories::QuarantineServices quarantine;
  std::vector<std::string> private_patterns;
  // From this size an uncached file streams while it downloads; none: never.
  std::optional<std::uint64_t> proxy_stream_threshold;
  std::chrono::seconds intent_grace{900};
  bool malware_gate = false;
  // Notes for the other buckets a file a fill has just stored on bucket `source_index`,
  // from a task of its own; returns at once. Empty: nothing is noted.
  std::function<void(std::size_t source_index, std::string package, std::string filename)> spawn_fill_replication;
};

}  // namespace marlith::proxy
