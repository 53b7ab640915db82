// job_table.cpp: the worker's job table as `serve` runs it.
#include "server/job_table.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "audit/drain.hpp"
#include "audit/sweep.hpp"
#include "counters/download_counters.hpp"
#include "server/staging_job.hpp"
#include "server/wiring.hpp"

namespace marlith::startup {

namespace {

// Binds the worker's jobs to the services they need, so that the worker can run one by its number
// without knowing what is behind it. The service bundles are assembled once from the application
// state and the node's parts, then captured by small closures that hand them, together with the
// run, to the job function. The finished closures are stored in the table by job number.
boost::asio::awaitable<void> counter_rollup_job(worker::JobRun, std::shared_ptr<counters::DownloadCounters> counters) {
  co_await counters->rollup();
}

}  // namespace

worker::JobTable worker_job_table(const AppState& state, const NodeParts& parts,
                                  std::vector<std::shared_ptr<storage::ObjectStorage>> object_backends,
                                  audit::SweepServices sweep) {
  using worker::Job;
  using worker::JobRun;
  auto advisories = advisories::quarantine_services(state, parts);
  auto record = advisories.record;
  auto metrics = state.metrics;
  auto replication = replicate::replication_services(state);
  auto audit = audit_services(state, parts);
  auto advisory_feed = [advisories, metrics](JobRun run) {
    return worker::advisory_feed_job(std::move(run), advisories, metrics);
  };
  auto quarantine_poll = [record](JobRun run) { return worker::quarantine_poll_job(std::move(run), record); };
  auto malware_probe = [record, metrics](JobRun run) {
    return worker::malware_probe_job(std::move(run), record, metrics);
  };
  auto marker_sweep = [replication](JobRun run) {
    return worker::replication_marker_sweep_task(std::move(run), replication);
  };
  auto reconcile = [replication](JobRun run) { return worker::reconcile_task(std::move(run), replication); };
  auto counter_rollup = [counters = parts.download_counters](JobRun run) {
    return counter_rollup_job(std::move(run), counters);
  };
  auto staging_sweep = [backends = std::move(object_backends), buckets = state.buckets, fence = state.write_fence](
                           JobRun run) { return staging_sweep_job(backends, buckets, fence, std::move(run)); };
  auto drain_job = [services = std::shared_ptr<const worker::WorkerServices>(audit, &audit->worker)](
                       worker::JobRun run) { return audit::destination_drain_task(std::move(run), services); };
  auto audit_job = [audit = std::move(audit), sweep = std::move(sweep)](worker::JobRun run) {
    return audit::audit_task(std::move(run), audit, sweep);
  };
  const std::pair<Job, worker::JobBody> rows[] = {
      {Job::AdvisoryRefresh, std::move(advisory_feed)},
      {Job::QuarantinePoll, std::move(quarantine_poll)},
      {Job::MalwareProbe, std::move(malware_probe)},
      {Job::ReplicationSweep, std::move(marker_sweep)},
      {Job::DestinationDrain, std::move(drain_job)},
      {Job::Reconcile, std::move(reconcile)},
      {Job::Audit, std::move(audit_job)},
      {Job::CounterRollup, std::move(counter_rollup)},
      {Job::StagingSweep, std::move(staging_sweep)},
  };
  static_assert(sizeof(rows) / sizeof(rows[0]) == worker::kJobCount, "one row per job");
  worker::JobTable table;
  for (const auto& [job, body] : rows) table[static_cast<std::size_t>(job)] = body;
  return table;
}

}  // namespace marlith::startup
