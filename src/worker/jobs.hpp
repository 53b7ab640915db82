// jobs.hpp: the periodic jobs the worker tick starts as tasks of their own,
// their in-flight flags, and the lease release tasks.
//
// Every job receives one JobRun, holds its in-flight flag for as long as its
// frame lives and clears it when it ends or is dropped, so the tick never
// starts a second copy. The tick reads the table; `serve` fills it, one row
// per job, each bound to the services its job reads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "advisories/feed_loop.hpp"
#include "advisories/probe.hpp"
#include "advisories/quarantine.hpp"
#include "platform/async_primitives.hpp"
#include "replicate/services.hpp"
#include "storage/buckets.hpp"
#include "worker/lease.hpp"

namespace marlith {
class Metrics;
struct RegistryGauges;
}  // namespace marlith

namespace marlith::worker {

using RegistryGauges = marlith::RegistryGauges;

enum class Job : std::uint8_t {
  AdvisoryRefresh = 0,
  QuarantinePoll,
  MalwareProbe,
  ReplicationSweep,
  DestinationDrain,
  Reconcile,
  Audit,
  CounterRollup,
  StagingSweep,
};
inline constexpr std::size_t kJobCount = 9;

// The job's task name: "advisory_feed_task", "quarantine_poll_task", ...
std::string_view job_name(Job job);

// Clears the flag it holds when destroyed.
class InFlight {
 public:
  InFlight() = default;
  explicit InFlight(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  InFlight(InFlight&& other) noexcept = default;
  InFlight& operator=(InFlight&& other) noexcept {
    if (this != &other) {
      clear();
      flag_ = std::move(other.flag_);
    }
    return *this;
  }
  ~InFlight() { clear(); }
  void clear() {
    if (flag_) flag_->store(false, std::memory_order_release);
    flag_.reset();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

using DenylistFlags = std::vector<std::atomic<bool>>;

// What the tick hands to a job each time it starts it; what the job reads of its node, its
// table row holds.
struct JobRun {
  Job job = Job::AdvisoryRefresh;
  std::shared_ptr<const storage::BucketSelection> selection;
  InFlight in_flight;
  bool is_leader = false;
  bool advisory_flag = false;
  std::optional<std::string> advisory_feed;
  // What the advisory feed pass and the malware probe keep from one run to the next.
  std::shared_ptr<advisories::FeedMemo> feed_memo;
  std::shared_ptr<advisories::ProbeMemo> probe_memo;
  std::shared_ptr<std::atomic<std::uint64_t>> audit_duration;
  std::vector<std::optional<LeaseHandle>> bucket_leases;
  std::shared_ptr<DenylistFlags> denylist_flags;
  std::shared_ptr<RegistryGauges> gauges;
  // The primary lease's deadline by this node's clock; none when leadership needs no lease.
  std::shared_ptr<const std::atomic<std::int64_t>> lease_held_until;
};

using JobBody = std::function<boost::asio::awaitable<void>(JobRun)>;
using JobTable = std::array<JobBody, kJobCount>;

// The job bodies over the advisory and replication passes, with what each reads.
boost::asio::awaitable<void> advisory_feed_job(JobRun run, advisories::QuarantineServices advisories,
                                               std::shared_ptr<Metrics> metrics);
boost::asio::awaitable<void> quarantine_poll_job(JobRun run, std::shared_ptr<advisories::AdvisoryStateLock> record);
boost::asio::awaitable<void> malware_probe_job(JobRun run, std::shared_ptr<advisories::AdvisoryStateLock> record,
                                               std::shared_ptr<Metrics> metrics);
boost::asio::awaitable<void> replication_marker_sweep_task(JobRun run, replicate::ReplicationServices services);
boost::asio::awaitable<void> reconcile_task(JobRun run, replicate::ReplicationServices services);

// Starts `body` with `run` as its own task; the task owns the in-flight flag.
platform::JoinHandle<void> spawn_job(const boost::asio::any_io_executor& ex, JobBody body, JobRun run);

// Release of a lease (the primary one or a bucket slot's) after the write
// selection moved; nothing waits for it.
boost::asio::awaitable<void> lease_release_task(LeaseHandle handle);

}  // namespace marlith::worker
