// wiring.hpp: the services each subsystem reads, taken from the node's shared state and
// its parts; the one place where the subsystems meet them. The handlers, passes and jobs
// below the server see only what these hand them.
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

// Shares the state's buckets, health table and fence, and the node's advisory record.
QuarantineServices quarantine_services(const AppState& state, const NodeParts& parts);

}  // namespace marlith::advisories

namespace marlith::replicate {

// Shares the state's components (no copy of a bucket set, table or counter), so a change
// of a flag behind them shows at once; fields assigned on the state afterwards do not.
ReplicationServices replication_services(const AppState& state);

}  // namespace marlith::replicate

namespace marlith::worker {

// Shares the state's components and the node's view caches; settings are copied, so
// one assigned on the state afterwards shows only in services wired after it.
WorkerServices worker_services(const AppState& state, const NodeParts& parts);

}  // namespace marlith::worker

namespace marlith {

// Shares the state's components; settings are copied, so one assigned on the state
// afterwards shows only in services wired after it.
PublishServices publish_services(const AppState& state);
UploadServices upload_services(const AppState& state);
AdminEditServices admin_edit_services(const AppState& state, const NodeParts& parts);
// `proxy`: the proxy's services when it is on, for the project page's held-back line.
pages::PageServices page_services(const AppState& state, const NodeParts& parts,
                                  std::shared_ptr<const proxy::ProxyServices> proxy = nullptr);
admin::AdminApiServices admin_api_services(const AppState& state, const NodeParts& parts);
// Shares the state's components and the node's view caches; settings are copied.
worker::TickServices tick_services(const AppState& state, const NodeParts& parts);
// Shares the state's components and the node's view caches, advisory record and
// download counters.
std::shared_ptr<const audit::AuditServices> audit_services(const AppState& state, const NodeParts& parts);
// A maintenance command's, run without the server: those of the default state of
// `buckets` with the parts of `node_parts`.
std::shared_ptr<const audit::AuditServices> maintenance_audit_services(std::shared_ptr<storage::BucketSet> buckets);
// The services of the node's proxy; the fills' replication is the state's own, which
// takes the state along.
proxy::ProxyServices proxy_services(std::shared_ptr<const AppState> state, const NodeParts& parts);

}  // namespace marlith
