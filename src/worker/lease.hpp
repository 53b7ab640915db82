// lease.hpp: the leader lease, one small document per bucket that nodes
// sharing the bucket claim, renew and take over with conditional writes, and
// the fence that keeps leader work running only while the lease holds.
//
// Document states (the key "_leader/lease.json"):
//   absent --create (term 1)--> held
//   held --renew by its holder (same term, expires-at moved)--> held
//   held --now > expires-at, or expires-at > now + 3*ttl, or its holder a
//          process of this host that has ended--> free
//   free --take over (term + 1)--> held
//   held --release by its holder (expires-at 0, same term)--> free
// Invariants: every write is conditional on the tag just read, so of two
// nodes that read one version at most one writes the next; a release never
// removes a version it did not read as its own; terms never go down while
// the document exists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "worker/services.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "storage/storage.hpp"

namespace marlith::worker {

// One per bucket on which this node may hold the lease. A handle made later,
// even by this process, has a new holder.
struct LeaseHandle {
  std::string holder;  // "{pid}-{unix ns when made}-h{host key}", unique within the process
  storage::StorageHandle storage;
  std::uint64_t ttl = 1;  // whole seconds, never 0
  std::uint64_t generation = 0;
  const platform::Clock* clock = &platform::real_clock();
  // Until when (steady clock, nanoseconds since its epoch) this node holds the lease by
  // its own clock: set by every step that holds it, 0 after one that does not.
  std::shared_ptr<std::atomic<std::int64_t>> held_until = std::make_shared<std::atomic<std::int64_t>>(0);
};

// The time one lease step may take: a third of the TTL (the renewal interval), at
// least one second. A step slower than that could not renew the lease before the
// next renewal is due; a fixed second left a store that answers in 1.5 s with no
// leader at all.
std::chrono::milliseconds lease_step_limit(const LeaseHandle& handle);

// How long before the lease runs out a renewal begins: the step's limit, half the
// TTL at most.
std::chrono::milliseconds renewal_lead(const LeaseHandle& handle);

// `ttl` 0 counts as 1 second. Cannot fail.
LeaseHandle new_lease_handle(storage::StorageHandle storage, std::chrono::seconds ttl, std::uint64_t generation,
                             const platform::Clock& clock = platform::real_clock());

// The lease document written by `handle` at `now_unix` with `term`.
std::string encode_handle_lease(const LeaseHandle& handle, std::uint64_t term, std::int64_t now_unix);

// One lease step on the handle's bucket under lease_step_limit: true when this
// node holds the lease afterwards. Every failure answers false, and so does the
// limit, but for one case: a step that runs out of time while the lease this
// node last wrote still runs by its own clock (`held_until`) leaves it held, so
// a slow answer does not drop leader work the lease still covers. Such a step is
// also cut off at `held_until`, so leader work never runs past it unrenewed; when
// less than renewal_lead is left, the step has its whole limit, and the leader
// fence (check_leader_fence) closes at `held_until` until the step renews it.
// `bucket_index` names the bucket in the time-out warning. While writes are fenced it
// asks nothing and answers false, so the lease this node held runs out.
[[nodiscard]] boost::asio::awaitable<bool> acquire_lease(const WorkerServices& services, const LeaseHandle& handle,
                                                         std::size_t bucket_index);

// Why a handle is given back; only the log lines differ.
enum class LeaseRelease : std::uint8_t { Shutdown, SelectionMoved };
// Gives the lease back when the stored version is this handle's: rewrites it,
// conditional on the tag read, with expires-at 0, so a successor's lease that
// landed in between is never touched. Failures are only logged. While writes are
// fenced the rewrite is refused and the lease is left to run out.
boost::asio::awaitable<void> release_lease(LeaseHandle handle, LeaseRelease why = LeaseRelease::Shutdown);

// How often leader work renews the lease: a third of the time to live.
std::chrono::milliseconds lease_renew_interval(const LeaseHandle& handle);

// Runs `work` while renewing the lease every `lease_renew_interval`; the first
// renewal that does not hold the lease drops `work` where it stands.
// True when `work` ran to its end, false when the lease was lost first.
[[nodiscard]] boost::asio::awaitable<bool> while_leading(const WorkerServices& services, const LeaseHandle& handle,
                                                         std::size_t bucket_index, boost::asio::awaitable<void> work);

// Fails once the lease behind `until` (a `held_until`) has run out by this node's clock,
// or its last step did not hold it; passes when no lease fences the caller (null).
// Checked right before each view write, so a stalled leader writes none after its lease.
[[nodiscard]] Result<void> check_leader_fence(const LeaderDeadline& until);

// Ends only when a renewal fails to hold the lease (logged at WARN "lease lost;
// leader work stopped"); race it against leader work.
boost::asio::awaitable<void> hold_lease(const WorkerServices& services, const LeaseHandle& handle,
                                        std::size_t bucket_index);

}  // namespace marlith::worker
