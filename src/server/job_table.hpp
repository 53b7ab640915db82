// job_table.hpp: the worker's job table as `serve` runs it.
#pragma once

#include <memory>
#include <vector>

#include "audit/sweep.hpp"
#include "storage/object_storage.hpp"
#include "worker/jobs.hpp"

namespace marlith::startup {

// Every job and the function that runs it. `object_backends`: the object store
// of each bucket in bucket order, null for others (the staging sweep's); `audit`: what the
// audit and the destination drains read of the node; `sweep`: what every audit sweep is
// handed.
[[nodiscard]] worker::JobTable worker_job_table(std::vector<std::shared_ptr<storage::ObjectStorage>> object_backends,
                                                std::shared_ptr<const audit::AuditServices> audit,
                                                audit::SweepServices sweep);

}  // namespace marlith::startup
