// wiring.cpp: the worker's services and view caches from the node's shared state.
#include "worker/wiring.hpp"

#include "advisories/advisory_state.hpp"
#include "advisories/wiring.hpp"
#include "app/app_state.hpp"
#include "replicate/wiring.hpp"

namespace marlith::worker {

// Assembles what the worker runs on from the node's state, where view memory and advisory memory
// are shared rather than copied. Each is first obtained through its get-or-make call, and only
// afterwards is the shared pointer taken and cast to the concrete type. The casts are unchecked,
// so the views slot must hold nothing but a ViewState.
ViewState& views_of(const AppState& state) {
  return static_cast<ViewState&>(state.views.get_or_make([&] {
    auto views = new_view_state();
    views->index_cache = state.index_cache;
    views->index_cache_ttl = state.index_cache_ttl;
    if (state.buckets)
      for (const auto& bucket : state.buckets->buckets()) views->stores.push_back(bucket.storage);
    return views;
  }));
}

std::shared_ptr<ViewState> shared_views(const AppState& state) {
  views_of(state);
  return std::static_pointer_cast<ViewState>(state.views.shared());
}

WorkerServices worker_services(const AppState& state) {
  WorkerServices s;
  s.replication = replicate::replication_services(state);
  s.views = shared_views(state);
  s.lone_bucket_health = state.lone_bucket_health;
  s.intent_grace = state.intent_grace;
  s.worker_interval = state.worker_interval;
  // Without a gate, malware_block keeps its default value, and no advisory state is asked for at
  // this step.
  if (state.malware_gate) {
    advisories::advisory_state_of(state);
    s.malware_block = std::static_pointer_cast<advisories::AdvisoryStateLock>(state.advisory_state.shared());
  }
  s.repl_sweep_requested = state.repl_sweep_requested;
  s.worker_wake = state.worker_wake;
  s.last_request_unix = state.last_request_unix;
  return s;
}

}  // namespace marlith::worker
