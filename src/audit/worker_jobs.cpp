// worker_jobs.cpp: the audit's part of the worker's neighbours.
#include "audit/worker_jobs.hpp"

#include "audit/denylist_reconcile.hpp"

namespace marlith::audit {

boost::asio::awaitable<Result<void>> leader_denylist_reconcile(std::shared_ptr<worker::ViewState> views,
                                                               storage::StorageHandle storage) {
  // Once per write selection, so every denied project is re-derived on the new bucket.
  co_return co_await reconcile_denylist(std::move(views), std::move(storage), true);
}

}  // namespace marlith::audit
