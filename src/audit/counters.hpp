// counters.hpp: the audit's process-wide counters and gauges, for the metrics
// exposition.
#pragma once

#include <atomic>
#include <cstdint>

namespace marlith::audit {

struct AuditCounters {
  std::atomic<std::uint64_t> reconcile_sweeps{0};      // marlith_reconcile_sweeps_total
  std::atomic<std::uint64_t> packages_rebuilt{0};      // marlith_audit_packages_rebuilt_total
  std::atomic<std::uint64_t> packages_skipped{0};      // marlith_audit_packages_skipped_total
  std::atomic<double> last_duration_seconds{0};        // marlith_audit_last_duration_seconds
  std::atomic<std::uint64_t> checkpoint_deferrals{0};  // marlith_chain_checkpoint_deferrals_total
};

AuditCounters& audit_counters();

}  // namespace marlith::audit
