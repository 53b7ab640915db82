// services.hpp: what the audit reads of its node: the worker's services (buckets, their
// health, the fence, the counters, the spool, the intent grace, the view caches), the
// advisory record, the download counters and the two settings the sweep consults. The
// node wires it (server/); nothing here sees the node's shared state.
#pragma once

#include <memory>

#include "advisories/advisory_state.hpp"
#include "counters/download_counters.hpp"
#include "worker/services.hpp"

namespace marlith::audit {

struct AuditServices {
  worker::WorkerServices worker;
  // The node's advisory record: the sweep reads its snapshot and repairs its quarantined set.
  std::shared_ptr<advisories::AdvisoryStateLock> advisories = std::make_shared<advisories::AdvisoryStateLock>();
  // None: counting is off on this node.
  std::shared_ptr<counters::DownloadCounters> download_counters;
  bool transparency = true;
  bool malware_gate = false;
};

}  // namespace marlith::audit
