// worker_jobs.cpp: the audit's entries in the worker's job table.
#include "audit/worker_jobs.hpp"

#include "audit/drain.hpp"
#include "audit/reconcile.hpp"
#include "audit/sweep.hpp"

namespace marlith::audit {

namespace {

boost::asio::awaitable<Result<void>> leader_reconcile(std::shared_ptr<const AppState> state,
                                                      storage::StorageHandle storage) {
  // Once per write selection, so every denied project is re-derived on the new bucket.
  co_return co_await reconcile_denylist(*state, std::move(storage), true);
}

}  // namespace

void install_worker_jobs(worker::WorkerEnv& env) {
  env.jobs[static_cast<std::size_t>(worker::Job::Audit)] = audit_task;
  env.jobs[static_cast<std::size_t>(worker::Job::DestinationDrain)] = destination_drain_task;
  env.reconcile_denylist = leader_reconcile;
}

}  // namespace marlith::audit
