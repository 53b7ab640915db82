// jobs.cpp: the worker's own job bodies, job spawning and the lease release task.
#include "worker/jobs.hpp"

#include "platform/log.hpp"
#include "replicate/reconcile.hpp"
#include "replicate/marker_sweep.hpp"
#include "app/peer_buckets.hpp"
#include "storage/fenced_storage.hpp"

namespace marlith::worker {

namespace asio = boost::asio;

std::string_view job_name(Job job) {
  switch (job) {
    case Job::AdvisoryRefresh: return "advisory_feed_task";
    case Job::QuarantinePoll: return "quarantine_poll_task";
    case Job::MalwareProbe: return "malware_probe_task";
    case Job::ReplicationSweep: return "replication_marker_sweep_task";
    case Job::DestinationDrain: return "destination_drain_task";
    case Job::Reconcile: return "run_reconcile_pass";
    case Job::Audit: return "audit_task";
    case Job::CounterRollup: return "counter_rollup_task";
    case Job::StagingSweep: return "staging_sweep_task";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new job lacks a name.
  return "job";
}

asio::awaitable<void> replication_marker_sweep_task(JobRun run, replicate::ReplicationServices services) {
  auto swept = co_await replicate::replication_marker_sweep(services);
  if (!swept)
    platform::log::event(storage::failure_level(swept.error(), platform::log::Level::Warn), "marlith::replicate",
                         "replicate: marker sweep failed", {{"error", swept.error().to_string()}});
}

asio::awaitable<void> reconcile_task(JobRun run, replicate::ReplicationServices services) {
  if (!run.selection) co_return;
  auto done = co_await replicate::run_reconcile_pass(services, *run.selection);
  if (!done) {
    const auto& list = services.buckets->buckets();
    const auto index = run.selection->index;
    platform::log::event(
        storage::failure_level(done.error(), platform::log::Level::Error), "marlith::worker", "reconcile failed",
        {{"bucket", index < list.size() ? list[index].identity : std::string()}, {"error", done.error().to_string()}});
  }
}

// The run must carry a selection: it is dereferenced without a test, both for the storage and for
// choosing the peers.
asio::awaitable<void> advisory_feed_job(JobRun run, advisories::QuarantineServices advisories,
                                        std::shared_ptr<Metrics> metrics) {
  advisories::FeedPass pass;
  pass.setting = run.advisory_feed;
  pass.selected = run.selection->storage;
  pass.peers =
      peer_buckets(*advisories.buckets, *advisories.write_fence, run.selection->index, advisories.bucket_health.get());
  pass.advisories_active = run.advisory_flag;
  pass.is_leader = run.is_leader;
  // Without a memo from the tick a fresh one serves this pass alone, and nothing carries over to
  // the next run.
  auto memo = run.feed_memo ? run.feed_memo : std::make_shared<advisories::FeedMemo>();
  co_await advisories::advisory_feed_task(std::move(advisories.record), std::move(metrics), std::move(pass),
                                          std::move(memo));
}

asio::awaitable<void> quarantine_poll_job(JobRun run, std::shared_ptr<advisories::AdvisoryStateLock> record) {
  // The poll gets a plain reference, so the shared pointer in this frame keeps the record alive
  // while it runs.
  co_await advisories::quarantine_poll(run.selection->storage, *record);
}

asio::awaitable<void> malware_probe_job(JobRun run, std::shared_ptr<advisories::AdvisoryStateLock> record,
                                        std::shared_ptr<Metrics> metrics) {
  // With no feed set there is nothing to probe.
  if (!run.advisory_feed) co_return;
  auto memo = run.probe_memo ? run.probe_memo : std::make_shared<advisories::ProbeMemo>();
  co_await advisories::malware_probe_task(*run.advisory_feed, std::move(record), std::move(metrics), std::move(memo));
}

namespace {

// The frame owns the body and the run, so the flag clears however it ends.
asio::awaitable<void> run_job(JobBody body, JobRun run) {
  // A coroutine lambda reads its captures through the closure object, so the body has to outlive
  // the task it returns. Holding it as a parameter of this frame ensures that.
  auto task = body(std::move(run));
  co_await std::move(task);
}

}  // namespace

platform::JoinHandle<void> spawn_job(const asio::any_io_executor& ex, JobBody body, JobRun run) {
  // The name is taken before the run is moved away in the next statement.
  std::string name(job_name(run.job));
  return platform::spawn(ex, run_job(std::move(body), std::move(run)), std::move(name));
}

asio::awaitable<void> lease_release_task(LeaseHandle handle) {
  // The reason only selects the log wording. The release itself leaves a lease alone when its
  // holder is no longer this handle's.
  auto release = release_lease(std::move(handle), LeaseRelease::SelectionMoved);
  co_await std::move(release);
}

}  // namespace marlith::worker
