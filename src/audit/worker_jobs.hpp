// worker_jobs.hpp: the audit's part of the worker's neighbours (its jobs are rows
// of serve's job table).
#pragma once

#include "worker/tick.hpp"

namespace marlith::audit {

// The leader's denylist reconcile.
void install_denylist_reconcile(worker::WorkerEnv& env);

}  // namespace marlith::audit
