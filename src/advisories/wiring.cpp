// wiring.cpp: the advisory services of the node's shared state.
#include "advisories/wiring.hpp"

#include "app/app_state.hpp"

namespace marlith::advisories {

// Creates the node's advisory lock record on first use and gives it out by reference, by shared
// pointer, or bundled with the storage services the quarantine code takes.
AdvisoryStateLock& advisory_state_of(const AppState& state) {
  return static_cast<AdvisoryStateLock&>(
      state.advisory_state.get_or_make([] { return std::make_shared<AdvisoryStateLock>(); }));
}

std::shared_ptr<AdvisoryStateLock> advisory_record(const AppState& state) {
  // Makes sure the record exists before shared() is read below.
  advisory_state_of(state);
  return std::static_pointer_cast<AdvisoryStateLock>(state.advisory_state.shared());
}

QuarantineServices quarantine_services(const AppState& state) {
  QuarantineServices s;
  s.buckets = state.buckets;
  s.bucket_health = state.bucket_health;
  s.write_fence = state.write_fence;
  s.record = advisory_record(state);
  return s;
}

}  // namespace marlith::advisories
