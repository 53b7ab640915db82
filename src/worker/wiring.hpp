// wiring.hpp: the worker's services taken from the node's shared state; with the loop
// (worker/tick) the one place where the worker meets that state.
#pragma once

#include "worker/services.hpp"

namespace marlith {
struct AppState;
}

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
