// wiring.hpp: the services each subsystem reads, taken from the node's shared state; the
// one place where the subsystems meet that state. The handlers, passes and jobs below the
// server see only what these hand them.
#pragma once

#include <memory>

#include "admin/services.hpp"
#include "advisories/quarantine.hpp"
#include "app/app_state.hpp"
#include "audit/services.hpp"
#include "counters/download_counters.hpp"
#include "pages/pages.hpp"
#include "proxy/services.hpp"
#include "publish/admin_edits.hpp"
#include "publish/services.hpp"
#include "replicate/services.hpp"
#include "server/node_parts.hpp"
#include "worker/services.hpp"
#include "worker/tick.hpp"

namespace marlith::advisories {

// The state's advisory record, an empty one made on first use when start-up set none.
AdvisoryStateLock& advisory_state_of(const AppState& state);

// The same record, shared with the state.
std::shared_ptr<AdvisoryStateLock> advisory_record(const AppState& state);

// Shares the state's buckets, health table, fence and advisory record.
QuarantineServices quarantine_services(const AppState& state);

}  // namespace marlith::advisories

namespace marlith::replicate {

// Shares the state's components (no copy of a bucket set, table or counter), so a change
// of a flag behind them shows at once; fields assigned on the state afterwards do not.
ReplicationServices replication_services(const AppState& state);

}  // namespace marlith::replicate

namespace marlith::worker {

// Shares the state's components and its view caches (made on first use); settings are
// copied, so one assigned on the state afterwards shows only in services wired after it.
WorkerServices worker_services(const AppState& state);

// The state's view memory, made on first use, with the views the worker rewrites
// leaving the state's index cache at once.
ViewState& views_of(const AppState& state);
// The same memory, shared with the state.
std::shared_ptr<ViewState> shared_views(const AppState& state);

}  // namespace marlith::worker

namespace marlith {

// Shares the state's components; settings are copied, so one assigned on the state
// afterwards shows only in services wired after it.
PublishServices publish_services(const AppState& state);
UploadServices upload_services(const AppState& state);
AdminEditServices admin_edit_services(const AppState& state);
// `proxy`: the proxy's services when it is on, for the project page's held-back line.
pages::PageServices page_services(const AppState& state, const NodeParts& parts,
                                  std::shared_ptr<const proxy::ProxyServices> proxy = nullptr);
admin::AdminApiServices admin_api_services(const AppState& state, const NodeParts& parts);
// Shares the state's components and its view caches; settings are copied.
worker::TickServices tick_services(const AppState& state);
// Shares the state's components, its view caches and its advisory record, and the
// node's download counters.
std::shared_ptr<const audit::AuditServices> audit_services(const AppState& state, const NodeParts& parts);
// A maintenance command's, run without the server: those of the default state of
// `buckets`, which counts no downloads.
std::shared_ptr<const audit::AuditServices> maintenance_audit_services(std::shared_ptr<storage::BucketSet> buckets);
// The services of the proxy whose state is `proxy`; the fills' replication is the
// state's own, which takes the state along.
proxy::ProxyServices proxy_services(std::shared_ptr<const AppState> state, std::shared_ptr<proxy::ProxyState> proxy);

}  // namespace marlith
