// wiring.cpp: replication's services from the node's shared state.
#include "replicate/wiring.hpp"

#include "app/app_state.hpp"

namespace marlith::replicate {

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
