// wiring.cpp: the subsystems' services of the node's shared state and parts.
#include "server/wiring.hpp"

#include "app/app_state.hpp"

namespace marlith::advisories {

// Copies fields of the shared AppState, and of NodeParts where needed, into the small service
// structs the subsystems take. The builders nest: replication_services goes into worker_services
// and publish_services, and those go into the upload, admin edit, tick, audit and proxy services,
// so a field wired in an inner builder reaches the structs around it. No builder writes to the
// state it is given. What is wired is fixed when the builder runs, so the state's fields have to
// be set before the call.
QuarantineServices quarantine_services(const AppState& state, const NodeParts& parts) {
  QuarantineServices s;
  s.buckets = state.buckets;
  s.bucket_health = state.bucket_health;
  s.write_fence = state.write_fence;
  s.record = parts.advisories;
  return s;
}

}  // namespace marlith::advisories

namespace marlith::replicate {

// Needs the state alone, which is why publish_services and upload_services can also be built
// without NodeParts. A field added here reaches both the publishing side and the worker.
ReplicationServices replication_services(const AppState& state) {
  ReplicationServices s;
  s.buckets = state.buckets;
  s.bucket_health = state.bucket_health;
  s.metrics = state.metrics;
  s.write_fence = state.write_fence;
  s.spool_dir = state.spool_dir;
  s.fanout_grace = state.fanout_grace;
  return s;
}

}  // namespace marlith::replicate

namespace marlith::worker {

WorkerServices worker_services(const AppState& state, const NodeParts& parts) {
  WorkerServices s;
  s.replication = replicate::replication_services(state);
  s.views = parts.views;
  // Separate from the bucket_health table, which the worker gets inside s.replication.
  s.lone_bucket_health = state.lone_bucket_health;
  s.intent_grace = state.intent_grace;
  s.worker_interval = state.worker_interval;
  // Tested once, at wiring: with the gate off, malware_block keeps its default and the worker gets
  // no advisory record through it. quarantine_services hands over the same record whatever the
  // gate says.
  if (state.malware_gate) s.malware_block = parts.advisories;
  s.repl_sweep_requested = state.repl_sweep_requested;
  s.worker_wake = state.worker_wake;
  s.last_request_unix = state.last_request_unix;
  return s;
}

}  // namespace marlith::worker

