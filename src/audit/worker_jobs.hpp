// worker_jobs.hpp: the audit's entries in the worker's job table.
#pragma once

#include "worker/tick.hpp"

namespace marlith::audit {

// The audit task, the destination drain and the leader's denylist reconcile.
void install_worker_jobs(worker::WorkerEnv& env);

}  // namespace marlith::audit
