// denylist_reconcile.hpp: keeping one bucket's views in step with the configured exclude list.
//
// The configured list is compared with the bucket's enforced-denylist stamp; every
// project whose entries differ (every denied project on boot) loses its audit
// fingerprint and gets a change marker, and only then is the stamp rewritten, so a run
// cut short is repeated whole by the next one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "worker/view_state.hpp"

namespace marlith::audit {

// `views`: the node's view memory, whose exclude map is the configured list. Success at
// once without an exclude map (no proxy): nothing read or written.
[[nodiscard]] boost::asio::awaitable<Result<void>> reconcile_denylist(std::shared_ptr<worker::ViewState> views,
                                                                      storage::StorageHandle storage, bool boot);

}  // namespace marlith::audit
