// services.hpp: what the worker's passes read of their node: replication's services (the
// buckets and their health, the counters, the write fence), the node's view caches, the
// intent grace, the malware block's record and the flags they raise for the loop. The
// node wires it from its shared state (server/wiring.hpp); nothing here sees that state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/async_primitives.hpp"
#include "platform/repeat_gate.hpp"
#include "platform/time.hpp"
#include "replicate/services.hpp"
#include "worker/view_state.hpp"

namespace marlith::advisories {
class AdvisoryStateLock;
}

namespace marlith::worker {

// A lease's `held_until`, read-only: Steady clock nanoseconds, 0 once a step lost it.
using LeaderDeadline = std::shared_ptr<const std::atomic<std::int64_t>>;

struct WorkerServices {
  replicate::ReplicationServices replication;
  std::shared_ptr<ViewState> views;
  // With exactly one object-store bucket: whether it is failing. Nothing selects by it; the
  // supervisor only probes it, so calls to a store that hangs can give up early.
  std::shared_ptr<storage::BucketHealth> lone_bucket_health;
  std::chrono::seconds intent_grace{900};
  // The pause between the bucket supervisor's cycles.
  std::chrono::seconds worker_interval{1};
  // Set only with the malware block on: rebuilt views of a mirror project leave out what
  // its record blocks.
  std::shared_ptr<advisories::AdvisoryStateLock> malware_block;
  // Raised by the selection pass when a bucket came back: sweep the markers now.
  std::shared_ptr<std::atomic<bool>> repl_sweep_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::Notify> worker_wake = std::make_shared<platform::Notify>();
  // Unix seconds of the node's last request: an idle node probes its buckets less.
  std::shared_ptr<std::atomic<std::uint64_t>> last_request_unix = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Set for the leader's dirty pass alone: the lease's `held_until` (Steady clock
  // nanoseconds). Its rebuilds run on when the pass is dropped, and one that outlives the
  // lease must not write views from a listing a successor has overtaken.
  LeaderDeadline leader_until;
  // The node's loops write a lasting failure once per change, then slow reminders.
  std::shared_ptr<platform::RepeatGate> log_gate = std::make_shared<platform::RepeatGate>();
  // Decides what the passes date and judge by age: a link's "created", an intent's grace.
  const platform::Clock* clock = &platform::real_clock();
};

}  // namespace marlith::worker
