// job_table.hpp: the worker's job table as `serve` runs it.
#pragma once

#include <memory>
#include <vector>

#include "app/app_state.hpp"
#include "audit/sweep.hpp"
#include "server/node_parts.hpp"
#include "storage/object_storage.hpp"
#include "worker/jobs.hpp"

namespace marlith::startup {

// Every job and the function that runs it, bound to the services of `state` and the
// node's `parts` it reads.
// `object_backends`: the object store of each bucket in bucket order, null for others (the
// staging sweep's); `sweep`: what every audit sweep is handed.
[[nodiscard]] worker::JobTable worker_job_table(const AppState& state, const NodeParts& parts,
                                                std::vector<std::shared_ptr<storage::ObjectStorage>> object_backends,
                                                audit::SweepServices sweep);

}  // namespace marlith::startup
