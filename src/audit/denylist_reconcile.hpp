// denylist_reconcile.hpp: keeping one bucket's views in step with the configured exclude list.
//
// The configured list is compared with the bucket's enforced-denylist stamp; every
// project whose entries differ (every denied project on boot) loses its audit
// fingerprint and gets a change marker, and only then is the stamp rewritten, so a run
// cut short is repeated whole by the next one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app/app_state.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith::audit {

// Success at once without an exclude map (no proxy): nothing read or written.
[[nodiscard]] boost::asio::awaitable<Result<void>> reconcile_denylist(const AppState& state,
                                                                      storage::StorageHandle storage, bool boot);

}  // namespace marlith::audit
