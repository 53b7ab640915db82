// worker_jobs.hpp: the audit's part of the worker's neighbours (its jobs are rows
// of serve's job table).
#pragma once

#include "worker/tick.hpp"

namespace marlith::audit {

// The leader's denylist reconcile of the node's views (serve's `WorkerEnv::reconcile_denylist`).
[[nodiscard]] boost::asio::awaitable<Result<void>> leader_denylist_reconcile(std::shared_ptr<worker::ViewState> views,
                                                                             storage::StorageHandle storage);

}  // namespace marlith::audit
