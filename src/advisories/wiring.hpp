// wiring.hpp: the advisory services taken from the node's shared state; the one place
// where the advisory subsystem meets that state.
#pragma once

#include <memory>

#include "advisories/quarantine.hpp"

namespace marlith {
struct AppState;
}

namespace marlith::advisories {

// The state's advisory record, an empty one made on first use when start-up set none.
AdvisoryStateLock& advisory_state_of(const AppState& state);

// The same record, shared with the state.
std::shared_ptr<AdvisoryStateLock> advisory_record(const AppState& state);

// Shares the state's buckets, health table, fence and advisory record.
QuarantineServices quarantine_services(const AppState& state);

}  // namespace marlith::advisories