namespace marlith {

// Carries the same worker_wake that worker_services gives the worker. Designated initializers,
// here and below, must follow the order in which the struct declares its members, and a member
// left out silently takes its default.
PublishServices publish_services(const AppState& state) {
  return PublishServices{.replication = replicate::replication_services(state), .worker_wake = state.worker_wake};
}

UploadServices upload_services(const AppState& state) {
  return UploadServices{.gates = state.gates,
                        .publish = publish_services(state),
                        .upload_budget = state.upload_budget,
                        .private_patterns = state.private_patterns,
                        .allow_legacy_versions = state.allow_legacy_versions,
                        .wait_on_upload = state.wait_on_upload,
                        .wait_on_upload_timeout = state.wait_on_upload_timeout,
                        .index_cache_ttl = state.index_cache_ttl};
}

// Replication services are built twice here, once inside publish and once inside worker. Both come
// from the same state in one call, so the two copies agree.
AdminEditServices admin_edit_services(const AppState& state, const NodeParts& parts) {
  return AdminEditServices{.gates = state.gates,
                           .publish = publish_services(state),
                           .worker = worker::worker_services(state, parts),
                           .quarantine = advisories::quarantine_services(state, parts),
                           .download_memos = state.download_memos,
                           .proxy_presence = state.proxy_presence};
}

pages::PageServices page_services(const AppState& state, const NodeParts& parts,
                                  std::shared_ptr<const proxy::ProxyServices> proxy) {
  return pages::PageServices{.gates = state.gates,
                             .buckets = state.buckets,
                             .views = parts.views,
                             .download_counters = parts.download_counters,
                             .trusted_proxy = state.trusted_proxy,
                             .artifact_delivery = state.artifact_delivery,
                             .started_at = state.started_at,
                             .index_cache_ttl = state.index_cache_ttl,
                             .proxy = std::move(proxy),
                             .advisories = parts.advisories};
}

admin::AdminApiServices admin_api_services(const AppState& state, const NodeParts& parts) {
  return admin::AdminApiServices{.pages = page_services(state, parts),
                                 .gates = state.gates,
                                 .buckets = state.buckets,
                                 .bucket_health = state.bucket_health,
                                 .write_fence = state.write_fence,
                                 .advisories = parts.advisories,
                                 .metrics = state.metrics,
                                 .draining = state.draining,
                                 .advisory_relayed = state.advisory_relayed,
                                 .advisory_refresh_requested = state.advisory_refresh_requested,
                                 .worker_wake = state.worker_wake,
                                 .advisory_feed = state.advisory_feed,
                                 .advisories_await_relay = state.advisories_await_relay,
                                 .malware_gate = state.malware_gate};
}

// The advisory_relayed and advisory_refresh_requested handed over here are the state fields that
// admin_api_services hands out too; wire both sides from the same state.
worker::TickServices tick_services(const AppState& state, const NodeParts& parts) {
  return worker::TickServices{.worker = worker::worker_services(state, parts),
                              .lease_ttl = state.lease_ttl,
                              .reconcile_interval = state.reconcile_interval,
                              .quarantine_poll = state.quarantine_poll,
                              .repl_sweep_interval = state.repl_sweep_interval,
                              .malware_probe_interval = state.malware_probe_interval,
                              .audit_on_boot = state.audit_on_boot,
                              .advisory_feed = state.advisory_feed,
                              .malware_gate = state.malware_gate,
                              .advisories_await_relay = state.advisories_await_relay,
                              .advisory_relayed = state.advisory_relayed,
                              .advisory_refresh_requested = state.advisory_refresh_requested};
}

// Filled through a non-const pointer and returned as pointer to const, so holders of the result
// can't reassign its fields. The advisory record is set even with the malware gate off; the flag
// travels beside it.
std::shared_ptr<const audit::AuditServices> audit_services(const AppState& state, const NodeParts& parts) {
  auto s = std::make_shared<audit::AuditServices>();
  s->worker = worker::worker_services(state, parts);
  s->advisories = parts.advisories;
  s->download_counters = parts.download_counters;
  s->transparency = state.transparency;
  s->malware_gate = state.malware_gate;
  return s;
}

// The state is a local that this function lets go on return. A field of AuditServices must
// therefore copy or own what it takes from the state, never point back into the AppState.
std::shared_ptr<const audit::AuditServices> maintenance_audit_services(std::shared_ptr<storage::BucketSet> buckets) {
  auto state = default_app_state(std::move(buckets));
  return audit_services(*state, node_parts(*state));
}

// Takes the state as a shared_ptr, unlike the other builders, because the replication callback
// captures it and may run long after this call. Storing the result inside that same state would
// make a cycle of owners that is never freed.
proxy::ProxyServices proxy_services(std::shared_ptr<const AppState> state, const NodeParts& parts) {
  proxy::ProxyServices s{.proxy = parts.proxy,
                         .gates = state->gates,
                         .metrics = state->metrics,
                         .publish = publish_services(*state),
                         .quarantine = advisories::quarantine_services(*state, parts),
                         .private_patterns = state->private_patterns,
                         .proxy_stream_threshold = state->proxy_stream_threshold,
                         .intent_grace = state->intent_grace,
                         .malware_gate = state->malware_gate};
  // Without a replication function on the state the callback stays at its default, so its absence
  // remains visible in the services instead of being hidden behind a wrapper.
  if (state->spawn_proxy_fill_replication)
    s.spawn_fill_replication = [state](std::size_t source, std::string package, std::string filename) {
      state->spawn_proxy_fill_replication(state, source, std::move(package), std::move(filename));
    };
  return s;
}

}  // namespace marlith
