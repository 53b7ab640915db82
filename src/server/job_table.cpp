// job_table.cpp: the worker's job table as `serve` runs it.
#include "server/job_table.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "audit/drain.hpp"
#include "audit/sweep.hpp"
#include "counters/download_counters.hpp"
#include "counters/wiring.hpp"
#include "server/staging_job.hpp"

namespace marlith::startup {

namespace {

boost::asio::awaitable<void> counter_rollup_job(worker::JobRun run) {
  co_await counters::download_counters_of(*run.state)->rollup();
}

}  // namespace

worker::JobTable worker_job_table(std::vector<std::shared_ptr<storage::ObjectStorage>> object_backends,
                                  std::shared_ptr<const audit::AuditServices> audit, audit::SweepServices sweep) {
  using worker::Job;
  auto staging_sweep = [backends = std::move(object_backends)](worker::JobRun run) {
    return staging_sweep_job(backends, std::move(run));
  };
  auto drain_job = [services = std::shared_ptr<const worker::WorkerServices>(audit, &audit->worker)](
                       worker::JobRun run) { return audit::destination_drain_task(std::move(run), services); };
  auto audit_job = [audit = std::move(audit), sweep = std::move(sweep)](worker::JobRun run) {
    return audit::audit_task(std::move(run), audit, sweep);
  };
  const std::pair<Job, worker::JobBody> rows[] = {
      {Job::AdvisoryRefresh, worker::advisory_feed_job},
      {Job::QuarantinePoll, worker::quarantine_poll_job},
      {Job::MalwareProbe, worker::malware_probe_job},
      {Job::ReplicationSweep, worker::replication_marker_sweep_task},
      {Job::DestinationDrain, std::move(drain_job)},
      {Job::Reconcile, worker::reconcile_task},
      {Job::Audit, std::move(audit_job)},
      {Job::CounterRollup, counter_rollup_job},
      {Job::StagingSweep, std::move(staging_sweep)},
  };
  static_assert(sizeof(rows) / sizeof(rows[0]) == worker::kJobCount, "one row per job");
  worker::JobTable table;
  for (const auto& [job, body] : rows) table[static_cast<std::size_t>(job)] = body;
  return table;
}

}  // namespace marlith::startup
