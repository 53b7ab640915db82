// wiring.hpp: replication's services taken from the node's shared state; the one place
// where replication meets that state.
#pragma once

#include "replicate/services.hpp"

namespace marlith {
struct AppState;
}

namespace marlith::replicate {

// Shares the state's components (no copy of a bucket set, table or counter), so a change
// of a flag behind them shows at once; fields assigned on the state afterwards do not.
ReplicationServices replication_services(const AppState& state);

}  // namespace marlith::replicate
