// wiring.hpp: the services each subsystem reads, taken from the node's shared state. The
// handlers and passes below the server see only what these hand them.
#pragma once

#include "app/app_state.hpp"
#include "admin/services.hpp"
#include "audit/services.hpp"
#include "worker/tick.hpp"
#include "pages/pages.hpp"
#include "proxy/services.hpp"
#include "publish/admin_edits.hpp"
#include "publish/services.hpp"

namespace marlith {

// Shares the state's components; settings are copied, so one assigned on the state
// afterwards shows only in services wired after it.
PublishServices publish_services(const AppState& state);
UploadServices upload_services(const AppState& state);
AdminEditServices admin_edit_services(const AppState& state);
// `proxy`: the proxy's services when it is on, for the project page's held-back line.
pages::PageServices page_services(const AppState& state, std::shared_ptr<const proxy::ProxyServices> proxy = nullptr);
admin::AdminApiServices admin_api_services(const AppState& state);
// Shares the state's components and its view caches; settings are copied.
worker::TickServices tick_services(const AppState& state);
// Shares the state's components, its view caches and its advisory record.
std::shared_ptr<const audit::AuditServices> audit_services(const AppState& state);
// A maintenance command's, run without the server: those of the default state of `buckets`.
std::shared_ptr<const audit::AuditServices> maintenance_audit_services(std::shared_ptr<storage::BucketSet> buckets);
// The fills' replication is the state's own, which takes the state along.
proxy::ProxyServices proxy_services(std::shared_ptr<const AppState> state);

}  // namespace marlith
